// Mouse input for window tests: synthetic events for calling handlers
// directly, and real input through a window's peer (needs a display).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane_test
{
inline const juce::ModifierKeys kLeft{juce::ModifierKeys::leftButtonModifier};
inline const juce::ModifierKeys kRight{juce::ModifierKeys::rightButtonModifier};
inline const juce::ModifierKeys kCtrlLeft{juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier};

// A mouse event for calling a component's handlers directly.
inline juce::MouseEvent mouseAt(juce::Component& c, juce::Point<int> pos, juce::ModifierKeys mods, int clicks = 1)
{
  const auto now = juce::Time::getCurrentTime();
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), pos.toFloat(), mods,
                          juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now,
                          pos.toFloat(), now, clicks, false);
}

// A window that counts the wheel events its children pass on.
struct WheelParent : juce::Component
{
  void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }
  int wheels = 0;
};

// Real mouse input through the component's window (needs a display).
struct RealMouse
{
  explicit RealMouse(juce::Component& window) : window(window) {}

  void send(juce::Component& target, juce::Point<int> local, juce::ModifierKeys mods)
  {
    auto* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);
    const auto global = target.localPointToGlobal(local.toFloat());
    time += 10;
    // The window system's view of the keys held (Ctrl), as a real peer keeps it.
    juce::ModifierKeys::currentModifiers = mods;
    peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, peer->globalToLocal(global), mods,
                           juce::MouseInputSource::defaultPressure, 0.0f, time);
  }
  void press(juce::Component& target, juce::Point<int> at, juce::ModifierKeys mods) { send(target, at, mods); }
  void release(juce::Component& target, juce::Point<int> at) { send(target, at, juce::ModifierKeys()); }
  void click(juce::Component& target, juce::Point<int> at, juce::ModifierKeys mods)
  {
    send(target, at, juce::ModifierKeys()); // move there first
    press(target, at, mods);
    release(target, at);
    time += 1000; // the next click is not a double-click
  }
  void clickCentre(juce::Component& target, juce::ModifierKeys mods)
  {
    click(target, target.getLocalBounds().getCentre(), mods);
  }
  void wheel(juce::Component& target, juce::Point<int> at, float deltaY)
  {
    auto* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);
    juce::MouseWheelDetails w{};
    w.deltaY = deltaY;
    time += 10;
    peer->handleMouseWheel(juce::MouseInputSource::InputSourceType::mouse,
                           peer->globalToLocal(target.localPointToGlobal(at.toFloat())), time, w);
  }

  juce::Component& window;
  juce::int64 time = juce::Time::currentTimeMillis();
};

} // namespace sorvane_test
