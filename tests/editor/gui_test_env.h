// Shared set-up of the window tests: one JUCE GUI initialiser for the whole
// executable, components built against a real processor, deferred calls
// pumped by hand, pixel reads and PNG snapshots of components.
//
// Timers are never left to run: a test calls a component's timer callback
// itself. Tests that need a window run under xvfb-run (scripts/test).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/look_and_feel.h"
#include "plugin/processor.h"

namespace juce
{
inline void PrintTo(const Rectangle<int>& r, std::ostream* os) { *os << r.toString(); }

// JUCE's own message pump step (Linux): dispatches one pending message and
// returns false when none waits.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace sorvane_test
{

// A bare X server (Xvfb, no window manager) lacks the window-manager atoms
// JUCE looks up with "only if exists" and then uses anyway (X error, exit).
// Creating them first, on a connection held open so the server does not
// reset, lets windows open there.
class WindowManagerAtoms
{
public:
  WindowManagerAtoms()
  {
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    auto open = reinterpret_cast<void* (*) (const char*)>(dlsym(library, "XOpenDisplay"));
    auto intern = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(library, "XInternAtom"));
    if (open == nullptr || intern == nullptr || (display = open(nullptr)) == nullptr) return;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE", "_NET_WM_ALLOWED_ACTIONS",
          "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_NET_WM_PID", "_NET_WM_ICON", "_NET_WM_NAME",
          "UTF8_STRING", "_NET_ACTIVE_WINDOW"})
      intern(display, name, 0);
  }
  ~WindowManagerAtoms()
  {
    if (display != nullptr)
      if (auto close = reinterpret_cast<int (*)(void*)>(dlsym(library, "XCloseDisplay"))) close(display);
    if (library != nullptr) dlclose(library);
  }

private:
  void* library = nullptr;
  void* display = nullptr;
};

class JuceGuiEnvironment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    atoms = std::make_unique<WindowManagerAtoms>();
    gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
  }
  void TearDown() override
  {
    gui.reset();
    atoms.reset();
  }

private:
  std::unique_ptr<WindowManagerAtoms> atoms;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

inline ::testing::Environment* const kJuceGuiEnvironment =
  ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment);

// Runs every deferred call and pending message (callAsync, async updates).
inline void pumpMessages()
{
  for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
  {
  }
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
    pumpMessages();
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
