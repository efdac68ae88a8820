#pragma once

// One-line read-out under the connection bar: intervals passed, session
// time, beat in the interval, room occupancy and, inside a host, the state
// of the alignment with the host's transport. Passive: the editor's timer
// writes the fields and repaints. Message thread.

#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

class SessionInfoStrip : public juce::Component
{
public:
  SessionInfoStrip();
  ~SessionInfoStrip() override;

  void paint(juce::Graphics&) override;

  int intervalCount = 0;
  int sessionMs = 0; // shown as unsigned
  int beat = 0;      // from 0
  int bpi = 0;
  int syncState = 0; // larkspan::DawSyncState
  bool standaloneHost = false;
  int userCount = 0;
  int maxUsers = 0; // 0: the room list does not give it

  // The value texts as painted, in slot order (the alignment one only
  // inside a host).
  juce::StringArray valueTexts() const;

  struct Slot
  {
    juce::String text;
    juce::Rectangle<int> area; // empty when the strip has no room left for it
    bool isLabel = false;
    bool isCredit = false;
    juce::Colour colour;
  };
  // What paint draws, left to right, for the current size and fields: label
  // and value slots, then the credit line.
  std::vector<Slot> layoutSlots() const;

  static constexpr const char* kCredit = "Sorvane · made by the Sorvane team";

private:
  bool hasData() const;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SessionInfoStrip)
};
