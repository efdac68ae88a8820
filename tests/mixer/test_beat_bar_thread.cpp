// The beat bar against a running audio path: while the host's audio thread
// runs the processor's blocks (loop station and drum machine on the offline
// clock), the message thread clicks every control, types tempos into the
// entry box and paints. Run under the thread sanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "beat_bar_rig.h"

using namespace sorvane_test;

TEST(BeatBarThread, ControlsTypingAndPaintingBesideTheAudioPath)
{
  BeatBarRig rig;
  auto& p = *rig.processor;
  auto& bar = *rig.bar;
  rig.prepareShortOffline(256);

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    while (!stop.load())
    {
      for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < 256; ++n) buffer.setSample(ch, n, 0.05f * (float)((n % 32) - 16) / 16.0f);
      p.processBlock(buffer, midi);
      blocks.fetch_add(1);
    }
  });

  int seenStates = 0;
  for (int i = 0; i < 60; ++i)
  {
    bar.loopButtons[i % 3].triggerClick();
    if (i % 7 == 0) bar.drumPlayButton.triggerClick();
    pumpMessages();
    bar.drumKitBox.setSelectedId(1 + i % 3, juce::sendNotificationSync);
    bar.drumStyleBox.setSelectedId(1 + i % 12, juce::sendNotificationSync);
    bar.drumPatternBox.setSelectedId(1 + i % 4, juce::sendNotificationSync);
    bar.drumLevelSlider.setValue(0.1 * (i % 13), juce::sendNotificationSync);
    bar.loopVolumeSliders[i % 3].setValue(0.1 * (i % 15), juce::sendNotificationSync);

    // An offline tempo typed into the box, which the offline clock reads.
    bar.createVoteEditor(i % 2 == 0);
    bar.voteEditor->setText(i % 2 == 0 ? juce::String(200 + i) : juce::String(2 + i % 8), false);
    bar.voteEditor->onReturnKey();
    pumpMessages();

    bar.syncLoopButtonVisuals();
    for (int k = 0; k < 3; ++k) seenStates |= 1 << p.loopStation.slotState[k].load();
    const juce::Image image = bar.createComponentSnapshot(bar.getLocalBounds(), true, i % 2 == 0 ? 1.0f : 2.0f);
    EXPECT_EQ(image.getWidth(), i % 2 == 0 ? 1120 : 2240);
  }
  stop = true;
  audio.join();
  p.releaseResources();

  EXPECT_GT(blocks.load(), 0);
  EXPECT_EQ(bar.voteEditor, nullptr);
  EXPECT_NE(seenStates & ~1, 0) << "the loop tracks left the empty state";
}
