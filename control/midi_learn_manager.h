#pragma once

// MidiLearnManager: the one pending MIDI learn. A control arms it on the
// message thread; the first suitable MIDI message claims it on the audio
// thread (tryLearn), which only tries the learn lock and never waits,
// allocates or frees. The claimed values stay here until the message thread
// runs the learn's callback: the MIDI mapper's timer does so within a tick
// (deliverClaimed), or the next startLearning before it arms a new learn.
//
// The processor holds one by value and hands its address to the controls
// and the mapping dialog.

#include <atomic>

#include <juce_core/juce_core.h>

#include "control/midi_learn_api.h"

class MidiLearnManager : public MidiLearnApi
{
public:
  MidiLearnManager() = default;
  ~MidiLearnManager() override = default;

  // ---- message thread ----
  // Runs a claimed learn's callback first, then arms this one; a learn still
  // waiting is replaced and its callback dropped unrun.
  void startLearning(const juce::String& paramId, Callback onLearned) override;
  // Disarms the waiting learn when it is for this parameter. A learn already
  // claimed is no longer waiting: its callback still runs.
  void cancelLearning(const juce::String& paramId) override;
  State learnState() const override;
  // Runs the callback of a claimed learn, if any, with its values; true when
  // a learn had been claimed.
  bool deliverClaimed();

  // ---- any thread ----
  bool isArmed() const { return armed.load(std::memory_order_acquire); }

  // ---- audio thread ----
  // True when the message was taken by the learn (then it must not be
  // applied to a mapping). A busy lock counts as no learn armed.
  bool tryLearn(int number, int channel, MidiMsgType type);

private:
  struct Claim
  {
    bool pending = false;
    int number = 0;
    int channel = 1;
    MidiMsgType type = MidiMsgType::CC;
  };

  mutable juce::SpinLock learnLock; // guards paramId, onLearned, claim, changes of armed
  std::atomic<bool> armed{false};
  juce::String paramId;
  Callback onLearned;
  Claim claim;

  JUCE_DECLARE_NON_COPYABLE(MidiLearnManager)
};
