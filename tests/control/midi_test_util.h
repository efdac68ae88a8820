// Shared by the MIDI mapper tests: a real processor whose mapper timer is
// driven by hand, blocks run through processBlock with raw MIDI events,
// parameter access and the commands the mapper pushed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "plugin/processor.h"
#include "support/fake_midi_devices.h"
#include "support/juce_test_env.h"
#include "tests/plugin/plugin_test_util.h"

namespace sorvane_test
{

using Bytes = std::vector<uint8_t>;

inline Bytes cc(int channel, int number, int value)
{
  return {(uint8_t)(0xb0 | (channel - 1)), (uint8_t)number, (uint8_t)value};
}
inline Bytes noteOn(int channel, int number, int velocity)
{
  return {(uint8_t)(0x90 | (channel - 1)), (uint8_t)number, (uint8_t)velocity};
}
inline Bytes noteOff(int channel, int number)
{
  return {(uint8_t)(0x80 | (channel - 1)), (uint8_t)number, 0x40};
}

// A processor with no session thread running (the test reads the command
// ring), its mapper's timer stopped (ticks are run by hand) and a fake
// device layer. Unprepared unless asked: processBlock then sizes its
// buffers on the first block, which is all these tests need.
struct MidiRig
{
  std::unique_ptr<LarkspanJuceProcessor> processor;
  std::shared_ptr<FakeMidiState> devices;
  juce::AudioBuffer<float> audio{2, 512};

  explicit MidiRig(bool prepared = false)
  {
    EnsureJuce();
    processor = std::make_unique<LarkspanJuceProcessor>();
    if (prepared)
    {
      processor->setPlayConfigDetails(2, 2, 48000.0, 512);
      processor->prepareToPlay(48000.0, 512);
      processor->releaseResources();
    }
    mapper().stopTimer();
    devices = installFakeMidiDevices(mapper());
  }

  LarkspanJuceProcessor& p() { return *processor; }
  MidiMapper& mapper() { return *processor->midiMapper; }
  MidiLearnManager& learn() { return processor->midiLearn; }

  juce::RangedAudioParameter& param(const juce::String& id) { return *processor->parameters.getParameter(id); }
  float value(const juce::String& id) { return param(id).getValue(); }
  void setValue(const juce::String& id, float normalised) { param(id).setValueNotifyingHost(normalised); }
  void setPlain(const juce::String& id, float plain)
  {
    setValue(id, param(id).convertTo0to1(plain));
  }

  // One block with these events (all at sample 0, in order); returns the
  // block's MIDI buffer as the host gets it back.
  juce::MidiBuffer block(const std::vector<Bytes>& events = {}, int frames = 512)
  {
    juce::MidiBuffer midi;
    for (const auto& e : events)
      midi.addEvent(e.data(), (int)e.size(), 0);
    if (audio.getNumSamples() != frames) audio.setSize(2, frames);
    audio.clear();
    processor->processBlock(audio, midi);
    return midi;
  }

  void tick() { mapper().timerCallback(); }

  std::vector<larkspan::SessionCommand> commands()
  {
    std::vector<larkspan::SessionCommand> out;
    while (auto c = processor->commandQueue.try_pop()) out.push_back(std::move(*c));
    return out;
  }
};

// What a learn's callback was given, and where it ran.
struct LearnRecord
{
  int calls = 0, number = -1, channel = -1;
  MidiMsgType type = MidiMsgType::CC;
  bool onMessageThread = false;

  MidiLearnApi::Callback callback()
  {
    return [this](int n, int c, MidiMsgType t) {
      ++calls;
      number = n;
      channel = c;
      type = t;
      onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    };
  }
};

// A table row: a name and what to do (and check) with a fresh rig.
struct RigCase
{
  const char* name;
  std::function<void(MidiRig&)> run;
};

template <size_t N>
void runRigCases(const RigCase (&cases)[N])
{
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    MidiRig rig;
    c.run(rig);
  }
}

// The raw events of a buffer, in order.
inline std::vector<Bytes> eventsOf(const juce::MidiBuffer& midi)
{
  std::vector<Bytes> out;
  for (const auto meta : midi)
    out.emplace_back(meta.data, meta.data + meta.numBytes);
  return out;
}

template <class C>
std::vector<C> only(const std::vector<larkspan::SessionCommand>& list)
{
  std::vector<C> out;
  for (const auto& c : list)
    if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
  return out;
}

inline NJClient::RemoteUserInfo musician(const std::string& name, int channels = 1)
{
  NJClient::RemoteUserInfo u;
  std::memcpy(u.name, name.data(), std::min(name.size(), sizeof(u.name) - 1));
  u.nameLen = (int)std::min(name.size(), sizeof(u.name) - 1);
  for (int c = 0; c < channels; ++c)
  {
    NJClient::RemoteChannelInfo ch;
    ch.channelIndex = c * 2; // the engine's index, not the position
    u.channels.push_back(ch);
  }
  return u;
}

// Writes the roster cache as the session thread does, generation and all.
inline void publishRoster(LarkspanJuceProcessor& p, std::vector<NJClient::RemoteUserInfo> users)
{
  std::lock_guard<std::mutex> lock(p.usersMutex);
  p.cachedUsers = std::move(users);
  p.cachedUserCount.store((int)p.cachedUsers.size());
  p.rosterGeneration.fetch_add(1);
}

} // namespace sorvane_test
