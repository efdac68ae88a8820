#pragma once

// Stands in for the MIDI mapper and the learn manager until they are built:
// nothing can be mapped and no learn ever arms, so the controls that use
// them are plain controls.

#include "control/midi_learn_api.h"

class MidiMapper : public MidiMappingApi
{
public:
  bool isMapped(const juce::String&) const override { return false; }
  bool canMap(const juce::String&) const override { return false; }
  void addMapping(const juce::String&, int, int, MidiMsgType) override {}
  void removeMapping(const juce::String&) override {}
  // The parameter was just changed from outside MIDI: hold back its feedback.
  void setEchoSuppression(const juce::String&) {}
};

// Held by value in the processor: not learning, no parameter, no callback.
class MidiLearnManager : public MidiLearnApi
{
public:
  void startLearning(const juce::String&, Callback) override {}
  void cancelLearning(const juce::String&) override {}
  State learnState() const override { return {}; }
};
