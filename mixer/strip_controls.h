#pragma once

// The strip's buttons and pan slider. JUCE's buttons click and its sliders
// drag on any mouse button; a pop-up click (right button, Ctrl+primary) is
// for menus only, so these ignore such a press from its down to its up
// (mouse listeners, such as the strip's learn menu, still see it).
// Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{

class StripButton : public juce::TextButton
{
public:
  using juce::TextButton::TextButton;

  void mouseDown(const juce::MouseEvent&) override;
  void mouseDrag(const juce::MouseEvent&) override;
  void mouseUp(const juce::MouseEvent&) override;
  void mouseDoubleClick(const juce::MouseEvent&) override;

private:
  bool popupPress = false;
};

// Also passes the mouse wheel on to its parent (the mixer scrolls; the
// value never moves).
class StripSlider : public juce::Slider
{
public:
  StripSlider();

  void mouseDown(const juce::MouseEvent&) override;
  void mouseDrag(const juce::MouseEvent&) override;
  void mouseUp(const juce::MouseEvent&) override;
  void mouseDoubleClick(const juce::MouseEvent&) override;

private:
  bool popupPress = false;
};

} // namespace sorvane
