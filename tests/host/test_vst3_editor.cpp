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

#include "tests/support/juce_test_env.h"

namespace juce
{
// JUCE's own message pump step (Linux): false when no message waits.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{


void pumpMessages()
{
  for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
  {
  }
}

const juce::String kBundle = SORVANE_VST3_BUNDLE;

// The view's windows open on a display of the program's own.
[[maybe_unused]] const bool kOwnDisplayRequested = sorvane_test::requestOwnDisplay();

} // namespace

TEST(HostedEditor, OpenLayOutAtEachScaleAndCloseRepeatedly)
{
  if (!sorvane_test::kJuceTestEnvironment->hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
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
