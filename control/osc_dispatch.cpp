// What an incoming OSC message does, on the message thread.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "control/osc_server.h"
#include "plugin/address.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

using namespace sorvane::osc;

namespace
{
const juce::String kRemotePrefix("/Larkspan/remote/");
const juce::String kVideoPrefix("/Larkspan/video/");
const juce::String kDisconnectAddress("/Larkspan/session/disconnect");
const juce::String kConnectAddress("/Larkspan/session/connect");
constexpr int kMaxConnectTextLength = 256;

// Maps 0 dB to gain 1 and -6 dB to about 0.5. The formula alone would give 0.00001 at -100 dB, so
// the bottom of the range is turned into true silence.
float gainFromDb(float db) { return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

// The remote slot whose musician sits at roster position `position` now
// (resolved by name); -1 when none does (a bot, or past the sixteenth).
// Caller holds usersMutex.
int slotStandingFor(const LarkspanJuceProcessor& p, const std::vector<NJClient::RemoteUserInfo>& roster,
                    int position)
{
  for (int s = 0; s < sorvane::kRemoteSlots; ++s)
    if (sorvane::resolveSlotPosition(roster, p.remoteSlotUserIndex[s], p.remoteSlotUserName[s]) == position)
      return s;
  return -1;
}

// The view points into the storage of s and must not outlive it. Passing a temporary substring is
// fine as long as the view is used within the same expression, as the callers here do.
std::string_view utf8View(const juce::String& s)
{
  const char* text = s.toRawUTF8();
  return std::string_view(text, std::strlen(text));
}
} // namespace

// Reads an entry's current value in the unit its address carries, the reverse of applyEntryValue.
// The feedback tick compares the result with what it last sent.
float OscServer::getCurrentValue(int index) const
{
  if (index < 0 || index >= (int)addressMap.entries.size()) return 0.0f;
  const OscParamEntry& e = addressMap.entries[(size_t)index];
  switch (e.kind)
  {
    case OscParamKind::FloatParam:
    {
      const auto* param = entryParameter[(size_t)index];
      if (param == nullptr) return 0.0f;
      const float normalised = param->getValue();
      if (e.isDb)
      {
        const float gain = param->convertFrom0to1(normalised);
        // Gains up to 0.0001, which is -80 dB, read as -100, so log10 never sees zero. A value set
        // to -90 dB therefore reads back as -100.
        return gain <= 0.0001f ? -100.0f : 20.0f * std::log10(gain);
      }
      // The parameter's pan runs from -1 to 1 and the address from 0 to 1: -1 becomes 0, the
      // centre 0 becomes 0.5.
      if (e.isPan) return (param->convertFrom0to1(normalised) + 1.0f) * 0.5f;
      // A plain volume is the parameter's normalised position, not its gain, so it needs no
      // conversion in either direction.
      return normalised;
    }
    case OscParamKind::BoolParam:
    {
      const auto* param = entryParameter[(size_t)index];
      return param != nullptr ? param->getValue() : 0.0f;
    }
    case OscParamKind::MetronomePan:
    {
      // Without an engine the pan reads as centred.
      if (processor.njClient == nullptr) return 0.5f;
      const float pan = processor.njClient->m_metro_pan.load();
      return e.isPan ? (pan + 1.0f) * 0.5f : pan;
    }
    case OscParamKind::LocalSolo:
    {
      bool solo = false;
      if (processor.njClient != nullptr && e.channel >= 0)
        processor.njClient->GetLocalChannelMonitoring(e.channel, nullptr, nullptr, nullptr, &solo);
      return solo ? 1.0f : 0.0f;
    }
    case OscParamKind::ReadOnly: break;
  }
  return 0.0f;
}

// Writes one incoming value to its target. Positions outside the table and non-finite values are
// dropped before the echo flag is set, so they do not delay feedback.
void OscServer::applyEntryValue(int index, float value)
{
  if (index < 0 || index >= (int)addressMap.entries.size()) return;
  // The framework's clamp and ranges keep NaN: it would reach the audio
  // path as a gain.
  if (!std::isfinite(value)) return;
  const OscParamEntry& e = addressMap.entries[(size_t)index];
  const float v = std::clamp(value, e.minValue, e.maxValue);
  // Makes the next feedback tick skip this entry, so a moving fader is not answered at once with
  // its own value. Only this index is marked: setting the volume leaves its volume/db twin free to
  // report the change.
  if (index < kTableCacheSlots) echoFlag[index] = true;

  switch (e.kind)
  {
    case OscParamKind::FloatParam:
    {
      auto* param = entryParameter[(size_t)index];
      if (param == nullptr) return;
      // Each unit ends as a normalised value: a pan of 0.75 becomes 0.5 on the -1 to 1 scale and
      // is then converted by the parameter's own range.
      float normalised = v;
      if (e.isDb)
        normalised = param->convertTo0to1(gainFromDb(v));
      else if (e.isPan)
        normalised = param->convertTo0to1(2.0f * v - 1.0f);
      param->setValueNotifyingHost(normalised);
      break;
    }
    case OscParamKind::BoolParam:
      if (auto* param = entryParameter[(size_t)index]) param->setValueNotifyingHost(v >= 0.5f ? 1.0f : 0.0f);
      break;
    case OscParamKind::MetronomePan:
      if (processor.njClient != nullptr)
        processor.njClient->m_metro_pan.store(std::clamp(e.isPan ? 2.0f * v - 1.0f : v, -1.0f, 1.0f));
      break;
    case OscParamKind::LocalSolo:
    {
      // The solo is changed through the command queue, while getCurrentValue reads it from the
      // engine, so the new state shows there once the command has been carried out.
      larkspan::SetLocalChannelMonitoringCommand c;
      c.channel = e.channel;
      c.setSolo = true;
      c.solo = v >= 0.5f;
      pushCommand(std::move(c));
      break;
    }
    case OscParamKind::ReadOnly: break;
  }
}

// Routes a numeric message by address: the remote and video prefixes first, then disconnect, then
// an exact lookup in the table. An address that matches none of these is ignored, as is any
// message once life is no longer alive.
void OscServer::handleNumberMessage(const juce::String& address, float value)
{
  if (!life->alive.load(std::memory_order_acquire) || !std::isfinite(value)) return;
  if (address.startsWith(kRemotePrefix))
    handleRemote(address.substring(kRemotePrefix.length()), value);
  else if (address.startsWith(kVideoPrefix))
    handleVideoOsc(address, value);
  else if (address == kDisconnectAddress)
  {
    // A button that sends 1 when pressed and 0 when released disconnects on the press alone.
    if (value >= 0.5f) pushCommand(larkspan::DisconnectCommand{});
  }
  else if (const int index = addressMap.indexOf(address); index >= 0)
    applyEntryValue(index, value);
}

void OscServer::handleVideoOsc(const juce::String& address, float value)
{
  // The full address goes on, prefix included. The namespace qualifier below is needed because
  // this method's own name hides the free function.
  if (processor.videoCompanion == nullptr) return;
  larkspan::handleVideoOsc(processor.videoCompanion.get(), address, value);
}

// "U/leaf" or "U/ch/C/leaf", U a roster position from 1, C a channel
// position from 1.
void OscServer::handleRemote(const juce::String& rest, float value)
{
  const int slash = rest.indexOfChar('/');
  if (slash < 0) return;
  // For "3/ch/2/pan" u is 3 and position 2. The upper limit also keeps position within the echo
  // arrays indexed below.
  const int u = readLenientInt(utf8View(rest.substring(0, slash)));
  if (u < 1 || u > kRemoteUsers) return;
  const int position = u - 1;

  // One roster entry and the slot standing for it, nothing more.
  NJClient::RemoteUserInfo user;
  int slot = -1;
  {
    // The lock covers just the copy and the slot search. Host notifications and commands follow
    // after its release, so they cannot hold up or deadlock with other users of the roster.
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    if (position >= (int)processor.cachedUsers.size()) return;
    user = processor.cachedUsers[(size_t)position];
    slot = slotStandingFor(processor, processor.cachedUsers, position);
  }
  const std::string userName = sorvane::rawUserName(user);

  const juce::String leaf = rest.substring(slash + 1);
  // Volumes use half scale for unity: 0.5 becomes gain 1 and 1 becomes gain 2. The dB form ends at
  // 6, a gain of about 1.995.
  const float c01 = std::clamp(value, 0.0f, 1.0f);
  const float db = std::clamp(value, -100.0f, 6.0f);

  if (leaf.startsWith("ch/"))
  {
    const juce::String afterCh = leaf.substring(3);
    const int slash2 = afterCh.indexOfChar('/');
    if (slash2 < 0) return;
    const int c = readLenientInt(utf8View(afterCh.substring(0, slash2)));
    // The limit is the musician's real channel count, not kRemoteChannels, so a channel too far
    // along to get feedback can still be controlled.
    if (c < 1 || c > (int)user.channels.size()) return;
    const juce::String channelLeaf = afterCh.substring(slash2 + 1);

    larkspan::SetUserChannelStateCommand cmd;
    cmd.userIndex = position;
    // The address counts positions in the channel list, while the command needs the channelIndex
    // stored there; the two need not be equal.
    cmd.channelIndex = user.channels[(size_t)(c - 1)].channelIndex;
    cmd.userName = userName;
    // Column of the echo table: 0 volume, 1 pan, 2 mute, 3 solo, the order sendDirtyRemoteUsers
    // uses. An unknown leaf returns before the -1 could serve as an index.
    int k = -1;
    if (channelLeaf == "volume")
      cmd.setVolume = true, cmd.volume = 2.0f * c01, k = 0;
    else if (channelLeaf == "volume/db")
      cmd.setVolume = true, cmd.volume = gainFromDb(db), k = 0;
    else if (channelLeaf == "pan")
      cmd.setPan = true, cmd.pan = 2.0f * c01 - 1.0f, k = 1;
    else if (channelLeaf == "mute")
      cmd.setMute = true, cmd.mute = value >= 0.5f, k = 2;
    else if (channelLeaf == "solo")
      cmd.setSolo = true, cmd.solo = value >= 0.5f, k = 3;
    else
      return;
    pushCommand(std::move(cmd));
    // Channels past kRemoteChannels have no echo flag; without the test this would write outside
    // the array.
    if (c <= kRemoteChannels) remoteChannelEcho[position][c - 1][k] = true;
    return;
  }

  // User-level addresses act on the musician's own slot; a position that
  // has none (a bot) is left alone.
  if (slot < 0) return;
  // Selects the parameter and the echo column in the same order as k above. The target is used for
  // volume and pan; mute and solo take their state from the raw value.
  int family = -1;
  float target = 0.0f;
  if (leaf == "volume")
    family = 0, target = 2.0f * c01;
  else if (leaf == "volume/db")
    family = 0, target = gainFromDb(db);
  else if (leaf == "pan")
    family = 1, target = 2.0f * c01 - 1.0f;
  else if (leaf == "mute")
    family = 2;
  else if (leaf == "solo")
    family = 3;
  else
    return;

  auto* param = remoteParameter[slot][family];
  if (param != nullptr)
  {
    if (family <= 1)
      param->setValueNotifyingHost(param->convertTo0to1(target));
    else
      param->setValueNotifyingHost(value >= 0.5f ? 1.0f : 0.0f);
  }
  // The key joins family and slot, not roster position: volume on slot 2 gives "remoteVol_2".
  if (processor.midiMapper != nullptr)
  {
    static const char* const families[4] = {"remoteVol_", "remotePan_", "remoteMute_", "remoteSolo_"};
    processor.midiMapper->setEchoSuppression(families[family] + juce::String(slot));
  }
  // remoteUserEcho has three columns, so solo must not reach it. A user-level solo is instead also
  // sent as one command for each of the musician's channels.
  if (family <= 2)
    remoteUserEcho[position][family] = true;
  else
    for (const auto& ch : user.channels)
    {
      larkspan::SetUserChannelStateCommand cmd;
      cmd.userIndex = position;
      cmd.channelIndex = ch.channelIndex;
      cmd.setSolo = true;
      cmd.solo = value >= 0.5f;
      cmd.userName = userName;
      pushCommand(std::move(cmd));
    }
}

// Starts a connection from "host", "host:port" or "[host]:port". Text that is empty, too long or
// not accepted by the address parser is ignored without leaving the current room.
void OscServer::handleStringMessage(const juce::String& address, const juce::String& value)
{
  if (!life->alive.load(std::memory_order_acquire) || address != kConnectAddress) return;
  const juce::String text = value.trim();
  if (text.isEmpty() || text.length() > kMaxConnectTextLength) return;

  juce::String host;
  int port = sorvane::kDefaultNinjamPort;
  if (text.startsWithChar('['))
  {
    const int close = text.indexOfChar(']');
    if (close < 0) return;
    host = text.substring(1, close);
    // Brackets let a host contain colons itself. At the end of the text the index reads 0, so
    // "[host]" alone keeps the default port, while an invalid port after the colon drops the
    // message.
    if (text[close + 1] == ':')
    {
      port = readLenientInt(utf8View(text.substring(close + 2)));
      if (port < 1 || port > 65535) return;
    }
  }
  else
  {
    // The last colon splits off a port only if a valid one follows: "example:2050" is divided, but
    // "example:70000" stays whole as the host and is left to parseServerAddress to judge.
    const int colon = text.lastIndexOfChar(':');
    host = text;
    if (colon > 0)
    {
      const int p = readLenientInt(utf8View(text.substring(colon + 1)));
      if (p >= 1 && p <= 65535) host = text.substring(0, colon), port = p;
    }
  }
  if (host.isEmpty()) return;

  // The session thread leaves the current room before it reads the
  // address: only an address it will accept may make it do so.
  const std::string server = (host + ":" + juce::String(port)).toStdString();
  sorvane::ServerAddress parsed;
  std::string error;
  if (!sorvane::parseServerAddress(server, parsed, error)) return;

  larkspan::ConnectCommand cmd;
  // The command carries the address rebuilt from its parsed form, not the text received, so
  // spelling variants reach the session in one form.
  cmd.host = sorvane::formatServerAddress(parsed);
  cmd.user = processor.lastUsername.isEmpty() ? std::string("anonymous") : processor.lastUsername.toStdString();
  pushCommand(std::move(cmd));
}
