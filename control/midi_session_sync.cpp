// The mapper's 20 ms timer: learned MIDI handed to its control, the remote
// slots' parameters and the local solos carried into the session as
// commands, the metronome pan into the engine, feedback to the MIDI output.
//
// A slot's parameters are the truth for whoever holds the slot. What was
// sent is recorded per musician (by raw name), so a musician who moves to
// another slot is brought to that slot's values, and one the engine has not
// seen from us (a newcomer, a rejoin, everyone after a login) receives the
// slot's volume, pan, mute and, when on, its solo. A value counts as sent
// only once its command is on the ring: a full ring delays it, never loses it.

#include <cmath>
#include <mutex>

#include "control/midi_mapper.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

namespace
{
constexpr float kChangeThreshold = 0.001f;

float plainValue(LarkspanJuceProcessor& p, const juce::String& id, float fallback)
{
  auto* v = p.parameters.getRawParameterValue(id);
  return v != nullptr ? v->load(std::memory_order_relaxed) : fallback;
}

// One slot holder as the roster shows it now.
struct Holder
{
  int user = -1;
  std::string name;
  std::vector<int> channels;
};
} // namespace

void MidiMapper::timerCallback()
{
  if (learn != nullptr) learn->deliverClaimed();
  syncRemoteSlots();
  syncLocalSolos();
  syncMetronomePan();
  sendDeviceFeedback();
  std::lock_guard<std::mutex> lock(editLock);
  freeRetiredTables();
}

void MidiMapper::syncRemoteSlots()
{
  auto& p = processor;

  // After a login the engine knows none of our settings: every musician is
  // new to it, and the local channels were rebuilt.
  const uint32_t logins = p.loginCount.load(std::memory_order_acquire);
  if (logins != seenLogins)
  {
    seenLogins = logins;
    sentStates.clear();
    for (bool& s : lastLocalSolo) s = false;
  }

  // The slot table follows every roster, open window or not; not while the
  // mixer holds one back for a control in use (its slots resolve by name).
  if (!p.remoteSlotsHeld && p.rosterGeneration.load(std::memory_order_acquire) != seenRosterGeneration)
  {
    std::vector<NJClient::RemoteUserInfo> roster;
    {
      std::lock_guard<std::mutex> lock(p.usersMutex);
      roster = p.cachedUsers;
      seenRosterGeneration = p.rosterGeneration.load(std::memory_order_acquire);
    }
    sorvane::storeRemoteSlots(p, sorvane::computeRemoteSlots(roster));
  }

  const sorvane::RemoteSlotTable slots = sorvane::loadRemoteSlots(p);
  const int n = juce::jlimit(0, sorvane::kRemoteSlots, slots.count);
  std::vector<Holder> holders((size_t)n);
  {
    std::lock_guard<std::mutex> lock(p.usersMutex);
    for (int s = 0; s < n; ++s)
    {
      Holder& h = holders[(size_t)s];
      h.user = sorvane::resolveSlotPosition(p.cachedUsers, slots.userIndex[(size_t)s], slots.userName[(size_t)s]);
      if (h.user < 0) continue;
      h.name = slots.userName[(size_t)s];
      for (const auto& ch : p.cachedUsers[(size_t)h.user].channels)
        h.channels.push_back(ch.channelIndex);
    }
  }

  // Each holder takes its own record: the k-th holder of a name the k-th
  // record of that name. Musicians holding no slot now are forgotten.
  std::vector<SentState> records((size_t)n);
  std::vector<bool> taken(sentStates.size(), false);
  for (int s = 0; s < n; ++s)
  {
    const Holder& h = holders[(size_t)s];
    if (h.user < 0) continue;
    records[(size_t)s].name = h.name;
    for (size_t i = 0; i < sentStates.size(); ++i)
      if (!taken[i] && sentStates[i].name == h.name)
      {
        taken[i] = true;
        records[(size_t)s] = sentStates[i];
        break;
      }
  }

  for (int s = 0; s < n; ++s)
  {
    const Holder& h = holders[(size_t)s];
    if (h.user < 0) continue;
    SentState& sent = records[(size_t)s];
    const juce::String slot(s);
    const float volume = plainValue(p, "remoteVol_" + slot, 1.0f);
    const float pan = plainValue(p, "remotePan_" + slot, 0.0f);
    const bool mute = plainValue(p, "remoteMute_" + slot, 0.0f) >= 0.5f;
    const bool solo = plainValue(p, "remoteSolo_" + slot, 0.0f) >= 0.5f;

    larkspan::SetUserStateCommand user;
    user.userIndex = h.user;
    user.userName = h.name;
    user.setVolume = !sent.haveUser || std::fabs(volume - sent.volume) > kChangeThreshold;
    user.volume = volume;
    user.setPan = !sent.haveUser || std::fabs(pan - sent.pan) > kChangeThreshold;
    user.pan = pan;
    user.setMute = !sent.haveUser || mute != sent.mute;
    user.mute = mute;
    if (user.setVolume || user.setPan || user.setMute)
    {
      const bool setVolume = user.setVolume, setPan = user.setPan, setMute = user.setMute;
      if (p.commandQueue.try_push(larkspan::SessionCommand(std::move(user))))
      {
        if (setVolume) sent.volume = volume;
        if (setPan) sent.pan = pan;
        if (setMute) sent.mute = mute;
        sent.haveUser = true;
      }
    }

    // A musician new to us has every channel unsoloed already.
    if (!sent.haveSolo && !solo)
    {
      sent.haveSolo = true;
      sent.solo = false;
    }
    if (sent.haveSolo && sent.solo == solo) continue;
    bool all = true;
    for (const int channel : h.channels)
    {
      larkspan::SetUserChannelStateCommand c;
      c.userIndex = h.user;
      c.channelIndex = channel;
      c.setSolo = true;
      c.solo = solo;
      c.userName = h.name;
      all = p.commandQueue.try_push(larkspan::SessionCommand(std::move(c))) && all;
    }
    if (all)
    {
      sent.haveSolo = true;
      sent.solo = solo;
    }
  }

  sentStates.clear();
  for (auto& r : records)
    if (!r.name.empty()) sentStates.push_back(std::move(r));
}

void MidiMapper::syncLocalSolos()
{
  for (int c = 0; c < 4; ++c)
  {
    const bool solo = plainValue(processor, "localSolo_" + juce::String(c), 0.0f) >= 0.5f;
    if (solo == lastLocalSolo[c]) continue;
    larkspan::SetLocalChannelMonitoringCommand m;
    m.channel = c;
    m.setSolo = true;
    m.solo = solo;
    if (processor.commandQueue.try_push(larkspan::SessionCommand(std::move(m)))) lastLocalSolo[c] = solo;
  }
}

void MidiMapper::syncMetronomePan()
{
  const float pan = plainValue(processor, "metroPan", 0.0f);
  if (!(std::fabs(pan - lastMetroPan) > kChangeThreshold)) return;
  lastMetroPan = pan;
  if (processor.njClient != nullptr) processor.njClient->m_metro_pan = pan;
}
