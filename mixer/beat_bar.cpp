#include "mixer/beat_bar.h"

#include "plugin/processor.h"

BeatBar::BeatBar()
{
  setOpaque(true);
  for (auto& s : loopVolumeSliders) s.setRange(0.0, 1.5);
  drumLevelSlider.setRange(0.0, 1.5);
  drumLevelSlider.setValue(0.78, juce::dontSendNotification);
}

BeatBar::~BeatBar() { voteEditor.reset(); }

void BeatBar::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff0b0e16)); }

void BeatBar::resized() {}

void BeatBar::updateDrumPlayButtonStyle(bool playing)
{
  drumPlayButton.setToggleState(playing, juce::dontSendNotification);
  drumPlayButton.repaint();
}

void BeatBar::populateDrumPatterns(int, int selectIndex)
{
  drumPatternBox.setSelectedId(juce::jmax(0, selectIndex) + 1, juce::dontSendNotification);
}

void BeatBar::syncLoopButtonVisuals()
{
  if (processor == nullptr) return;
  for (int k = 0; k < 3; ++k)
    loopStateCache[k] = processor->loopStation.slotState[k].load(std::memory_order_relaxed);
}
