#include "mixer/beat_bar.h"

#include "plugin/processor.h"

BeatBar::BeatBar()
{
  setOpaque(true);
  for (auto& s : loopVolumeSliders) s.setRange(0.0, 1.5);
  drumLevelSlider.setRange(0.0, 1.5);
  drumLevelSlider.setValue(0.78, juce::dontSendNotification);
  drumKitBox.addItem(juce::String::fromUTF8("VELT 温暖真鼓"), 1);
  drumKitBox.addItem(juce::String::fromUTF8("GMRock 摇滚真鼓"), 2);
  drumKitBox.addItem(juce::String::fromUTF8("TR-909 电子鼓"), 3);
  drumKitBox.setSelectedId(1, juce::dontSendNotification);
  updateDrumPlayButtonStyle(false);
}

BeatBar::~BeatBar() { voteEditor.reset(); }

void BeatBar::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff0b0e16)); }

void BeatBar::resized() {}

void BeatBar::updateDrumPlayButtonStyle(bool playing)
{
  drumPlayButton.setButtonText(juce::String::fromUTF8(playing ? "暂停鼓机" : "播放鼓机"));
  drumPlayButton.setColour(juce::TextButton::buttonColourId, juce::Colour(playing ? 0xfff59e0b : 0x2e10b981));
  drumPlayButton.setColour(juce::TextButton::textColourOffId, juce::Colour(playing ? 0xff0b0d12 : 0xff6ee7b7));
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
