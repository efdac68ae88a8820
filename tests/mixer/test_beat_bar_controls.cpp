// The beat bar's controls on a real prepared processor whose offline audio
// path the test runs: each control writes its field, a loop click becomes
// the track states the buttons then show, and without a processor nothing
// is written. Also the style and pattern lists and the button looks.

#include <gtest/gtest.h>

#include <functional>

#include "beat_bar_rig.h"
#include "support/chrome_fixture.h"

using namespace sorvane_test;
using sorvane::DrumMachine;

namespace
{
// Runs the processor's audio path (offline: the loop station on the offline
// clock) until pred holds; false after about 60 s of audio.
bool runAudioUntil(LarkspanJuceProcessor& p, const std::function<bool()>& pred)
{
  // The processor works in place, so this one buffer is both input and output. Its 512 frames
  // match the block size the tests prepare, and at 48 kHz 6000 such blocks are 64 s of audio.
  juce::AudioBuffer<float> buffer(2, 512);
  juce::MidiBuffer midi;
  for (int i = 0; i < 6000; ++i)
  {
    // The condition is tested before each block, so nothing is processed when it already holds and
    // the audio stops at the first block end where it does.
    if (pred()) return true;
    // The tone is written anew for each block because processBlock leaves its output in the same
    // buffer, which would otherwise be fed back as input.
    for (int ch = 0; ch < 2; ++ch)
      for (int n = 0; n < 512; ++n) buffer.setSample(ch, n, 0.1f * std::sin(0.01f * (float)n));
    p.processBlock(buffer, midi);
  }
  // The loop tests before processing, so the effect of the last block is only seen here.
  return pred();
}

// One user action and its expected outcome. Each case is run with and without a processor, so act
// must cope with a null bar processor, and check gets the rig's processor even when the bar does
// not know it.
struct ControlCase
{
  const char* name;
  std::function<void(BeatBar&)> act;
  // What the processor holds afterwards; bound: whether the bar has one.
  std::function<void(LarkspanJuceProcessor&, bool bound)> check;
};

std::vector<ControlCase> controlCases()
{
  // The lambdas capture this by value because they outlive the function.
  auto relaxed = std::memory_order_relaxed;
  return {
    {"play on",
     [](BeatBar& b) {
       // triggerClick only posts the click, so the message pump must run before the result is
       // read. The label changes in the unbound run too.
       b.drumPlayButton.triggerClick();
       pumpMessages();
       EXPECT_EQ(b.drumPlayButton.getButtonText(), u8s("暂停鼓机"));
     },
     [](LarkspanJuceProcessor& p, bool bound) { EXPECT_EQ(p.drumMachine.playing.load(std::memory_order_acquire), bound); }},
    {"kit ids 1..3 give kits 0..2",
     [](BeatBar& b) { b.drumKitBox.setSelectedId(3, juce::sendNotificationSync); },
     [=](LarkspanJuceProcessor& p, bool bound) { EXPECT_EQ(p.drumMachine.kit.load(relaxed), bound ? 2 : 0); }},
    {"kit id 0 (nothing selected) gives kit 0",
     [](BeatBar& b) {
       // Kit 1 is chosen first so that the final 0 comes from the empty selection and not from the
       // initial value: id 0 would give index -1, which is held at 0.
       b.drumKitBox.setSelectedId(2, juce::sendNotificationSync);
       b.drumKitBox.setSelectedId(0, juce::sendNotificationSync);
     },
     [=](LarkspanJuceProcessor& p, bool) { EXPECT_EQ(p.drumMachine.kit.load(relaxed), 0); }},
    {"kit id 4 is held at kit 2",
     [](BeatBar& b) {
       // The box can only select an id it lists, so a fourth item is added to get past the last
       // kit: id 4 gives index 3, held at 2.
       b.drumKitBox.addItem("extra", 4);
       b.drumKitBox.setSelectedId(4, juce::sendNotificationSync);
     },
     [=](LarkspanJuceProcessor& p, bool bound) { EXPECT_EQ(p.drumMachine.kit.load(relaxed), bound ? 2 : 0); }},
    {"style refills the patterns and resets the pattern",
     [](BeatBar& b) {
       // Starts from a pattern other than 0, so the 0 checked afterwards proves the reset.
       if (b.processor != nullptr) b.processor->drumMachine.pattern.store(3);
       b.drumStyleBox.setSelectedId(5, juce::sendNotificationSync);
       EXPECT_EQ(b.drumPatternBox.getNumItems(), 4); // also without a processor
       EXPECT_EQ(b.drumPatternBox.getSelectedId(), 1);
       EXPECT_EQ(b.drumPatternBox.getItemText(0), u8s("芝加哥摇摆 Shuffle"));
     },
     [=](LarkspanJuceProcessor& p, bool bound) {
       EXPECT_EQ(p.drumMachine.style.load(relaxed), bound ? 4 : 0);
       EXPECT_EQ(p.drumMachine.pattern.load(relaxed), 0);
     }},
    {"pattern within the style",
     [](BeatBar& b) { b.drumPatternBox.setSelectedId(3, juce::sendNotificationSync); },
     [=](LarkspanJuceProcessor& p, bool bound) { EXPECT_EQ(p.drumMachine.pattern.load(relaxed), bound ? 2 : 0); }},
    {"pattern past the style's count is held at its last",
     [](BeatBar& b) {
       // The box lists style 0's five while the drum machine plays style 4 (four).
       if (b.processor != nullptr) b.processor->drumMachine.style.store(4);
       // Id 5 gives index 4, but the limit comes from the style being played, whose four patterns
       // end at index 3.
       b.drumPatternBox.setSelectedId(5, juce::sendNotificationSync);
     },
     [=](LarkspanJuceProcessor& p, bool bound) { EXPECT_EQ(p.drumMachine.pattern.load(relaxed), bound ? 3 : 0); }},
    {"level stops at 1.3",
     [](BeatBar& b) {
       // The slider's own range cuts 1.5 to 1.3 before the value is passed on.
       b.drumLevelSlider.setValue(1.5, juce::sendNotificationSync);
       EXPECT_DOUBLE_EQ(b.drumLevelSlider.getValue(), 1.3);
     },
     [=](LarkspanJuceProcessor& p, bool bound) {
       EXPECT_FLOAT_EQ(p.drumMachine.level.load(relaxed), bound ? 1.3f : DrumMachine::kDefaultLevel);
     }},
    {"loop volume, then a double-click back to 1.0",
     [](BeatBar& b) {
       // Moves the volume off 1.0 first, so that the return by double-click is a real change.
       b.loopVolumeSliders[1].setValue(0.4, juce::sendNotificationSync);
       if (b.processor != nullptr)
       {
         EXPECT_FLOAT_EQ(b.processor->loopStation.slotVolume[1].load(), 0.4f);
       }
       b.loopVolumeSliders[1].mouseDoubleClick(mouseEventAt(b.loopVolumeSliders[1], {20, 10}));
       EXPECT_DOUBLE_EQ(b.loopVolumeSliders[1].getValue(), 1.0);
       // The loop sliders reach higher than the drum level: 1.5 passes unchanged here. Using
       // another slot also shows that each slider writes its own index.
       b.loopVolumeSliders[2].setValue(1.5, juce::sendNotificationSync);
     },
     [=](LarkspanJuceProcessor& p, bool bound) {
       EXPECT_FLOAT_EQ(p.loopStation.slotVolume[1].load(relaxed), 1.0f);
       EXPECT_FLOAT_EQ(p.loopStation.slotVolume[2].load(relaxed), bound ? 1.5f : 1.0f);
     }},
    {"loop click asks for a toggle",
     [](BeatBar& b) {
       // No audio block runs between this click and the check, so the request is still waiting in
       // its flag.
       b.loopButtons[0].triggerClick();
       pumpMessages();
     },
     [](LarkspanJuceProcessor& p, bool bound) {
       EXPECT_EQ(p.loopStation.toggleRequest[0].load(std::memory_order_acquire), bound);
     }},
  };
}
} // namespace

// Every case gets a fresh rig, so no field value carries over from one case to the next. In the
// unbound run the expected values are the processor's defaults.
TEST(BeatBarControls, EachControlWritesItsFieldOnlyWhenBound)
{
  for (const bool bound : {true, false})
    for (const auto& c : controlCases())
    {
      SCOPED_TRACE(testing::Message() << c.name << (bound ? " (bound)" : " (no processor)"));
      BeatBarRig rig(bound);
      auto& p = *rig.processor;
      p.setPlayConfigDetails(2, 2, 48000.0, 512);
      p.prepareToPlay(48000.0, 512);
      c.act(*rig.bar);
      c.check(p, bound);
      p.releaseResources();
    }
}

// One click carries the track through waiting, recording and playing, with the audio path making
// each transition. The expected steps must therefore stay in that order.
TEST(BeatBarControls, LoopClickRecordsThenPlaysAndTheButtonFollows)
{
  BeatBarRig rig;
  auto& p = *rig.processor;
  auto& bar = *rig.bar;
  // Set before the click so the take uses the short interval: 0.4 s is 19200 samples, or 37.5
  // blocks, far below the limit of runAudioUntil.
  rig.prepareShortOffline(512);

  const struct
  {
    int state;
    const char* text;
    juce::uint32 button, textColour;
  } steps[] = {{1, "Loop 2 · 待录...", 0xfff59e0b, 0xff0b0d12},
               {2, "Loop 2 · 录制中", 0xfff43f5e, 0xffffffff},
               {3, "Loop 2 · 清空", 0xff10b981, 0xff051a12}};
  bar.loopButtons[1].triggerClick();
  pumpMessages();
  for (const auto& s : steps)
  {
    SCOPED_TRACE(s.state);
    // Fatal on failure, since the later states cannot be checked once one is missed.
    ASSERT_TRUE(runAudioUntil(p, [&] { return p.loopStation.slotState[1].load() == s.state; }));
    bar.syncLoopButtonVisuals();
    EXPECT_EQ(bar.loopButtons[1].getButtonText(), u8s(s.text));
    EXPECT_EQ(bar.loopButtons[1].findColour(juce::TextButton::buttonColourId).getARGB(), s.button);
    EXPECT_EQ(bar.loopButtons[1].findColour(juce::TextButton::textColourOffId).getARGB(), s.textColour);
    EXPECT_EQ(bar.loopStateCache[1], s.state);
  }
  // A second click clears the track.
  bar.loopButtons[1].triggerClick();
  pumpMessages();
  ASSERT_TRUE(runAudioUntil(p, [&] { return p.loopStation.slotState[1].load() == 0; }));
  bar.syncLoopButtonVisuals();
  EXPECT_EQ(bar.loopButtons[1].getButtonText(), u8s("Loop 2 · 录制"));
  EXPECT_EQ(bar.loopButtons[1].findColour(juce::TextButton::buttonColourId).getARGB(), 0xff161c29u);
  // The neighbouring track keeps its idle text throughout.
  EXPECT_EQ(bar.loopButtons[0].getButtonText(), u8s("Loop 1 · 录制"));
  p.releaseResources();
}

TEST(BeatBarControls, LoopButtonsChangeOnlyWithTheirState)
{
  BeatBarRig rig;
  auto& bar = *rig.bar;
  auto& states = rig.processor->loopStation.slotState;

  // Unchanged states touch nothing: a colour set meanwhile stays.
  bar.loopButtons[0].setColour(juce::TextButton::buttonColourId, juce::Colours::red);
  // Slot 0 is still idle, as at the sync in the rig's constructor, so the cached state matches and
  // the red survives.
  bar.syncLoopButtonVisuals();
  EXPECT_EQ(bar.loopButtons[0].findColour(juce::TextButton::buttonColourId), juce::Colours::red);

  // A state outside 0..3 is remembered and shown as nothing new.
  states[2].store(7);
  bar.syncLoopButtonVisuals();
  EXPECT_EQ(bar.loopStateCache[2], 7);
  EXPECT_EQ(bar.loopButtons[2].getButtonText(), u8s("Loop 3 · 录制"));
  states[2].store(-1);
  bar.syncLoopButtonVisuals();
  EXPECT_EQ(bar.loopStateCache[2], -1);

  // Unbound: nothing read, nothing changed.
  BeatBarRig unbound(false);
  rig.processor->loopStation.slotState[0].store(3);
  unbound.bar->syncLoopButtonVisuals();
  // An idle slot holds 0, so a cache still at -1 shows that no slot was read.
  EXPECT_EQ(unbound.bar->loopStateCache[0], -1);
}

// Box ids are the table index plus one, because JUCE keeps id 0 for no selection. Both lists must
// follow the order of kStyles.
TEST(BeatBarControls, StyleAndPatternListsComeFromTheDrumMachine)
{
  BeatBarRig rig;
  auto& bar = *rig.bar;
  ASSERT_EQ(bar.drumStyleBox.getNumItems(), 12);
  int patterns = 0;
  for (int s = 0; s < 12; ++s)
  {
    SCOPED_TRACE(s);
    EXPECT_EQ(bar.drumStyleBox.getItemId(s), s + 1);
    EXPECT_EQ(bar.drumStyleBox.getItemText(s), u8s(DrumMachine::kStyles[s].name));
    bar.populateDrumPatterns(s, 0);
    const int n = DrumMachine::kStyles[s].patternCount;
    ASSERT_EQ(bar.drumPatternBox.getNumItems(), n);
    for (int k = 0; k < n; ++k)
    {
      EXPECT_EQ(bar.drumPatternBox.getItemId(k), k + 1);
      EXPECT_EQ(bar.drumPatternBox.getItemText(k), u8s(DrumMachine::kStyles[s].patterns[k].name));
    }
    patterns += n;
  }
  // The total over all styles, which has to be updated when a pattern is added or removed.
  EXPECT_EQ(patterns, 54);
  EXPECT_EQ(bar.drumKitBox.getNumItems(), 3);

  const struct
  {
    // Style and pattern are indices, selected is an id. Both indices are clamped: style 99 becomes
    // 11 and pattern 2 gives id 3, while style -3 becomes 0 and pattern -1 gives id 1. For style
    // 11, pattern 9 is held at 3, so id 4.
    int style, select, items, selected;
  } cases[] = {{11, 9, 4, 4}, {-3, -1, 5, 1}, {99, 2, 4, 3}, {4, 3, 4, 4}, {0, 0, 5, 1}, {7, -7, 5, 1}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.style << " " << c.select);
    bar.populateDrumPatterns(c.style, c.select);
    EXPECT_EQ(bar.drumPatternBox.getNumItems(), c.items);
    EXPECT_EQ(bar.drumPatternBox.getSelectedId(), c.selected);
  }
}

TEST(BeatBarControls, PlayButtonLookPerState)
{
  BeatBarRig rig;
  auto& b = rig.bar->drumPlayButton;
  const struct
  {
    bool playing;
    const char* text;
    juce::uint32 button, textOff;
  } cases[] = {{true, "暂停鼓机", 0xfff59e0b, 0xff0b0d12}, {false, "播放鼓机", 0x2e10b981, 0xff6ee7b7}};
  for (const auto& c : cases)
  {
    rig.bar->updateDrumPlayButtonStyle(c.playing);
    EXPECT_EQ(b.getButtonText(), u8s(c.text));
    EXPECT_EQ(b.findColour(juce::TextButton::buttonColourId).getARGB(), c.button);
    EXPECT_EQ(b.findColour(juce::TextButton::textColourOffId).getARGB(), c.textOff);
    // The toggled-on colours are the same in both states, and equal the plain colours used while
    // playing.
    EXPECT_EQ(b.findColour(juce::TextButton::buttonOnColourId).getARGB(), 0xfff59e0bu);
    EXPECT_EQ(b.findColour(juce::TextButton::textColourOnId).getARGB(), 0xff0b0d12u);
  }
}

TEST(BeatBarControls, LayoutAtTheWindowSizeAndWhenSqueezed)
{
  using R = juce::Rectangle<int>;
  BeatBarRig rig;
  auto& b = *rig.bar;
  const struct
  {
    // Each row runs left to right: the first loop button ends at 76 + 108 = 184, and its slider
    // starts 6 pixels later at 190. Loop tracks repeat every 246 pixels, which puts the third
    // button at 76 + 492 = 568.
    juce::Component* c;
    R bounds;
  } full[] = {{&b.loopButtons[0], R(76, 4, 108, 26)},         {&b.loopVolumeSliders[0], R(190, 4, 116, 26)},
              {&b.loopButtons[2], R(568, 4, 108, 26)},        {&b.loopVolumeSliders[2], R(682, 4, 116, 26)},
              {&b.drumPlayButton, R(66, 38, 74, 24)},         {&b.drumKitBox, R(146, 38, 130, 24)},
              {&b.drumStyleBox, R(282, 38, 116, 24)},         {&b.drumPatternBox, R(404, 38, 164, 24)},
              {&b.drumLevelLabel, R(576, 38, 30, 24)},        {&b.drumLevelSlider, R(610, 38, 94, 24)},
              {&b.tapButton, R(138, 76, 88, 25)}};
  for (const auto& f : full) EXPECT_EQ(f.c->getBounds(), f.bounds) << f.c->getName();

  // 300 x 50: the rows run out of width, the drum row of height.
  b.setSize(300, 50);
  // With 10 pixels kept free on the right the row ends at 290, so the slider shrinks from 116 to
  // 100 and the next button gets no width.
  EXPECT_EQ(b.loopVolumeSliders[0].getBounds(), R(190, 4, 100, 26));
  EXPECT_EQ(b.loopButtons[1].getBounds().getWidth(), 0);
  // The drum row starts at 38 and the usable height ends at 50 - 4 = 46, which leaves 8 of its 24
  // pixels.
  EXPECT_EQ(b.drumPlayButton.getBounds(), R(66, 38, 74, 8));
  b.setSize(0, 0);
  // With no room at all the controls collapse to empty bounds at the inset corner (10, 4); sizes
  // never become negative.
  EXPECT_EQ(b.loopButtons[0].getBounds(), R(10, 4, 0, 0));
  EXPECT_EQ(b.drumLevelSlider.getBounds(), R(10, 4, 0, 0));
}
