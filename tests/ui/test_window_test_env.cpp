// The display the window tests run on, as many test programs at once need
// it: a display of the program's own, the pointer on none of its windows,
// an X error about a window already gone survived, and a shown window's
// program active, so that its menus stay up through their timer ticks.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/chrome_fixture.h"
#include "support/gui_test_env.h"

using namespace sorvane_test;

namespace
{
// Counts the mouse events that reach it.
struct MouseCounter : juce::Component
{
  void mouseEnter(const juce::MouseEvent&) override { ++events; }
  void mouseMove(const juce::MouseEvent&) override { ++events; }
  void mouseExit(const juce::MouseEvent&) override { ++events; }
  int events = 0;
};

// Pumps messages for `ms` milliseconds, timers firing meanwhile.
void pumpFor(int ms)
{
  const auto until = juce::Time::getMillisecondCounter() + (juce::uint32)ms;
  while (juce::Time::getMillisecondCounter() < until)
  {
    pumpMessages();
    juce::Thread::sleep(5);
  }
}
} // namespace

TEST(WindowTestDisplay, OwnDisplayWithThePointerOnNoWindow)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  EXPECT_TRUE(kJuceTestEnvironment->ownsDisplay()) << "Xvfb did not start; windows share the given display";

  // A window over the whole screen: the pointer is nowhere on it, and no
  // pointer event reaches it but the test's own.
  Hosted<MouseCounter> cover;
  cover->setBounds(juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea);
  cover.showOnDesktop();
  pumpFor(100);
  EXPECT_FALSE(cover->getScreenBounds().contains(juce::Desktop::getMousePosition()));
  EXPECT_FALSE(cover->isMouseOver(true));
  EXPECT_EQ(cover->events, 0);
}

TEST(WindowTestDisplay, AnXErrorAboutAWindowAlreadyGoneIsSurvived)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  // What JUCE meets when the window it asks about has just been destroyed:
  // a request naming a window that does not exist, on a connection of the
  // program's (Xlib's default handler would end the program here).
  void* x = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(x, nullptr);
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x, "XOpenDisplay"));
  auto close = reinterpret_cast<int (*)(void*)>(dlsym(x, "XCloseDisplay"));
  auto unmap = reinterpret_cast<int (*)(void*, unsigned long)>(dlsym(x, "XUnmapWindow"));
  auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(x, "XSync"));
  ASSERT_TRUE(open != nullptr && close != nullptr && unmap != nullptr && sync != nullptr);
  void* display = open(nullptr);
  ASSERT_NE(display, nullptr);
  unmap(display, 0x7ffffffful);
  sync(display, 0);
  close(display);
  dlclose(x);
  SUCCEED() << "the program lives on";
}

TEST(WindowTestDisplay, AShownWindowsMenusOutlastTheirTimerTicks)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  Hosted<juce::TextButton> window;
  window->setSize(200, 40);
  window.showOnDesktop();
  EXPECT_TRUE(juce::Process::isForegroundProcess());
  EXPECT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr) << "the keyboard focus stays where it was";

  juce::PopupMenu menu;
  menu.addItem(1, "one");
  int result = -1;
  menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(window.component.get()),
                     [&result](int r) { result = r; });
  pumpFor(300); // the menu checks the pointer and the focus at 20 Hz
  EXPECT_EQ(result, -1) << "the menu closed by itself";
  EXPECT_TRUE(juce::PopupMenu::dismissAllActiveMenus());
  pumpMessages();
  EXPECT_EQ(result, 0);
}
