/*
 * Passes values both ways between a JUCE slider and a parameter, using one flag to stop a
 * parameter change from returning as a gesture.
 */
#include "mixer/slider_gesture_attachment.h"

namespace sorvane
{

SliderGestureAttachment::SliderGestureAttachment(juce::RangedAudioParameter& parameter, juce::Slider& s)
  : slider(s), attachment(
                 parameter,
                 [this](float value) {
                   // setValue notifies before it returns, so sliderValueChanged runs while this
                   // flag is set and stops there.
                   const juce::ScopedValueSetter<bool> guard(ignoreCallbacks, true);
                   slider.setValue(value, juce::sendNotificationSync);
                 },
                 nullptr)
{
  attachment.sendInitialUpdate();
  slider.addListener(this);
}

SliderGestureAttachment::~SliderGestureAttachment()
{
  // Detached first, so no slider callback can open a gesture after the closing below.
  slider.removeListener(this);
  attachment.endGestureIfOpen();
}

void SliderGestureAttachment::sliderValueChanged(juce::Slider*)
{
  if (ignoreCallbacks) return;
  const float value = float(slider.getValue());
  if (attachment.isGestureOpen())
    attachment.setValueAsPartOfGesture(value);
  else
    attachment.setValueAsCompleteGesture(value);
}

void SliderGestureAttachment::sliderDragStarted(juce::Slider*) { attachment.beginGestureOnce(); }

void SliderGestureAttachment::sliderDragEnded(juce::Slider*) { attachment.endGestureIfOpen(); }

} // namespace sorvane
