// Shared pieces of the mixer leaf tests: a real processor, a listener that
// counts the host's gestures and changes, stand-ins for the learn menu and
// its delayed calls, synthetic and real mouse input, and a repaint probe.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "mixer/channel_strip.h"
#include "support/gui_test_env.h"

#define SORVANE_REQUIRE_DISPLAY()                                                                                    \
  do                                                                                                                 \
  {                                                                                                                  \
    const char* display = std::getenv("DISPLAY");                                                                    \
    if (display == nullptr || *display == 0) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";          \
  } while (false)

namespace sorvane_test
{
inline juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

inline const juce::ModifierKeys kLeft{juce::ModifierKeys::leftButtonModifier};
inline const juce::ModifierKeys kRight{juce::ModifierKeys::rightButtonModifier};
inline const juce::ModifierKeys kCtrlLeft{juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier};

// The host's view of one parameter: gestures and value changes.
struct HostListener : juce::AudioProcessorListener
{
  HostListener(juce::AudioProcessor& p, juce::RangedAudioParameter& watched)
    : processor(p), index(watched.getParameterIndex())
  {
    processor.addListener(this);
  }
  ~HostListener() override { processor.removeListener(this); }

  void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float) override
  {
    if (i == index) ++changes;
  }
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
  void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int i) override
  {
    if (i == index) ++begins;
  }
  void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int i) override
  {
    if (i == index) ++ends;
  }

  juce::AudioProcessor& processor;
  const int index;
  std::atomic<int> begins{0}, ends{0}, changes{0};
};

inline juce::RangedAudioParameter& parameter(LarkspanJuceProcessor& p, const char* id)
{
  auto* param = p.parameters.getParameter(id);
  EXPECT_NE(param, nullptr) << id;
  return *param;
}

// A mouse event for calling a component's handlers directly.
inline juce::MouseEvent mouseAt(juce::Component& c, juce::Point<int> pos, juce::ModifierKeys mods, int clicks = 1)
{
  const auto now = juce::Time::getCurrentTime();
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), pos.toFloat(), mods,
                          juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now,
                          pos.toFloat(), now, clicks, false);
}

// Captures the learn menus the controls open and the delayed calls they
// schedule; tests choose items and fire calls themselves.
struct LearnSeams
{
  struct Menu
  {
    juce::PopupMenu menu;
    juce::Point<int> at;
    std::function<void(int)> onResult;
  };
  struct Delayed
  {
    int ms;
    std::function<void()> fn;
  };

  LearnSeams()
  {
    sorvane::setLearnMenuSeams(
      {[this](const juce::PopupMenu& m, juce::Point<int> at, std::function<void(int)> cb) {
         menus.push_back({m, at, std::move(cb)});
       },
       [this](int ms, std::function<void()> fn) { delayed.push_back({ms, std::move(fn)}); }});
  }
  ~LearnSeams() { sorvane::setLearnMenuSeams({}); }

  // Item ids and texts of a captured menu.
  static std::vector<std::pair<int, juce::String>> items(const juce::PopupMenu& menu)
  {
    std::vector<std::pair<int, juce::String>> out;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
      out.emplace_back(it.getItem().itemID, it.getItem().text);
    return out;
  }
  // Chooses item in the last menu opened.
  void choose(int item)
  {
    ASSERT_FALSE(menus.empty());
    auto cb = menus.back().onResult;
    cb(item);
  }
  // Runs (and forgets) the n-th pending call of this delay, counting from 0.
  bool fire(int ms, int n = 0)
  {
    for (size_t i = 0; i < delayed.size(); ++i)
      if (delayed[i].ms == ms && n-- == 0)
      {
        auto fn = std::move(delayed[i].fn);
        delayed.erase(delayed.begin() + long(i));
        fn();
        return true;
      }
    return false;
  }
  int pending(int ms) const
  {
    int n = 0;
    for (const auto& d : delayed)
      n += d.ms == ms ? 1 : 0;
    return n;
  }

  std::vector<Menu> menus;
  std::vector<Delayed> delayed;
};

// Counts repaint requests of one (visible) component without a display:
// JUCE tells a component's cached image about every repaint. The component
// owns the probe.
struct RepaintProbe : juce::CachedComponentImage
{
  static RepaintProbe& attach(juce::Component& c)
  {
    auto* probe = new RepaintProbe();
    c.setCachedComponentImage(probe);
    probe->repaints = 0; // setting it repaints once
    return *probe;
  }
  void paint(juce::Graphics&) override {}
  bool invalidateAll() override
  {
    ++repaints;
    return true;
  }
  bool invalidate(const juce::Rectangle<int>&) override
  {
    ++repaints;
    return true;
  }
  void releaseResources() override {}

  int repaints = 0;
};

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

// Colour distance per channel, for checks on anti-aliased drawing.
inline bool near(juce::Colour a, juce::Colour b, int tolerance = 6)
{
  auto d = [](juce::uint8 x, juce::uint8 y) { return std::abs(int(x) - int(y)); };
  return d(a.getRed(), b.getRed()) <= tolerance && d(a.getGreen(), b.getGreen()) <= tolerance
         && d(a.getBlue(), b.getBlue()) <= tolerance && d(a.getAlpha(), b.getAlpha()) <= tolerance;
}
inline juce::Colour over(juce::uint32 top, juce::uint32 bottom)
{
  return juce::Colour(bottom).overlaidWith(juce::Colour(top));
}

// A snapshot at a scale, written to <build>/screenshots/<name>.png.
inline bool writeScaledScreenshot(juce::Component& c, const juce::String& name, float scale)
{
  const juce::File file = screenshotFile(name);
  if (!file.getParentDirectory().createDirectory().wasOk()) return false;
  file.deleteFile();
  juce::FileOutputStream out(file);
  juce::PNGImageFormat png;
  return out.openedOk() && png.writeImageToStream(c.createComponentSnapshot(c.getLocalBounds(), true, scale), out);
}

} // namespace sorvane_test
