// A mapping table and a learn manager with the rules of the real MIDI pair,
// for the mixer's learn menus:
//   - a mapping names a parameter of the processor, a controller or note
//     number 0..127 and a channel 1..16; one key per parameter, one
//     parameter per key; anything else is refused;
//   - one learn at a time: startLearning replaces a pending one (dropping its
//     callback), cancelLearning ends it only while it is for that id,
//     tryLearn (any thread, like the audio thread) claims it and posts the
//     callback to the message thread, to run later.
// Counters let tests see what the controls asked for.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "control/midi_learn_api.h"
#include "plugin/processor.h"

namespace sorvane_test
{

class FakeMidiMapper : public MidiMappingApi
{
public:
  struct Mapping
  {
    int number;
    int channel;
    MidiMsgType type;
  };

  explicit FakeMidiMapper(juce::AudioProcessorValueTreeState& parameters) : parameters(parameters) {}

  bool isMapped(const juce::String& id) const override { return byParam.count(id) != 0; }
  bool canMap(const juce::String& id) const override
  {
    return id.isNotEmpty() && parameters.getParameter(id) != nullptr;
  }
  void addMapping(const juce::String& id, int number, int channel, MidiMsgType type) override
  {
    ++addCalls;
    if (!canMap(id) || number < 0 || number > 127 || channel < 1 || channel > 16) return;
    const int key = number | (channel - 1) << 7 | int(type) << 11;
    for (auto it = byParam.begin(); it != byParam.end(); ++it)
      if (keyOf(it->second) == key)
      {
        byParam.erase(it);
        break;
      }
    byParam[id] = Mapping{number, channel, type};
  }
  void removeMapping(const juce::String& id) override
  {
    ++removeCalls;
    byParam.erase(id);
  }

  static int keyOf(const Mapping& m) { return m.number | (m.channel - 1) << 7 | int(m.type) << 11; }

  std::map<juce::String, Mapping> byParam;
  int addCalls = 0;
  int removeCalls = 0;

private:
  juce::AudioProcessorValueTreeState& parameters;
};

class FakeMidiLearnManager : public MidiLearnApi
{
public:
  void startLearning(const juce::String& id, Callback onLearned) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    paramId = id;
    callback = std::move(onLearned);
    armed = true;
    ++starts;
  }
  void cancelLearning(const juce::String& id) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++cancelCalls;
    if (paramId != id) return;
    armed = false;
    callback = nullptr;
    paramId.clear();
    ++cancels;
  }
  State learnState() const override
  {
    std::lock_guard<std::mutex> lock(mutex);
    return {armed, paramId};
  }

  // The MIDI side: claims a pending learn with this message. Any thread.
  bool tryLearn(int number, int channel, MidiMsgType type)
  {
    Callback cb;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!armed) return false;
      armed = false;
      cb = std::move(callback);
      callback = nullptr;
      paramId.clear();
    }
    if (cb) juce::MessageManager::callAsync([cb, number, channel, type] { cb(number, channel, type); });
    return true;
  }

  std::atomic<int> starts{0};
  std::atomic<int> cancels{0};     // cancels that ended a learn
  std::atomic<int> cancelCalls{0}; // every cancelLearning

private:
  mutable std::mutex mutex;
  bool armed = false;
  juce::String paramId;
  Callback callback;
};

// The pair the learn tables run over: a mapping table, a learn manager and
// the MIDI side that claims learns. The real pair gets a twin of this
// (its mapper built on the processor, claim = MidiLearnManager::tryLearn)
// and joins the tables' type lists.
struct FakeLearnPair
{
  explicit FakeLearnPair(LarkspanJuceProcessor& p) : mapper(p.parameters) {}

  MidiMappingApi& mapping() { return mapper; }
  MidiLearnApi& learning() { return learn; }
  bool claim(int number, int channel, MidiMsgType type) { return learn.tryLearn(number, channel, type); }
  bool mapped(const juce::String& id) const { return mapper.isMapped(id); }
  // (number, channel, type) of the parameter's mapping.
  std::optional<std::tuple<int, int, MidiMsgType>> mappingOf(const juce::String& id) const
  {
    const auto it = mapper.byParam.find(id);
    if (it == mapper.byParam.end()) return std::nullopt;
    return std::make_tuple(it->second.number, it->second.channel, it->second.type);
  }

  FakeMidiMapper mapper;
  FakeMidiLearnManager learn;
};

} // namespace sorvane_test
