// One JUCE initialiser for a whole test program, registered once however
// many fixtures include this header, and ended when the tests are over (a
// static would be destroyed after JUCE's own statics).
//
// A bare X server (Xvfb, no window manager) lacks atoms JUCE uses once it
// has looked them up "only if exists"; creating them first, on a connection
// held open so the server does not reset, lets windows open there.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include <juce_events/juce_events.h>

namespace sorvane_test
{

class WindowManagerAtoms
{
public:
  WindowManagerAtoms()
  {
    // Never unmapped (JUCE shares this handle): X's own state stays
    // reachable at exit instead of reading as leaks once the library is gone.
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return;
    auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(library, "XOpenDisplay"));
    auto intern = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(library, "XInternAtom"));
    if (open == nullptr || intern == nullptr || (display = open(nullptr)) == nullptr) return;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE", "_NET_WM_ALLOWED_ACTIONS",
          "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_NET_WM_PID", "_NET_WM_ICON", "_NET_WM_NAME",
          "UTF8_STRING", "_NET_ACTIVE_WINDOW", "_XEMBED", "_XEMBED_INFO"})
      intern(display, name, 0);
  }
  ~WindowManagerAtoms()
  {
    if (display != nullptr)
      if (auto close = reinterpret_cast<int (*)(void*)>(dlsym(library, "XCloseDisplay"))) close(display);
    if (library != nullptr) dlclose(library);
  }
  WindowManagerAtoms(const WindowManagerAtoms&) = delete;
  WindowManagerAtoms& operator=(const WindowManagerAtoms&) = delete;
  bool hasDisplay() const { return display != nullptr; }

private:
  void* library = nullptr;
  void* display = nullptr;
};

class JuceTestEnvironment : public ::testing::Environment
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
  bool hasDisplay() const { return atoms != nullptr && atoms->hasDisplay(); }

private:
  std::unique_ptr<WindowManagerAtoms> atoms;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

inline JuceTestEnvironment* const kJuceTestEnvironment =
  static_cast<JuceTestEnvironment*>(::testing::AddGlobalTestEnvironment(new JuceTestEnvironment));

// Tests build processors and components only while the environment is up.
inline void EnsureJuce() { (void)kJuceTestEnvironment; }

} // namespace sorvane_test
