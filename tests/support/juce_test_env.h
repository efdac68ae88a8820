// One JUCE initialiser for a whole test program, registered once however
// many fixtures include this header, and ended when the tests are over (a
// static would be destroyed after JUCE's own statics).
//
// A bare X server (Xvfb, no window manager) lacks atoms JUCE uses once it
// has looked them up "only if exists"; creating them first, on a connection
// held open so the server does not reset, lets windows open there.
//
// A window JUCE asks X about can be gone by then (on a display shared with
// other programs the focus moved to one of their windows a moment ago).
// JUCE sets an X error handler only for a standalone application; without
// one Xlib's default ends the program from inside the failing call, so
// the environment sets one that ignores the error, as JUCE's does.
//
// Programs that open windows run on a display of their own (own_display.h),
// the pointer parked on a screen of its own: no pointer event reaches the
// windows but the tests' own, and JUCE finds the pointer on no window.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include <juce_events/juce_events.h>

#include "own_display.h"

namespace sorvane_test
{

class WindowManagerAtoms
{
public:
  explicit WindowManagerAtoms(bool parkPointer)
  {
    // Never unmapped (JUCE shares this handle): X's own state stays
    // reachable at exit instead of reading as leaks once the library is gone.
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return;
    auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(library, "XOpenDisplay"));
    auto intern = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(library, "XInternAtom"));
    auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(library, "XSetErrorHandler"));
    if (setHandler != nullptr) previousHandler = setHandler(&ignoreError);
    if (open == nullptr || intern == nullptr || (display = open(nullptr)) == nullptr) return;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE", "_NET_WM_ALLOWED_ACTIONS",
          "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_NET_WM_PID", "_NET_WM_ICON", "_NET_WM_NAME",
          "UTF8_STRING", "_NET_ACTIVE_WINDOW", "_XEMBED", "_XEMBED_INFO"})
      intern(display, name, 0);
    if (parkPointer) parkPointerOffTheWindows();
  }
  ~WindowManagerAtoms()
  {
    if (display != nullptr)
      if (auto close = reinterpret_cast<int (*)(void*)>(dlsym(library, "XCloseDisplay"))) close(display);
    if (library != nullptr)
    {
      if (auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(library, "XSetErrorHandler")))
        setHandler(previousHandler);
      dlclose(library);
    }
  }
  WindowManagerAtoms(const WindowManagerAtoms&) = delete;
  WindowManagerAtoms& operator=(const WindowManagerAtoms&) = delete;
  bool hasDisplay() const { return display != nullptr; }

  // Tells JUCE's window `window` that its program is the active one, as a
  // display without a window manager does when the pointer enters it (the
  // focus follows the pointer): JUCE keeps menus, call-out boxes and
  // tooltips up only in the active program. The keyboard focus stays
  // where it is. JUCE sees it among its next messages.
  void sendFocusIn(unsigned long window)
  {
    auto send = reinterpret_cast<int (*)(void*, unsigned long, int, long, void*)>(dlsym(library, "XSendEvent"));
    auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(library, "XSync"));
    if (display == nullptr || window == 0 || send == nullptr || sync == nullptr) return;
    FocusEvent event{};
    event.focus = {kFocusIn, 0, 1, display, window, kNotifyNormal, kNotifyPointer};
    // No event mask: the event goes to the connection that made the window.
    send(display, window, 0, 0, &event);
    sync(display, 0);
  }

private:
  // Xlib's XFocusChangeEvent inside its XEvent (24 longs).
  union FocusEvent
  {
    struct
    {
      int type;
      unsigned long serial;
      int sendEvent;
      void* display;
      unsigned long window;
      int mode, detail;
    } focus;
    long pad[24];
  };
  static constexpr int kFocusIn = 9, kNotifyNormal = 0, kNotifyPointer = 5;

  void parkPointerOffTheWindows()
  {
    auto screens = reinterpret_cast<int (*)(void*)>(dlsym(library, "XScreenCount"));
    auto root = reinterpret_cast<unsigned long (*)(void*, int)>(dlsym(library, "XRootWindow"));
    auto warp = reinterpret_cast<int (*)(void*, unsigned long, unsigned long, int, int, unsigned, unsigned, int, int)>(
      dlsym(library, "XWarpPointer"));
    auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(library, "XSync"));
    if (screens == nullptr || root == nullptr || warp == nullptr || sync == nullptr) return;
    if (screens(display) <= OwnDisplay::kParkingScreen) return;
    warp(display, 0, root(display, OwnDisplay::kParkingScreen), 0, 0, 0, 0, 4, 4);
    sync(display, 0);
  }

  using ErrorHandler = int (*)(void* display, void* errorEvent);
  static int ignoreError(void*, void*) { return 0; }

  void* library = nullptr;
  void* display = nullptr;
  ErrorHandler previousHandler = nullptr;
};

class JuceTestEnvironment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    if (ownDisplayWanted()) ownDisplay = std::make_unique<OwnDisplay>();
    atoms = std::make_unique<WindowManagerAtoms>(ownDisplay != nullptr && ownDisplay->running());
    gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
  }
  void TearDown() override
  {
    gui.reset();
    atoms.reset();
  }
  bool hasDisplay() const { return atoms != nullptr && atoms->hasDisplay(); }
  // The program runs on a display of its own (asked for and started).
  bool ownsDisplay() const { return ownDisplay != nullptr && ownDisplay->running(); }
  void sendFocusIn(unsigned long window)
  {
    if (atoms != nullptr) atoms->sendFocusIn(window);
  }

private:
  std::unique_ptr<OwnDisplay> ownDisplay; // the server runs to the program's end
  std::unique_ptr<WindowManagerAtoms> atoms;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

inline JuceTestEnvironment* const kJuceTestEnvironment =
  static_cast<JuceTestEnvironment*>(::testing::AddGlobalTestEnvironment(new JuceTestEnvironment));

// Tests build processors and components only while the environment is up.
inline void EnsureJuce() { (void)kJuceTestEnvironment; }

} // namespace sorvane_test
