#pragma once

// The bottom bar of the window. Until the mixer view is built it stands as
// an empty component carrying the fields the editor's timer writes and the
// controls the editor restores when it opens.

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

class LarkspanJuceProcessor;

class BeatBar : public juce::Component
{
public:
  BeatBar();
  ~BeatBar() override;

  void paint(juce::Graphics& g) override;
  void resized() override;

  void updateDrumPlayButtonStyle(bool playing);
  void populateDrumPatterns(int style, int selectIndex);
  void syncLoopButtonVisuals();

  int bpi = 16;
  int beat = 0;
  float bpm = 120.0f;
  bool connected = false;
  bool spectating = false;
  int intervalCount = 0;
  bool heardRemoteAudio = false;
  int userCount = 0;
  std::unique_ptr<juce::TextEditor> voteEditor;
  bool voteIsBpm = false;
  bool voteOpenedConnected = false;
  double valueFlashMs = 0.0;
  juce::TextButton tapButton;
  std::vector<double> tapTimes;
  double lastTapMs = 0.0;
  int tapBpm = 0;
  juce::TextButton loopButtons[3];
  juce::Slider loopVolumeSliders[3];
  int loopStateCache[3] = {-1, -1, -1};
  juce::TextButton drumPlayButton;
  juce::ComboBox drumKitBox;
  juce::ComboBox drumStyleBox;
  juce::ComboBox drumPatternBox;
  juce::Label drumLevelLabel;
  juce::Slider drumLevelSlider;
  LarkspanJuceProcessor* processor = nullptr;

private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BeatBar)
};
