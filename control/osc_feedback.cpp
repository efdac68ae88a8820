// The 100 ms feedback tick: the controllable values, the session
// read-outs, the meters, the roster's names, the remote values and the
// video state, cut into datagrams that fit the network. A cache takes a
// value only once the datagram carrying it went out whole.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "control/osc_server.h"
#include "control/osc_server_internal.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"
#include "plugin/untrusted_text.h"

using namespace sorvane::osc;
using Leaf = OscServer::RemoteAddresses;

namespace
{
// One codec name in the two string types the tick needs: name is compared with and stored in the
// cache, bytes goes into the datagram. Both are built once, not on each tick.
struct Codec
{
  juce::String name;
  std::string bytes;
};
const Codec kCodecVorbis{"Vorbis", "Vorbis"}, kCodecFlac{"FLAC", "FLAC"}, kCodecUnknown{"Unknown", "Unknown"};
constexpr uint32_t kFourccVorbis = 0x7647474F; // 'OGGv'
constexpr uint32_t kFourccFlac = 0x43414C46;   // 'FLAC'

// NaN compares unequal even to itself, so a cached value that turned NaN would look changed and be
// sent on each tick. Replacing it with 0 keeps the comparisons meaningful.
float finite(float v) { return std::isfinite(v) ? v : 0.0f; }

// Uses the same -80 dB floor as getCurrentValue: gain 1 gives 0, gain 2 about 6.02, and 0.0001 or
// less gives -100.
float dbOf(float gain) { return gain <= 0.0001f ? -100.0f : 20.0f * std::log10(gain); }

std::string rawChannelName(const NJClient::RemoteChannelInfo& ch)
{
  // The length comes from nameLen, held between 0 and one less than the buffer, so a negative or
  // oversized count cannot read outside ch.name.
  const int len = std::clamp(ch.nameLen, 0, (int)sizeof(ch.name) - 1);
  return std::string(ch.name, (size_t)len);
}

// What a surface shows for a roster name: the part before the last "@"
// (when that "@" is not the first character), made safe to show.
std::string displayName(const std::string& raw)
{
  const size_t at = raw.rfind('@');
  // "ann@host" is shown as "ann" and "a@b@host" as "a@b", while "@ann" stays whole instead of
  // becoming empty.
  const size_t len = at != std::string::npos && at >= 1 ? at : raw.size();
  return sorvane::sanitizeLine(raw.data(), len);
}

std::string channelDisplayName(const std::string& raw) { return sorvane::sanitizeLine(raw.data(), raw.size()); }

const std::string kEmpty;

int shownChannels(const NJClient::RemoteUserInfo& u) { return std::min((int)u.channels.size(), kRemoteChannels); }

// Compares raw names, so two musicians who look alike once shortened for display still count as a
// change. A negative stored count equals no roster, which makes even an empty one count as
// changed.
bool sameNames(const RosterNames& names, const std::vector<NJClient::RemoteUserInfo>& roster, int count)
{
  if (names.count != count) return false;
  for (int u = 0; u < count; ++u)
  {
    const auto& user = roster[(size_t)u];
    if (names.users[(size_t)u] != sorvane::rawUserName(user)) return false;
    const auto& channels = names.channels[(size_t)u];
    if ((int)channels.size() != shownChannels(user)) return false;
    for (size_t c = 0; c < channels.size(); ++c)
      if (channels[c] != rawChannelName(user.channels[c])) return false;
  }
  return true;
}

// Must record exactly what sameNames compares, raw names and the same channel limit; any
// difference would make each tick look like a roster change.
RosterNames namesOf(const std::vector<NJClient::RemoteUserInfo>& roster, int count)
{
  RosterNames names;
  names.count = count;
  for (int u = 0; u < count; ++u)
  {
    const auto& user = roster[(size_t)u];
    names.users[(size_t)u] = sorvane::rawUserName(user);
    for (int c = 0; c < shownChannels(user); ++c)
      names.channels[(size_t)u].push_back(rawChannelName(user.channels[(size_t)c]));
  }
  return names;
}
} // namespace

// Gathers one tick's messages and sends them. copyRoster must run before the steps that use
// rosterCopy, and addRosterNames before sendDirtyRemoteUsers, because a roster change resets the
// caches that the latter compares with.
void OscServer::timerCallback()
{
  if (!running || !senderConnected) return;

  FeedbackBatch& batch = feedbackBatch;
  batch.clear();
  addTableEntries(batch);
  addSessionReadouts(batch);
  addLocalMeters(batch);
  copyRoster();
  const bool rosterChanged = addRosterNames(batch);
  sendDirtyRemoteUsers(batch);
  addRemoteMeters(batch);
  addVideoState(batch);

  if (batch.empty()) return;
  const auto outcome = batch.send([this](const uint8_t* data, size_t size) { return writeDatagram(data, size); });
  // If the names did not all go out, lastRoster stays as it was, so the next tick sees the change
  // again and repeats the names and the clearing.
  if (rosterChanged && outcome.rosterWritten) lastRoster = std::move(pendingRoster);
}

void OscServer::addTableEntries(FeedbackBatch& batch)
{
  const auto& addresses = feedbackAddresses->table;
  // Parameters first, then the metronome pan and the local solos.
  for (const bool parameters : {true, false})
    for (int i = 0; i < addressMap.controllableCount && i < kTableCacheSlots; ++i)
    {
      const OscParamKind kind = addressMap.entries[(size_t)i].kind;
      const bool isParameter = kind == OscParamKind::FloatParam || kind == OscParamKind::BoolParam;
      if (isParameter != parameters) continue;
      // The flag holds a value back for one tick without touching its cache. If the value still
      // differs from lastSentValue on the next tick it is sent then, so a surface does learn what
      // its input ended up as.
      if (echoFlag[i])
      {
        echoFlag[i] = false;
        continue;
      }
      const float v = finite(getCurrentValue(i));
      // The cache address travels with the message and is not written here; a datagram that fails
      // leaves the old value, and the entry is offered again.
      if (v != lastSentValue[i]) batch.add(addresses[(size_t)i], v, CacheUpdate::of(&lastSentValue[i], v));
    }
}

void OscServer::addSessionReadouts(FeedbackBatch& batch)
{
  const auto& a = feedbackAddresses->table;
  // With 27 controllable entries bpm is at 27 and samplerate at 33. The offsets follow the order
  // in which buildMap adds these entries.
  const size_t base = (size_t)addressMap.controllableCount; // bpm, bpi, beat, status, users, codec, samplerate
  NJClient* engine = processor.njClient.get();

  const float bpm = finite(processor.roomBpm.load());
  if (bpm != lastSentBpm) batch.add(a[base + 0], bpm, CacheUpdate::of(&lastSentBpm, bpm));
  const int bpi = processor.roomBpi.load();
  if (bpi != lastSentBpi) batch.add(a[base + 1], bpi, CacheUpdate::of(&lastSentBpi, bpi));
  const int beat = processor.currentBeat.load();
  if (beat != lastSentBeat) batch.add(a[base + 2], beat, CacheUpdate::of(&lastSentBeat, beat));
  // Without an engine the status and codec are left out and their caches stay unchanged, so a
  // surface keeps the last ones it received.
  if (engine != nullptr)
  {
    const int status = engine->m_cached_status.load(std::memory_order_acquire);
    if (status != lastSentStatus) batch.add(a[base + 3], status, CacheUpdate::of(&lastSentStatus, status));
  }
  const int users = processor.cachedUserCount.load();
  if (users != lastSentUserCount) batch.add(a[base + 4], users, CacheUpdate::of(&lastSentUserCount, users));
  const float rate = finite((float)processor.oscSampleRate.load());
  if (rate != lastSentSampleRate) batch.add(a[base + 6], rate, CacheUpdate::of(&lastSentSampleRate, rate));
  if (engine != nullptr)
  {
    const uint32_t fourcc = engine->m_encoder_format.load();
    // Any format other than the two known codes, zero included, is reported as Unknown.
    const Codec& codec = fourcc == kFourccVorbis ? kCodecVorbis : fourcc == kFourccFlac ? kCodecFlac : kCodecUnknown;
    if (codec.name != lastSentCodec) batch.add(a[base + 5], codec.bytes, CacheUpdate::of(&lastSentCodec, codec.name));
  }
}

void OscServer::addLocalMeters(FeedbackBatch& batch)
{
  const auto& a = feedbackAddresses->table;
  // Skips the seven session read-outs: the master meters are at 34 and 35, and local channel n
  // follows at 36 + 2n and 37 + 2n, so n = 2 uses 40 and 41.
  const size_t base = (size_t)addressMap.controllableCount + 7;
  // Meters carry no cache update and go out on each tick whether they changed or not, so a lost
  // packet is made good by the next one.
  batch.add(a[base], finite(processor.outputPeakL.load()));
  batch.add(a[base + 1], finite(processor.outputPeakR.load()));
  for (int n = 0; n < 4; ++n)
  {
    batch.add(a[base + 2 + (size_t)(2 * n)], finite(processor.localPeakL[n].load()));
    batch.add(a[base + 3 + (size_t)(2 * n)], finite(processor.localPeakR[n].load()));
  }
}

int sorvane::osc::copyFirstUsers(const std::vector<NJClient::RemoteUserInfo>& roster,
                                 std::vector<NJClient::RemoteUserInfo>& into)
{
  const int n = (int)std::min(roster.size(), (size_t)kRemoteUsers);
  // The vector grows but never shrinks, so its elements and their buffers are reused from tick to
  // tick. The returned count, not into.size(), says how many entries are current.
  if (into.size() < (size_t)n) into.resize((size_t)n);
  for (int u = 0; u < n; ++u)
    into[(size_t)u] = roster[(size_t)u];
  return n;
}

// Takes the tick's snapshot of the roster. The lock is held for the copy alone, and the later
// steps work on rosterCopy, so names, values and meters of one tick describe the same musicians.
void OscServer::copyRoster()
{
  {
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    rosterCount = copyFirstUsers(processor.cachedUsers, rosterCopy);
  }
  // Which slot stands for each position, resolved by name like the mixer's.
  for (int u = 0; u < kRemoteUsers; ++u)
  {
    slotOfPosition[u] = -1;
    if (u >= rosterCount) continue;
    // The search ends at the first slot that resolves to this position. Without a match the entry
    // stays -1, and the user-level volume, pan, mute and solo are not sent for it.
    for (int s = 0; s < sorvane::kRemoteSlots && slotOfPosition[u] < 0; ++s)
    {
      const int at = sorvane::resolveSlotPosition(rosterCopy, processor.remoteSlotUserIndex[s],
                                                  processor.remoteSlotUserName[s]);
      if (at == u) slotOfPosition[u] = s;
    }
  }
}

// Queues names when the roster differs from the last one delivered and returns whether it did. The
// change becomes final in timerCallback, not here.
bool OscServer::addRosterNames(FeedbackBatch& batch)
{
  const auto& a = *feedbackAddresses;
  const int n = rosterCount;
  // rosterCopy beyond n holds stale entries; only the first n count.
  std::vector<NJClient::RemoteUserInfo>& roster = rosterCopy;
  if (sameNames(lastRoster, roster, n)) return false;

  // After a change a position may belong to someone else, so a cached value says nothing about
  // what should be shown there. Resetting the caches makes the values of the new occupants go out
  // again.
  std::fill(&remoteUserLastSent[0][0], &remoteUserLastSent[0][0] + kRemoteUsers * 4, kUnsent);
  std::fill(&remoteChannelLastSent[0][0][0], &remoteChannelLastSent[0][0][0] + kRemoteUsers * kRemoteChannels * 4,
            kUnsent);
  // Pending echo flags belong to the old occupants; left set, they would delay the first values of
  // the new ones. The user table has three columns, as solo is not held back.
  std::fill(&remoteUserEcho[0][0], &remoteUserEcho[0][0] + kRemoteUsers * 3, false);
  std::fill(&remoteChannelEcho[0][0][0], &remoteChannelEcho[0][0][0] + kRemoteUsers * kRemoteChannels * 4, false);

  const auto roster_ = CacheUpdate::roster();
  // A negative count means no roster has been delivered, so there is nothing to clear.
  const int before = std::max(lastRoster.count, 0);
  // Runs over all positions, not just the occupied ones, so a surface also gets an empty name for
  // places beyond the roster.
  for (int u = 0; u < kRemoteUsers; ++u)
  {
    const int shown = u < n ? shownChannels(roster[(size_t)u]) : 0;
    if (u < n)
    {
      batch.add(a.user(u, Leaf::Name), displayName(sorvane::rawUserName(roster[(size_t)u])), roster_);
      for (int c = 0; c < shown; ++c)
        batch.add(a.channel(u, c, Leaf::Name), channelDisplayName(rawChannelName(roster[(size_t)u].channels[(size_t)c])),
                  roster_);
    }
    else
      batch.add(a.user(u, Leaf::Name), kEmpty, roster_);

    // A position or channel that was shown and is gone now: its name is
    // cleared and its meters fall to zero, once.
    if (u >= before) continue;
    // Going from three musicians to two, position 2 has its meters zeroed here. An occupied
    // position is skipped because addRemoteMeters supplies its levels.
    if (u >= n)
    {
      batch.add(a.user(u, Leaf::VuLeft), 0.0f, roster_);
      batch.add(a.user(u, Leaf::VuRight), 0.0f, roster_);
    }
    // Starts after the channels still shown: a musician going from four to two has channels 2 and
    // 3 cleared. For a position that is gone shown is 0, so all its former channels are.
    for (int c = shown; c < (int)lastRoster.channels[(size_t)u].size(); ++c)
    {
      batch.add(a.channel(u, c, Leaf::Name), kEmpty, roster_);
      batch.add(a.channel(u, c, Leaf::VuLeft), 0.0f, roster_);
      batch.add(a.channel(u, c, Leaf::VuRight), 0.0f, roster_);
    }
  }
  // Kept apart from lastRoster until the datagrams with the names have been written.
  pendingRoster = namesOf(roster, n);
  return true;
}

// Queues the changed volume, pan, mute and solo of each musician and channel. User-level values
// come from the parameters of the slot standing for the position, channel values from the roster
// snapshot.
void OscServer::sendDirtyRemoteUsers(FeedbackBatch& batch)
{
  const auto& a = *feedbackAddresses;
  for (int u = 0; u < rosterCount; ++u)
  {
    const auto& user = rosterCopy[(size_t)u];
    const int slot = slotOfPosition[u];
    float* cache = remoteUserLastSent[u];
    bool* echo = remoteUserEcho[u];

    // A value compared with its cache and sent when it differs, unless an
    // echo flag holds it back for this tick.
    auto offer = [&](bool held, float v, float& last, const sorvane::osc::FeedbackAddress& where) {
      // A held value leaves its cache alone, so it is compared again on the next tick.
      if (!held && v != last) batch.add(where, v, CacheUpdate::of(&last, v));
    };

    if (slot >= 0)
    {
      const float gain = finite(remoteRaw[slot][0] != nullptr ? remoteRaw[slot][0]->load() : 0.0f);
      // Halving the gain undoes the doubling in handleRemote: gain 1 is reported as 0.5 and gain 2
      // as 1.
      const float volume = gain * 0.5f;
      if (!echo[0] && volume != cache[0])
      {
        batch.add(a.user(u, Leaf::Volume), volume, CacheUpdate::of(&cache[0], volume));
        // The dB message has no cache of its own; it follows the linear one, whose cache decides
        // for both.
        batch.add(a.user(u, Leaf::VolumeDb), dbOf(gain));
      }
      const float pan = (finite(remoteRaw[slot][1] != nullptr ? remoteRaw[slot][1]->load() : 0.0f) + 1.0f) * 0.5f;
      offer(echo[1], pan, cache[1], a.user(u, Leaf::Pan));
      const float mute = remoteRaw[slot][2] != nullptr && remoteRaw[slot][2]->load() >= 0.5f ? 1.0f : 0.0f;
      offer(echo[2], mute, cache[2], a.user(u, Leaf::Mute));
    }
    // Cleared even when the position has no slot, so a flag cannot linger and hold back a later
    // value.
    echo[0] = echo[1] = echo[2] = false;

    for (int c = 0; c < shownChannels(user); ++c)
    {
      const auto& ch = user.channels[(size_t)c];
      float* chCache = remoteChannelLastSent[u][c];
      bool* chEcho = remoteChannelEcho[u][c];
      const float gain = finite(ch.volume);
      // Compares the halved gain because that is what the cache stores; as above, the dB form goes
      // along with it.
      if (!chEcho[0] && gain * 0.5f != chCache[0])
      {
        batch.add(a.channel(u, c, Leaf::Volume), gain * 0.5f, CacheUpdate::of(&chCache[0], gain * 0.5f));
        batch.add(a.channel(u, c, Leaf::VolumeDb), dbOf(gain));
      }
      offer(chEcho[1], (finite(ch.pan) + 1.0f) * 0.5f, chCache[1], a.channel(u, c, Leaf::Pan));
      offer(chEcho[2], ch.mute ? 1.0f : 0.0f, chCache[2], a.channel(u, c, Leaf::Mute));
      offer(chEcho[3], ch.solo ? 1.0f : 0.0f, chCache[3], a.channel(u, c, Leaf::Solo));
      // The flags count for this tick whether or not the values had changed.
      chEcho[0] = chEcho[1] = chEcho[2] = chEcho[3] = false;
    }

    // The solo has no hold-back.
    if (slot >= 0)
    {
      const float solo = remoteRaw[slot][3] != nullptr && remoteRaw[slot][3]->load() >= 0.5f ? 1.0f : 0.0f;
      offer(false, solo, cache[3], a.user(u, Leaf::Solo));
    }
  }
}

// Queues the levels of each musician and of the channels shown, uncached like the local meters.
void OscServer::addRemoteMeters(FeedbackBatch& batch)
{
  const auto& a = *feedbackAddresses;
  for (int u = 0; u < rosterCount; ++u)
  {
    const auto& user = rosterCopy[(size_t)u];
    float left = 0.0f, right = 0.0f;
    // The musician's level is the loudest of all channels, including those past kRemoteChannels
    // that get no meter of their own: peaks of 0.2 and 0.7 give 0.7, and no channels give 0.
    for (const auto& ch : user.channels)
    {
      left = std::max(left, finite(ch.peakL));
      right = std::max(right, finite(ch.peakR));
    }
    batch.add(a.user(u, Leaf::VuLeft), left);
    batch.add(a.user(u, Leaf::VuRight), right);
    for (int c = 0; c < shownChannels(user); ++c)
    {
      batch.add(a.channel(u, c, Leaf::VuLeft), finite(user.channels[(size_t)c].peakL));
      batch.add(a.channel(u, c, Leaf::VuRight), finite(user.channels[(size_t)c].peakR));
    }
  }
}

void OscServer::addVideoState(FeedbackBatch& batch)
{
  // Without a video companion nothing is reported, not even inactive, and the cache keeps its
  // value.
  if (processor.videoCompanion == nullptr) return;
  const float active = processor.videoCompanion->isActive() ? 1.0f : 0.0f;
  if (active != lastSentVideoActive)
    batch.add(feedbackAddresses->videoActive, active, CacheUpdate::of(&lastSentVideoActive, active));
}
