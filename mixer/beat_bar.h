#pragma once

// The bottom bar of the window: the loop station's record buttons and
// volumes, the drum machine's controls, the BPM/BPI boxes that vote a tempo
// in a room (or set the offline clock), a tap-tempo meter and the interval
// display (beat wheel, synchronisation pill, beat strip).
//
// Message thread only. The bar has no timer: its owner writes the room
// state into the public fields every 50 ms, closes the entry box when the
// mode changed under it, clears the tap meter and repaints. The controls
// write the processor's drum-machine and loop-station atomics directly;
// votes go onto the command ring. Without a processor every control writes
// nothing.
//
// Lifetime: the entry box's handlers and its deferred close hold safe
// pointers, so a close posted before the bar (or the box) died does nothing.
//
// Where it lives: beat_bar.cpp (controls, layout, entry box, taps),
// beat_bar_paint.cpp (painting), beat_bar_logic.h (texts and arithmetic).

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/session_records.h"

class LarkspanJuceProcessor;

class BeatBar : public juce::Component
{
public:
  BeatBar();
  ~BeatBar() override;

  // Opens the BPM or BPI entry box on a press over its value box.
  void mouseDown(const juce::MouseEvent& e) override;
  void paint(juce::Graphics& g) override;
  void resized() override;

  void updateDrumPlayButtonStyle(bool playing);
  // Refills the pattern box from style (clamped to 0..11) and selects entry
  // selectIndex (counted from 0; below 0 the first), without notification.
  void populateDrumPatterns(int style, int selectIndex);
  // Restyles each loop button whose track state changed since last shown.
  void syncLoopButtonVisuals();

  // Replaces any open entry box with a new one over the BPM (true) or BPI
  // value box and gives it the keyboard focus.
  void createVoteEditor(bool isBpm);
  // Closes the entry box at once without acting on it (the owner's tick on a
  // mode change). The focus is taken away only when it sits in the bar.
  void closeVoteEditor();

  int bpi = 16;
  int beat = 0;
  float bpm = 120.0f;
  bool connected = false;
  bool spectating = false;
  int intervalCount = 0;
  bool heardRemoteAudio = false;
  int userCount = 0;
  std::unique_ptr<juce::TextEditor> voteEditor;
  bool voteIsBpm = false;
  bool voteOpenedConnected = false;
  double valueFlashMs = 0.0;
  juce::TextButton tapButton;
  std::vector<double> tapTimes;
  double lastTapMs = 0.0;
  int tapBpm = 0;
  juce::TextButton loopButtons[3];
  juce::Slider loopVolumeSliders[3];
  int loopStateCache[3] = {-1, -1, -1};
  juce::TextButton drumPlayButton;
  juce::ComboBox drumKitBox;
  juce::ComboBox drumStyleBox;
  juce::ComboBox drumPatternBox;
  juce::Label drumLevelLabel;
  juce::Slider drumLevelSlider;
  LarkspanJuceProcessor* processor = nullptr;

  // A line for the chat (type ServerNotice), e.g. when a full command ring
  // refused a vote. The editor wires it to the chat panel; unset: dropped.
  std::function<void(const ChatMessage& notice)> onNotice;

private:
  enum class VoteAction
  {
    Submit,
    Dismiss
  };

  void handleLoopClick(int track);
  void handleLoopVolume(int track);
  void handleTap();
  void handlePlay();
  void handleKit();
  void handleStyle();
  void handlePattern();
  void handleLevel();
  // A handler of the box `box` ran: acts once, clears the box's handlers and
  // posts the close of exactly that box.
  void finishVote(juce::TextEditor* box, VoteAction action);
  void submitVote(const juce::String& text);
  void postNotice(const juce::String& text);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BeatBar)
};
