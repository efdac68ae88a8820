#pragma once

// The MIDI learn menu shared by the fader and the strip's pan, mute and solo
// controls: what it offers, how it opens, the learn it starts and the
// delayed calls around it (10 s time-out, 1.2 s badge). Message thread.

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "control/midi_learn_api.h"

namespace sorvane
{
inline constexpr int kLearnMenuLearnItem = 1;  // "MIDI 学习"
inline constexpr int kLearnMenuClearItem = 2;  // "清除 MIDI 映射"
inline constexpr int kLearnTimeoutMs = 10000;  // a menu learn nobody answers ends
inline constexpr int kLearnBadgeMs = 1200;     // how long the fader shows what it learned
inline constexpr juce::uint32 kLearnGreen = 0xff10b981;

// The learn item only when id names a parameter a mapping can point at,
// the clear item only when id is mapped; empty when neither applies.
juce::PopupMenu buildMidiLearnMenu(const MidiMappingApi& mapper, const juce::String& id);

// Opens a non-empty menu asynchronously on a 1 x 1 px target at
// screenPosition; onResult later gets the chosen item (0: dismissed). The
// caller's onResult guards its own component.
void showMidiLearnMenu(const juce::PopupMenu& menu, juce::Point<int> screenPosition,
                       std::function<void(int)> onResult);

// Runs fn on the message thread after ms (guarded by the caller).
void callAfterLearnDelay(int ms, std::function<void()> fn);

// Stand-ins for opening menus and for delayed calls, so tests choose menu
// items and fire time-outs themselves. Empty members restore the real ones.
struct LearnMenuSeams
{
  std::function<void(const juce::PopupMenu&, juce::Point<int>, std::function<void(int)>)> showMenu;
  std::function<void(int, std::function<void()>)> callAfter;
};
void setLearnMenuSeams(LearnMenuSeams seams);

// The one learn a control started from its own menu. Every start gets a new
// serial, so the time-out or result of an earlier learn can tell that it is
// no longer the latest one and leaves the latest one alone.
class PendingLearn
{
public:
  using Callback = std::function<void(int serial, int number, int channel, MidiMsgType type)>;

  PendingLearn() = default;
  PendingLearn(const PendingLearn&) = delete;
  PendingLearn& operator=(const PendingLearn&) = delete;

  // Arms manager for id (the manager drops the callback of a learn it
  // replaces); onLearned gets this learn's serial. Returns the serial.
  int begin(MidiLearnApi& manager, const juce::String& id, Callback onLearned);
  // serial is the latest learn and still waits (its time-out may end it).
  bool isCurrent(int serial) const { return active && serial == latestSerial; }
  // serial is the latest learn, waiting or not (its result may land).
  bool isLatest(int serial) const { return serial == latestSerial; }
  bool isActive() const { return active; }
  const juce::String& id() const { return learnId; }
  // The latest learn completed: nothing more to cancel.
  void finish() { active = false; }
  // Cancels a waiting learn in its manager (which cancels only while it
  // still holds this id).
  void cancel();
  // cancel, and no earlier learn's time-out or result may act any more
  // (destruction, a new context).
  void invalidate();

private:
  MidiLearnApi* manager = nullptr;
  juce::String learnId;
  int latestSerial = 0;
  bool active = false;
};

} // namespace sorvane
