// Shared pieces of the mixer area tests: rosters built from raw bytes, an
// area on a real processor whose command ring only the test reads, the
// roster cache the controls look their musicians up in, and a readable
// dump of the remote strips for comparing two areas.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mixer/channel_strip_area.h"
#include "mixer_test_rig.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

namespace sorvane_test
{

constexpr unsigned kVorbis = 0x7647474Fu;
constexpr unsigned kFlac = 0x43414C46u;

struct Chan
{
  std::string name;
  int index = 0;
  bool subscribed = true;
  float volume = 1.0f;
  float pan = 0.0f;
  bool mute = false;
  bool solo = false;
  unsigned codec = kVorbis;
  float peakL = 0.0f, peakR = 0.0f;
};

// A roster entry with raw name bytes (any bytes, at most 128 kept).
inline NJClient::RemoteUserInfo musician(const std::string& rawName, std::vector<Chan> channels = {},
                                         float volume = 1.0f, float pan = 0.0f, bool mute = false)
{
  NJClient::RemoteUserInfo u;
  const size_t n = std::min(rawName.size(), sizeof(u.name) - 1);
  std::memcpy(u.name, rawName.data(), n);
  u.nameLen = (int)n;
  u.volume = volume;
  u.pan = pan;
  u.mute = mute;
  for (const auto& c : channels)
  {
    NJClient::RemoteChannelInfo ch;
    const size_t m = std::min(c.name.size(), sizeof(ch.name) - 1);
    std::memcpy(ch.name, c.name.data(), m);
    ch.nameLen = (int)m;
    ch.channelIndex = c.index;
    ch.subscribed = c.subscribed;
    ch.volume = c.volume;
    ch.pan = c.pan;
    ch.mute = c.mute;
    ch.solo = c.solo;
    ch.codec = c.codec;
    ch.peakL = c.peakL;
    ch.peakR = c.peakR;
    u.channels.push_back(ch);
  }
  return u;
}

// n channels "ch0".."ch<n-1>" at indices 0..n-1.
inline std::vector<Chan> channels(int n)
{
  std::vector<Chan> out;
  for (int i = 0; i < n; ++i)
  {
    Chan c;
    c.name = "ch" + std::to_string(i);
    c.index = i;
    out.push_back(c);
  }
  return out;
}

// The processor's roster cache as the session thread publishes it.
inline void publishRoster(LarkspanJuceProcessor& p, std::vector<NJClient::RemoteUserInfo> users)
{
  const std::lock_guard<std::mutex> lock(p.usersMutex);
  p.cachedUsers = std::move(users);
  p.cachedUserCount.store((int)p.cachedUsers.size());
  p.rosterGeneration.fetch_add(1);
}

inline std::vector<larkspan::SessionCommand> takeCommands(LarkspanJuceProcessor& p)
{
  std::vector<larkspan::SessionCommand> out;
  while (auto c = p.commandQueue.try_pop())
    out.push_back(std::move(*c));
  return out;
}

template <class C>
std::vector<C> only(const std::vector<larkspan::SessionCommand>& list)
{
  std::vector<C> out;
  for (const auto& c : list)
    if (auto* x = std::get_if<C>(&c)) out.push_back(*x);
  return out;
}

// Gestures and changes of every parameter, by index.
struct GestureTally : juce::AudioProcessorListener
{
  explicit GestureTally(juce::AudioProcessor& p) : processor(p) { processor.addListener(this); }
  ~GestureTally() override { processor.removeListener(this); }
  void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float) override { ++changes[i]; }
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
  void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int i) override
  {
    ++begins[i];
    ++open[i];
    EXPECT_LE(open[i], 1) << "a second begin before the end, parameter " << i;
  }
  void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int i) override
  {
    ++ends[i];
    --open[i];
    EXPECT_GE(open[i], 0) << "an end without a begin, parameter " << i;
  }
  juce::AudioProcessor& processor;
  int total(const std::map<int, int>& m) const
  {
    int n = 0;
    for (const auto& [i, v] : m)
      n += v;
    return n;
  }
  std::map<int, int> begins, ends, changes, open;
};

// A processor (no session thread: the test reads the ring) with one area,
// sized as the window gives it, in the window's look.
struct AreaRig
{
  std::unique_ptr<LarkspanJuceProcessor> processor;
  std::unique_ptr<Hosted<ChannelStripArea>> hosted;

  explicit AreaRig(bool open = true) : processor((EnsureJuce(), std::make_unique<LarkspanJuceProcessor>()))
  {
    processor->sessionThreadRunning.store(true);
    // The MIDI mapper's 20 ms timer sends commands of its own (the local
    // solo, the slots' values) in whatever pump it fires: tests that want
    // them run its tick by hand.
    if (processor->midiMapper != nullptr) processor->midiMapper->stopTimer();
    if (open) openArea();
  }
  ~AreaRig() { closeArea(); }

  ChannelStripArea& openArea(int w = 852, int h = 454)
  {
    closeArea();
    hosted = std::make_unique<Hosted<ChannelStripArea>>(*processor);
    (*hosted)->stopTimer(); // ticks come from the test
    (*hosted)->setSize(w, h);
    return area();
  }
  void closeArea() { hosted.reset(); }
  ChannelStripArea& area() { return **hosted; }
  LarkspanJuceProcessor& p() { return *processor; }

  // The roster reaches the cache and the area, as the editor passes it on.
  void roster(const std::vector<NJClient::RemoteUserInfo>& users)
  {
    publishRoster(*processor, users);
    area().refreshFromUsers(users);
  }
  std::vector<larkspan::SessionCommand> commands() { return takeCommands(*processor); }
  juce::RangedAudioParameter& param(const juce::String& id) { return *processor->parameters.getParameter(id); }
};

// Everything a user can see or reach of the remote strips, one line per
// strip, plus the slot table: two areas with equal dumps look and act alike.
inline std::vector<std::string> dumpRemote(const ChannelStripArea& a, const LarkspanJuceProcessor& p)
{
  std::vector<std::string> out;
  for (size_t i = 0; i < a.remoteStrips.size(); ++i)
  {
    const ChannelStrip& s = *a.remoteStrips[i];
    const auto& t = a.stripTargets()[i];
    juce::String line;
    line << int(s.type) << " '" << s.nameLabel.getText() << "' sub='" << s.subLabel.getText() << "' n=" << s.childCount
         << " exp=" << int(s.expanded) << " vis=" << int(s.isVisible()) << " in=" << int(s.getParentComponent() != nullptr)
         << " at=" << s.getBounds().toString() << " rx=" << int(s.toggleButton.getToggleState()) << "/"
         << s.toggleButton.getButtonText() << " vol=" << s.fader.value << " bound=" << int(s.fader.attachment != nullptr)
         << " pan=" << s.panSlider.getValue() << " m=" << int(s.muteButton.getToggleState())
         << " s=" << int(s.soloButton.getToggleState()) << " ids=" << s.volumeParamId << "," << s.panParamId << ","
         << s.muteParamId << "," << s.soloParamId << " addr=" << a.remoteStripAddresses[i]
         << " target=" << juce::String(t.userName) << "@" << t.position << "/" << t.slot << "/" << t.channelIndex;
    out.push_back(line.toStdString());
  }
  const auto table = sorvane::loadRemoteSlots(p);
  std::string slots = "slots";
  for (int s = 0; s < sorvane::kRemoteSlots; ++s)
    slots += " " + std::to_string(table.userIndex[(size_t)s]) + ":" + table.userName[(size_t)s];
  out.push_back(slots + " count=" + std::to_string(table.count));
  out.push_back("container=" + a.stripContainer.getBounds().toString().toStdString() +
                " children=" + std::to_string(a.stripContainer.getNumChildComponents()));
  return out;
}

// The strip of a musician's channel (the main strip for -1).
inline ChannelStrip& stripOf(ChannelStripArea& a, const std::string& user, int channelIndex = -1)
{
  for (size_t i = 0; i < a.remoteStrips.size(); ++i)
  {
    const auto& t = a.stripTargets()[i];
    if (t.userName == user && (channelIndex < 0 ? t.channel < 0 : t.channel >= 0 && t.channelIndex == channelIndex))
      return *a.remoteStrips[i];
  }
  ADD_FAILURE() << "no strip for " << user << " " << channelIndex;
  return *a.remoteStrips.front();
}

inline void expandAll(ChannelStripArea& a)
{
  for (size_t i = 0; i < a.remoteStrips.size(); ++i)
    if (a.remoteStrips[i]->childCount > 1 && !a.remoteStrips[i]->expanded) a.remoteStrips[i]->expandButton.onClick();
}

// The dump of an area built fresh on p for users (the slot table it
// writes is the one the roster gives), after clicks.
inline std::vector<std::string> freshDump(LarkspanJuceProcessor& p, const std::vector<NJClient::RemoteUserInfo>& users,
                                          const std::function<void(ChannelStripArea&)>& clicks = {})
{
  Hosted<ChannelStripArea> fresh(p);
  fresh->stopTimer();
  fresh->setSize(852, 454);
  fresh->refreshFromUsers(users);
  if (clicks) clicks(*fresh);
  return dumpRemote(*fresh, p);
}

} // namespace sorvane_test
