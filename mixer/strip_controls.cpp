/*
 * Keeps menu clicks away from the base JUCE button and slider. The down decides once and stores
 * the answer in popupPress; the drag and the up read that flag, so releasing Ctrl in mid-press
 * cannot let half a press through. The up clears the flag, and a double-click tests its own
 * modifiers.
 */
#include "mixer/strip_controls.h"

#include "ui/popup_click.h"

namespace sorvane
{

void StripButton::mouseDown(const juce::MouseEvent& e)
{
  popupPress = isPopupClick(e.mods);
  if (!popupPress) juce::TextButton::mouseDown(e);
}

void StripButton::mouseDrag(const juce::MouseEvent& e)
{
  if (!popupPress) juce::TextButton::mouseDrag(e);
}

void StripButton::mouseUp(const juce::MouseEvent& e)
{
  if (!popupPress)
  {
    // The base class saw this press go down, so it must see the up too.
    juce::TextButton::mouseUp(e);
    return;
  }
  popupPress = false;
  // Taking the keyboard focus on the press may have drawn the button down.
  setState(isMouseOver() ? buttonOver : buttonNormal);
}

void StripButton::mouseDoubleClick(const juce::MouseEvent& e)
{
  if (!isPopupClick(e.mods)) juce::TextButton::mouseDoubleClick(e);
}

StripSlider::StripSlider() { setScrollWheelEnabled(false); }

void StripSlider::mouseDown(const juce::MouseEvent& e)
{
  popupPress = isPopupClick(e.mods);
  if (!popupPress) juce::Slider::mouseDown(e);
}

void StripSlider::mouseDrag(const juce::MouseEvent& e)
{
  if (!popupPress) juce::Slider::mouseDrag(e);
}

void StripSlider::mouseUp(const juce::MouseEvent& e)
{
  if (!popupPress)
    juce::Slider::mouseUp(e);
  else
    popupPress = false;
}

void StripSlider::mouseDoubleClick(const juce::MouseEvent& e)
{
  if (!isPopupClick(e.mods)) juce::Slider::mouseDoubleClick(e);
}

} // namespace sorvane
