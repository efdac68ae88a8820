// The window tests' shared set-up (tests/editor/gui_test_env.h) when it is
// part of the tree; until then the few pieces these tests use: one GUI
// initialiser per executable, a message pump, pixel reads and PNG snapshots.
#pragma once

#if __has_include("editor/gui_test_env.h")
#include "editor/gui_test_env.h"
#else

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace sorvane_test
{
// Xvfb without a window manager lacks atoms JUCE then uses anyway; creating
// them on a connection held open lets desktop windows open there.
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

inline void pumpMessages()
{
  for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
  {
  }
}

inline juce::Image snapshot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

inline juce::uint32 argbAt(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getARGB(); }

// <build>/screenshots/<name>.png (test executables live in <build>/tests).
inline juce::File screenshotFile(const juce::String& name)
{
#ifdef SORVANE_BUILD_DIR
  const juce::File root(SORVANE_BUILD_DIR);
#else
  const juce::File root =
    juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory().getParentDirectory();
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

#endif
