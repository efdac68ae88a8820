// Shared set-up of the window tests: one JUCE GUI initialiser for the whole
// executable, components built against a real processor, deferred calls
// pumped by hand, pixel reads and PNG snapshots of components.
//
// Timers are never left to run: a test calls a component's timer callback
// itself. Tests that need a window run under xvfb-run (scripts/test).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/look_and_feel.h"
#include "plugin/processor.h"
#include "support/juce_test_env.h"

namespace juce
{
inline void PrintTo(const Rectangle<int>& r, std::ostream* os) { *os << r.toString(); }

// JUCE's own message pump step (Linux): dispatches one pending message and
// returns false when none waits.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace sorvane_test
{

// Window tests run on a display of their own (support/own_display.h).
[[maybe_unused]] static const bool kOwnDisplayRequested = requestOwnDisplay();

// Runs every deferred call and pending message (callAsync, async updates).
inline void pumpMessages()
{
  for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
  {
  }
}

// Makes the window of `c` (on the desktop) the active program's, as the
// pointer entering it would, and delivers that: menus and call-out boxes
// it opens stay up while the test pumps messages (JUCE closes them at its
// next timer tick in a program that is not active).
inline void makeActive(juce::Component& c)
{
  auto* peer = c.getPeer();
  if (peer == nullptr) return;
  kJuceTestEnvironment->sendFocusIn((unsigned long)(juce::pointer_sized_uint)peer->getNativeHandle());
  const auto until = juce::Time::getMillisecondCounter() + 10000;
  for (pumpMessages(); !juce::Process::isForegroundProcess() && juce::Time::getMillisecondCounter() < until;
       pumpMessages())
    juce::Thread::sleep(1);
}

// A component under test with the window's look and feel, optionally put
// on the desktop (needed for keyboard focus and real mouse delivery).
template <class C>
struct Hosted
{
  LarkspanLookAndFeel lookAndFeel;
  std::unique_ptr<C> component;

  template <class... Args>
  explicit Hosted(Args&&... args) : component(std::make_unique<C>(std::forward<Args>(args)...))
  {
    component->setLookAndFeel(&lookAndFeel);
  }
  ~Hosted()
  {
    if (component->isOnDesktop()) component->removeFromDesktop();
    component->setLookAndFeel(nullptr);
    component.reset();
  }
  void showOnDesktop()
  {
    component->addToDesktop(0);
    component->setVisible(true);
    makeActive(*component);
  }
  C* operator->() const { return component.get(); }
  C& operator*() const { return *component; }
};

inline juce::Image snapshot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

inline juce::uint32 argbAt(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getARGB(); }

// <build>/screenshots/<name>.png
inline juce::File screenshotFile(const juce::String& name)
{
#ifdef SORVANE_BUILD_DIR
  const juce::File root(SORVANE_BUILD_DIR);
#else
  const juce::File root = juce::File::getSpecialLocation(juce::File::tempDirectory);
#endif
  return root.getChildFile("screenshots").getChildFile(name + ".png");
}

inline bool writeScreenshot(juce::Component& c, const juce::String& name)
{
  const juce::File file = screenshotFile(name);
  if (!file.getParentDirectory().createDirectory().wasOk()) return false;
  file.deleteFile();
  juce::FileOutputStream out(file);
  juce::PNGImageFormat png;
  return out.openedOk() && png.writeImageToStream(snapshot(c), out);
}

} // namespace sorvane_test
