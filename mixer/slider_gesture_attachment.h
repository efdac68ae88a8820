#pragma once

// A slider bound to a parameter whose host gestures always pair: a drag
// opens one gesture and its end (or the binding's destruction, or an
// explicit end) closes it exactly once; a change outside a drag (wheel,
// keys, double-click) is a complete gesture of its own. The slider keeps
// its own range, which must match the parameter's. Parameter changes move
// the slider with notification, so its onValueChange hook sees them.
// Message thread.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/vb_fader.h"

namespace sorvane
{

class SliderGestureAttachment : private juce::Slider::Listener
{
public:
  // Shows the parameter's current value on the slider at once.
  SliderGestureAttachment(juce::RangedAudioParameter& parameter, juce::Slider& slider);
  // Closes an open gesture, then lets go of the slider.
  ~SliderGestureAttachment() override;

  bool isGestureOpen() const { return attachment.isGestureOpen(); }
  // Closes an open gesture now; the rest of a drag goes on as complete
  // gestures.
  void endGesture() { attachment.endGestureIfOpen(); }

private:
  void sliderValueChanged(juce::Slider*) override;
  void sliderDragStarted(juce::Slider*) override;
  void sliderDragEnded(juce::Slider*) override;

  juce::Slider& slider;
  GestureAttachment attachment;
  bool ignoreCallbacks = false;

  JUCE_DECLARE_NON_COPYABLE(SliderGestureAttachment)
};

} // namespace sorvane
