// The plug-in's window as a DAW opens it: the built VST3 bundle loaded
// through JUCE's VST3 hosting, its view created, laid out at each display
// scale and destroyed, again and again. The view is not embedded into a
// host window (a bare X server without a window manager refuses the
// cross-client embedding); it needs a display all the same (xvfb-run).

#include <dlfcn.h>

#include <memory>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace juce
{
// JUCE's own message pump step (Linux): false when no message waits.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{

// A bare X server (Xvfb, no window manager) lacks atoms JUCE uses once it
// has looked them up "only if exists"; creating them first, on a
// connection held open, lets windows open there.
class WindowManagerAtoms
{
public:
  WindowManagerAtoms()
  {
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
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
  bool hasDisplay() const { return display != nullptr; }

private:
  void* library = nullptr;
  void* display = nullptr;
};

class JuceEnvironment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    atoms = std::make_unique<WindowManagerAtoms>();
    juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
  }
  void TearDown() override
  {
    juce_.reset();
    atoms.reset();
  }
  bool hasDisplay() const { return atoms != nullptr && atoms->hasDisplay(); }

private:
  std::unique_ptr<WindowManagerAtoms> atoms;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

JuceEnvironment* const kJuceEnvironment =
  static_cast<JuceEnvironment*>(::testing::AddGlobalTestEnvironment(new JuceEnvironment));

void pumpMessages()
{
  for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
  {
  }
}

const juce::String kBundle = SORVANE_VST3_BUNDLE;

} // namespace

TEST(HostedEditor, OpenLayOutAtEachScaleAndCloseRepeatedly)
{
  if (!kJuceEnvironment->hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  ASSERT_TRUE(juce::File(kBundle).isDirectory()) << kBundle;
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> types;
  format.findAllTypesForFile(types, kBundle);
  ASSERT_EQ(types.size(), 1);

  for (int cycle = 0; cycle < 8; ++cycle)
  {
    SCOPED_TRACE(cycle);
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
    ASSERT_NE(instance, nullptr) << error;
    instance->prepareToPlay(48000.0, 512);
    ASSERT_TRUE(instance->hasEditor());

    // Twice per instance: a window opened again on the same processor.
    for (int open = 0; open < 2; ++open)
    {
      std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditor());
      ASSERT_NE(editor, nullptr);
      pumpMessages();
      // The window's own size (its 1120 x 796 layout at the user's 100 %).
      EXPECT_EQ(editor->getWidth(), 1120);
      EXPECT_EQ(editor->getHeight(), 796);
      for (float scale : {1.0f, 1.25f, 1.5f, 2.0f, 1.0f})
      {
        SCOPED_TRACE(scale);
        editor->setScaleFactor(scale);
        pumpMessages();
        EXPECT_GT(editor->getWidth(), 0);
        EXPECT_GT(editor->getHeight(), 0);
      }
      editor.reset();
      pumpMessages();
    }
    instance->releaseResources();
    instance.reset();
    pumpMessages();
  }
}
