#pragma once

// The two self-drawn leaves of every mixer strip:
//   VbFader  the vertical gain fader: a linear gain 0..2 (unity 1.0, +6 dB at
//            the top) on a power-law travel, the gain in dB on its thumb, a
//            double-click back to its default and, once its strip has given
//            it a MIDI learn context, a learn menu on a pop-up click;
//   VuMeter  the stereo level meter: two segmented bars drawn from levels
//            that its owner writes.
// Both live inside a ChannelStrip and run on the message thread only.

#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "control/midi_learn_api.h"
#include "mixer/midi_learn_menu.h"

namespace sorvane
{
// A fader's parameter binding: a juce::ParameterAttachment that knows
// whether it holds the host's change gesture open, so every begin gets
// exactly one end, also when the binding goes away mid-drag.
class GestureAttachment : public juce::ParameterAttachment
{
public:
  using juce::ParameterAttachment::ParameterAttachment;
  ~GestureAttachment() override { endGestureIfOpen(); }

  // Begins the host's gesture unless one is open.
  void beginGestureOnce()
  {
    if (gestureOpen) return;
    gestureOpen = true;
    beginGesture();
  }
  void endGestureIfOpen()
  {
    if (!gestureOpen) return;
    gestureOpen = false;
    endGesture();
  }
  bool isGestureOpen() const { return gestureOpen; }

private:
  bool gestureOpen = false;
};
} // namespace sorvane

class VbFader : public juce::Component, public juce::Timer
{
public:
  VbFader();
  // Cancels a learn started from this fader's menu, then ends an open
  // gesture and releases the attachment before anything else.
  ~VbFader() override;

  // ---- gain law (pure) ----
  // Travel position p = (g / 2)^0.4: 0 at the bottom, 1 at the top.
  static float positionForGain(float gain);
  // g = 2 * p^2.5 for p in 0..1; 0 below, 2 above.
  static float gainForPosition(float position);
  // Thumb centre y(g) = 12 + (H - 24) * (1 - p(g)) for a fader of height H.
  static float thumbCentreY(float gain, int height);
  // The thumb's text: "-inf" below 0.001, else the dB value with one
  // decimal, capped at +6.0, with "+" from 0 dB up.
  static juce::String gainText(float gain);
  // Any gain made safe to store or send: within 0..2, NaN gives 0.
  static float sanitizeGain(float gain);

  // Binds the fader to parameter (null detaches). Replaces and destroys a
  // previous binding (closing its gesture and ending a drag in progress),
  // then shows the parameter's current value at once. Parameter changes move
  // the fader without firing onValueChange; a change made on another thread
  // arrives on the message thread.
  void attachToParameter(juce::RangedAudioParameter* parameter);

  // Sets gain g as a double-click does: through the attachment (part of a
  // running drag's gesture, else one complete gesture), stores it in value,
  // fires onValueChange and repaints. g is sanitised first.
  void setGainFromUser(float gain);

  // The learn context, given by ChannelStrip::setMidiLearnContext. A change
  // of context (or a null one) cancels a learn started from this fader's
  // menu and clears its badge. The timer is the strip's business.
  void setMidiLearnContext(MidiMappingApi* mapper, MidiLearnApi* learnManager, const juce::String& paramId);
  // mapper and learnManager set and paramId not empty.
  bool hasLearnContext() const;
  // A pop-up click opens the learn menu (a context and something to offer:
  // the id can be learned or is mapped). Otherwise the click is the
  // window's: the editor opens its own context menu for it.
  bool hasLearnMenu() const;
  // A learn waits for this fader: its own, or one armed elsewhere for
  // paramId (reads the manager's state).
  bool isWaitingForMidi() const;

  void mouseDown(const juce::MouseEvent&) override;
  void mouseDrag(const juce::MouseEvent&) override;
  void mouseUp(const juce::MouseEvent&) override;
  void mouseDoubleClick(const juce::MouseEvent&) override;
  void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
  void paint(juce::Graphics&) override;
  // The pulse: 30 Hz while a learn waits for this fader, 4 Hz otherwise;
  // an idle tick repaints nothing.
  void timerCallback() override;

  // Fired after every drag step, double-click and setGainFromUser; never
  // for a change that arrives from the parameter. Message thread.
  std::function<void(float)> onValueChange;
  // The gain shown, always within 0..2.
  float value = 1.0f;
  // What a double-click sets.
  float defaultValue = 1.0f;
  // A press other than a pop-up click is in progress. Read-only outside.
  bool dragging = false;
  // The parameter binding, null when unbound. Release it through
  // attachToParameter(nullptr); resetting it directly still closes its
  // gesture.
  std::unique_ptr<sorvane::GestureAttachment> attachment;
  // The learn context (not owned; read-only outside: setMidiLearnContext).
  MidiMappingApi* mapper = nullptr;
  MidiLearnApi* learnManager = nullptr;
  juce::String paramId;
  // A learn started from this fader's menu is pending. Read-only outside.
  bool learning = false;
  // The badge of the learn that just completed; -1: no badge.
  int learnedNumber = -1;
  int learnedChannel = -1;
  MidiMsgType learnedType = MidiMsgType::CC;

private:
  void showLearnMenu(juce::Point<int> screenPosition);
  void handleMenuResult(int result);
  void startOwnLearn();
  void handleLearned(int serial, int number, int channel, MidiMsgType type);
  void handleTimeOut(int serial);
  void dropOwnLearn();
  void dragTo(int y);
  void sendGain(float gain);

  sorvane::PendingLearn pendingLearn;
  // Advanced with every badge shown, so an earlier badge's clear leaves a
  // later badge alone.
  int badgeSerial = 0;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VbFader)
};

class VuMeter : public juce::Component
{
public:
  VuMeter(); // opaque: paints its whole area
  ~VuMeter() override;

  void paint(juce::Graphics&) override;
  // One bar: floor(height / 9) segments of 7 px on a 9 px pitch from the
  // bottom edge up, lit up to level.
  void paintBar(juce::Graphics&, juce::Rectangle<int> area, float level);
  // Colour of segment i (1 = bottom) of n at level.
  static juce::Colour segmentColour(int i, int n, float level);
  // Segments a bar lights at level at the meter's current size: a new
  // level that lights the same number needs no repaint.
  int litSegments(float level) const;

  // Written by the owner (the mixer area's meter timer) on the message
  // thread; the meter never changes them. Instantaneous and drawn levels,
  // 0..1.
  float targetLeft = 0.0f;
  float targetRight = 0.0f;
  float levelLeft = 0.0f;
  float levelRight = 0.0f;

private:
  // The bars drawn once per size and scale, all lit and all unlit, so a
  // repaint copies two pieces per bar instead of filling every segment
  // (the meters repaint 30 times a second). Used where the device scale
  // is whole, so the copies land on whole pixels.
  struct BarImages
  {
    juce::Image lit, unlit;
    int width = 0, height = 0, scale = 0;
  };
  const BarImages* barImages(juce::Graphics& g, juce::Rectangle<int> area);
  static void paintSegments(juce::Graphics& g, juce::Rectangle<int> area, float level);
  BarImages cache;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VuMeter)
};
