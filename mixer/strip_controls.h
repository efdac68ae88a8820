#pragma once

// The strip's buttons and pan slider. JUCE's buttons click and its sliders
// drag on any mouse button; a pop-up click (right button, Ctrl+primary) is
// for menus only, so these ignore such a press from its down to its up
// (mouse listeners, such as the strip's learn menu, still see it).
// Message thread.

#include <type_traits>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/popup_click.h"

namespace sorvane
{

template <class Control>
class PopupSafe : public Control
{
public:
  using Control::Control;

  void mouseDown(const juce::MouseEvent& e) override
  {
    popupPress = isPopupClick(e.mods);
    if (!popupPress) Control::mouseDown(e);
  }
  void mouseDrag(const juce::MouseEvent& e) override
  {
    if (!popupPress) Control::mouseDrag(e);
  }
  void mouseUp(const juce::MouseEvent& e) override
  {
    if (!popupPress)
    {
      Control::mouseUp(e);
      return;
    }
    popupPress = false;
    // Taking the keyboard focus on the press may have drawn a button down.
    if constexpr (std::is_base_of_v<juce::Button, Control>)
      this->setState(this->isMouseOver() ? juce::Button::buttonOver : juce::Button::buttonNormal);
  }
  void mouseDoubleClick(const juce::MouseEvent& e) override
  {
    if (!isPopupClick(e.mods)) Control::mouseDoubleClick(e);
  }

private:
  bool popupPress = false;
};

using StripButton = PopupSafe<juce::TextButton>;

// Also passes the mouse wheel on to its parent (the mixer scrolls; the
// value never moves).
class StripSlider : public PopupSafe<juce::Slider>
{
public:
  StripSlider() { setScrollWheelEnabled(false); }
};

} // namespace sorvane
