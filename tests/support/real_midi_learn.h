// The processor's own MIDI pair (MidiMapper and MidiLearnManager) in the
// shape of FakeLearnPair, so the mixer's learn tables run over it too.
// A claim is MidiLearnManager::tryLearn, as the audio thread's block step
// makes it; the mapper's timer then hands the result to the message thread.
// Here that tick is posted at once instead of waiting up to 20 ms, so a
// test's pumpMessages() delivers it.
#pragma once

#include <memory>
#include <optional>
#include <tuple>

#include <juce_events/juce_events.h>

#include "plugin/processor.h"

namespace sorvane_test
{

struct RealLearnPair
{
  explicit RealLearnPair(LarkspanJuceProcessor& p) : processor(p) {}
  ~RealLearnPair() { *alive = false; } // before the processor goes
  RealLearnPair(const RealLearnPair&) = delete;

  MidiMappingApi& mapping() { return *processor.midiMapper; }
  MidiLearnApi& learning() { return processor.midiLearn; }
  bool claim(int number, int channel, MidiMsgType type)
  {
    if (!processor.midiLearn.tryLearn(number, channel, type)) return false;
    juce::MessageManager::callAsync([alive = alive, learn = &processor.midiLearn] {
      if (*alive) learn->deliverClaimed();
    });
    return true;
  }
  bool mapped(const juce::String& id) const { return processor.midiMapper->isMapped(id); }
  std::optional<std::tuple<int, int, MidiMsgType>> mappingOf(const juce::String& id) const
  {
    for (const auto& m : processor.midiMapper->getAllMappings())
      if (m.paramId == id) return std::make_tuple(m.number, m.channel, m.type);
    return std::nullopt;
  }

  LarkspanJuceProcessor& processor;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace sorvane_test
