#pragma once

// What the mixer's controls and the mapping dialog need of MIDI mapping and
// learning, as two message-thread interfaces. The mapper and the learn
// manager implement them; tests use fakes with the same rules.

#include <functional>

#include <juce_core/juce_core.h>

// The kind of a mapped MIDI message.
enum class MidiMsgType
{
  CC = 0,   // controller change
  Note = 1, // note on and off
};

// The mapping table, seen from a control. Message thread.
class MidiMappingApi
{
public:
  virtual ~MidiMappingApi() = default;
  // The parameter has a mapping.
  virtual bool isMapped(const juce::String& paramId) const = 0;
  // The id names a parameter that a mapping may point at.
  virtual bool canMap(const juce::String& paramId) const = 0;
  // Adds or moves the parameter's mapping (one key per parameter, one
  // parameter per key); ids that canMap refuses are ignored.
  virtual void addMapping(const juce::String& paramId, int number, int channel, MidiMsgType type) = 0;
  virtual void removeMapping(const juce::String& paramId) = 0;
};

// The one pending learn. Armed and cancelled on the message thread, claimed
// by the first suitable MIDI message on another thread; the callback always
// runs on the message thread, later.
class MidiLearnApi
{
public:
  using Callback = std::function<void(int number, int channel, MidiMsgType type)>;

  struct State
  {
    bool armed = false;
    juce::String paramId;
  };

  virtual ~MidiLearnApi() = default;
  // Replaces a pending learn (its callback is dropped, never run).
  virtual void startLearning(const juce::String& paramId, Callback onLearned) = 0;
  // Ends the pending learn when it is for this parameter.
  virtual void cancelLearning(const juce::String& paramId) = 0;
  virtual State learnState() const = 0;
};
