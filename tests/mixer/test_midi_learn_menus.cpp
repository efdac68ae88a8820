// The learn menus of the fader and of the strip's pan, mute and solo, over
// a mapping table and learn manager pair. Each test runs over every learnable
// control; the pair is the suite's type parameter, so the real MIDI pair runs
// the same table once it is added to LearnPairs.

#include <gtest/gtest.h>

#include <thread>

#include "mixer/channel_strip.h"
#include "mixer_test_rig.h"
#include "support/fake_midi_learn.h"
#include "support/real_midi_learn.h"

using namespace sorvane_test;

namespace
{

enum Control
{
  kFader,
  kPan,
  kMute,
  kSolo
};
constexpr Control kControls[] = {kFader, kPan, kMute, kSolo};
const char* nameOf(Control c) { return c == kFader ? "fader" : c == kPan ? "pan" : c == kMute ? "mute" : "solo"; }

juce::Component& componentOf(ChannelStrip& s, Control c)
{
  switch (c)
  {
    case kFader: return s.fader;
    case kPan: return s.panSlider;
    case kMute: return s.muteButton;
    case kSolo: return s.soloButton;
  }
  return s;
}

juce::String idOf(const ChannelStrip& s, Control c)
{
  return c == kFader ? s.volumeParamId : c == kPan ? s.panParamId : c == kMute ? s.muteParamId : s.soloParamId;
}

// The control shows that a learn waits for it (pulse or highlight colour).
bool litFor(ChannelStrip& s, Control c)
{
  switch (c)
  {
    case kFader: return s.fader.isWaitingForMidi();
    case kPan: return s.panSlider.findColour(juce::Slider::thumbColourId) == juce::Colour(sorvane::kLearnGreen);
    case kMute:
    case kSolo:
      return componentOf(s, c).findColour(juce::TextButton::buttonColourId) == juce::Colour(sorvane::kLearnGreen);
  }
  return false;
}

// A learn started from this control's own menu is pending.
bool ownLearn(ChannelStrip& s, Control c)
{
  return c == kFader ? s.fader.learning : s.learningControl == &componentOf(s, c);
}

void popupClick(ChannelStrip& s, Control c)
{
  if (c == kFader)
    s.fader.mouseDown(mouseAt(s.fader, {30, 40}, kRight));
  else
    s.mouseDown(mouseAt(componentOf(s, c), {4, 4}, kRight));
}

template <class Pair>
class MixerLearn : public LearnPairTest<Pair>
{
protected:
  using LearnPairTest<Pair>::pair;
  using LearnPairTest<Pair>::seams;

  // "local" for the local strip's ids, else a remote slot number.
  std::unique_ptr<ChannelStrip> makeStrip(int slot = -1)
  {
    auto s = std::make_unique<ChannelStrip>();
    s->configure(slot < 0 ? ChannelStrip::Local : ChannelStrip::Remote, "x", "", 1);
    s->setBounds(0, 0, 100, 400);
    give(*s, slot);
    return s;
  }
  void give(ChannelStrip& s, int slot)
  {
    if (slot < 0)
      s.setMidiLearnContext(&pair.mapping(), &pair.learning(), "localVol_0", "localPan_0", "localMute_0",
                            "localSolo_0");
    else
    {
      const juce::String n(slot);
      s.setMidiLearnContext(&pair.mapping(), &pair.learning(), "remoteVol_" + n, "remotePan_" + n,
                            "remoteMute_" + n, "remoteSolo_" + n);
    }
  }
  // Opens the control's menu and chooses "MIDI 学习".
  void learnOn(ChannelStrip& s, Control c)
  {
    const size_t before = seams.menus.size();
    popupClick(s, c);
    ASSERT_EQ(seams.menus.size(), before + 1) << "no menu";
    seams.choose(sorvane::kLearnMenuLearnItem);
  }
  // The MIDI side completes the learn on a thread of its own.
  bool claimOnAnotherThread(int number, int channel, MidiMsgType type)
  {
    bool claimed = false;
    std::thread midi([&] { claimed = pair.claim(number, channel, type); });
    midi.join();
    return claimed;
  }
  MidiLearnApi::State state() { return pair.learning().learnState(); }
};

using LearnPairs = ::testing::Types<FakeLearnPair, RealLearnPair>;
TYPED_TEST_SUITE(MixerLearn, LearnPairs);

TYPED_TEST(MixerLearn, MenuOffersLearnForParametersAndClearForMappings)
{
  const auto learn = std::make_pair(sorvane::kLearnMenuLearnItem, u8("MIDI 学习"));
  const auto clear = std::make_pair(sorvane::kLearnMenuClearItem, u8("清除 MIDI 映射"));
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto local = this->makeStrip();
    const juce::String id = idOf(*local, c);

    popupClick(*local, c);
    ASSERT_EQ(this->seams.menus.size(), 1u);
    EXPECT_EQ(LearnSeams::items(this->seams.menus.back().menu), (std::vector<std::pair<int, juce::String>>{learn}));

    this->pair.mapping().addMapping(id, 20 + int(c), 1, MidiMsgType::CC);
    popupClick(*local, c);
    ASSERT_EQ(this->seams.menus.size(), 2u);
    EXPECT_EQ(LearnSeams::items(this->seams.menus.back().menu),
              (std::vector<std::pair<int, juce::String>>{learn, clear}));
    this->seams.choose(sorvane::kLearnMenuClearItem);
    EXPECT_FALSE(this->pair.mapped(id));
    EXPECT_FALSE(this->state().armed);

    // Strips past slot 15 carry ids that name no parameter: nothing to offer.
    auto beyond = this->makeStrip(16);
    popupClick(*beyond, c);
    // Without a context the controls are plain controls.
    local->setMidiLearnContext(nullptr, nullptr, "", "", "", "");
    popupClick(*local, c);
    EXPECT_EQ(this->seams.menus.size(), 2u);
    this->seams.menus.clear();
  }
}

TYPED_TEST(MixerLearn, CompletesFromAnotherThreadOnTheMessageThread)
{
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto strip = this->makeStrip();
    const juce::String id = idOf(*strip, c);
    this->learnOn(*strip, c);
    EXPECT_TRUE(this->state().armed);
    EXPECT_EQ(this->state().paramId, id);
    EXPECT_TRUE(litFor(*strip, c));
    EXPECT_EQ(this->seams.pending(sorvane::kLearnTimeoutMs), 1);

    ASSERT_TRUE(this->claimOnAnotherThread(9, 3, MidiMsgType::Note));
    EXPECT_FALSE(this->pair.mapped(id)); // the result waits for the message thread
    EXPECT_TRUE(ownLearn(*strip, c));
    pumpMessages();
    EXPECT_EQ(this->pair.mappingOf(id), std::make_tuple(9, 3, MidiMsgType::Note));
    EXPECT_FALSE(ownLearn(*strip, c));
    EXPECT_FALSE(litFor(*strip, c));
    if (c == kFader)
    {
      EXPECT_EQ(strip->fader.learnedNumber, 9);
      EXPECT_EQ(strip->fader.learnedChannel, 3);
      EXPECT_EQ(strip->fader.learnedType, MidiMsgType::Note);
      EXPECT_TRUE(this->seams.fire(sorvane::kLearnBadgeMs));
      EXPECT_EQ(strip->fader.learnedNumber, -1);
    }
    // The late time-out of a completed learn cancels nothing.
    this->pair.learning().startLearning("metroVol", nullptr);
    EXPECT_TRUE(this->seams.fire(sorvane::kLearnTimeoutMs));
    EXPECT_TRUE(this->state().armed);
    this->pair.learning().cancelLearning("metroVol");
  }
}

TYPED_TEST(MixerLearn, RefusedControllerStillEndsTheWait)
{
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto strip = this->makeStrip();
    this->learnOn(*strip, c);
    ASSERT_TRUE(this->claimOnAnotherThread(7, 17, MidiMsgType::CC)); // channel 17: refused
    pumpMessages();
    EXPECT_FALSE(this->pair.mapped(idOf(*strip, c)));
    EXPECT_FALSE(ownLearn(*strip, c));
    EXPECT_FALSE(litFor(*strip, c));
    if (c == kFader)
    {
      EXPECT_EQ(strip->fader.learnedChannel, 17);
    }
    this->seams.delayed.clear();
  }
}

TYPED_TEST(MixerLearn, TimeOutEndsAnUnansweredLearn)
{
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto strip = this->makeStrip();
    this->learnOn(*strip, c);
    ASSERT_TRUE(this->seams.fire(sorvane::kLearnTimeoutMs));
    EXPECT_FALSE(this->state().armed);
    EXPECT_FALSE(ownLearn(*strip, c));
    EXPECT_FALSE(litFor(*strip, c));
    EXPECT_FALSE(this->claimOnAnotherThread(7, 1, MidiMsgType::CC)); // nothing left to swallow it
  }
}

TYPED_TEST(MixerLearn, ALaterLearnElsewhereKeepsItsOwnTimeOut)
{
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto first = this->makeStrip();
    auto second = this->makeStrip(3);
    this->learnOn(*first, c);
    this->learnOn(*second, c);
    EXPECT_EQ(this->state().paramId, idOf(*second, c));
    EXPECT_TRUE(ownLearn(*first, c)); // the first keeps waiting until its own time-out
    ASSERT_TRUE(this->seams.fire(sorvane::kLearnTimeoutMs, 0));
    EXPECT_FALSE(ownLearn(*first, c));
    EXPECT_TRUE(this->state().armed); // which leaves the second learn alone
    EXPECT_TRUE(ownLearn(*second, c));
    ASSERT_TRUE(this->claimOnAnotherThread(11, 1, MidiMsgType::CC));
    pumpMessages();
    EXPECT_TRUE(this->pair.mapped(idOf(*second, c)));
    EXPECT_FALSE(this->pair.mapped(idOf(*first, c)));
    this->seams.delayed.clear();
  }
}

TYPED_TEST(MixerLearn, ARearmedLearnOutlivesTheEarlierTimeOut)
{
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto strip = this->makeStrip();
    this->learnOn(*strip, c);
    this->learnOn(*strip, c);
    ASSERT_TRUE(this->seams.fire(sorvane::kLearnTimeoutMs, 0)); // the first learn's time-out
    EXPECT_TRUE(this->state().armed);
    EXPECT_TRUE(ownLearn(*strip, c));
    EXPECT_TRUE(litFor(*strip, c));
    ASSERT_TRUE(this->seams.fire(sorvane::kLearnTimeoutMs, 0)); // its own
    EXPECT_FALSE(this->state().armed);
    EXPECT_FALSE(ownLearn(*strip, c));
    EXPECT_FALSE(litFor(*strip, c));
  }
}

TYPED_TEST(MixerLearn, AnotherControlOfTheStripTakesOverItsColour)
{
  auto strip = this->makeStrip();
  this->learnOn(*strip, kMute);
  this->learnOn(*strip, kPan);
  EXPECT_FALSE(litFor(*strip, kMute));
  EXPECT_TRUE(litFor(*strip, kPan));
  ASSERT_TRUE(this->seams.fire(sorvane::kLearnTimeoutMs, 0)); // mute's: pan keeps waiting
  EXPECT_TRUE(litFor(*strip, kPan));
  EXPECT_EQ(this->state().paramId, "localPan_0");
}

TYPED_TEST(MixerLearn, DestroyedStripsLeaveNoLearnBehind)
{
  struct Row
  {
    const char* what;
    bool menuOnly;      // destroyed while the menu is open
    bool claimedFirst;  // destroyed after the MIDI side claimed the learn
  };
  for (const Row r : {Row{"during the menu", true, false}, Row{"while waiting", false, false},
                      Row{"with the result in flight", false, true}})
    for (Control c : kControls)
    {
      SCOPED_TRACE(juce::String(r.what) + " " + nameOf(c));
      auto strip = this->makeStrip();
      const juce::String id = idOf(*strip, c);
      popupClick(*strip, c);
      ASSERT_EQ(this->seams.menus.size(), 1u);
      if (!r.menuOnly) this->seams.choose(sorvane::kLearnMenuLearnItem);
      if (r.claimedFirst)
      {
        ASSERT_TRUE(this->claimOnAnotherThread(5, 1, MidiMsgType::CC));
      }
      strip.reset(); // the roster changed: strips rebuilt
      if (r.menuOnly) this->seams.choose(sorvane::kLearnMenuLearnItem);
      EXPECT_FALSE(this->state().armed);

      // The rebuilt strip does not pulse, and the next controller message is
      // nobody's learn.
      auto rebuilt = this->makeStrip();
      rebuilt->timerCallback();
      rebuilt->fader.timerCallback();
      EXPECT_FALSE(litFor(*rebuilt, c));
      EXPECT_FALSE(this->claimOnAnotherThread(5, 1, MidiMsgType::CC));
      while (this->seams.fire(sorvane::kLearnTimeoutMs))
      {
      }
      pumpMessages();
      EXPECT_FALSE(this->pair.mapped(id));
      this->seams.menus.clear();
    }
}

TYPED_TEST(MixerLearn, ANewContextEndsTheLearnAndANullOneTheTimers)
{
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    auto strip = this->makeStrip();
    this->learnOn(*strip, c);
    this->give(*strip, 3); // the strip now stands for slot 3
    EXPECT_FALSE(this->state().armed);
    EXPECT_FALSE(ownLearn(*strip, c));
    EXPECT_FALSE(litFor(*strip, c));
    EXPECT_TRUE(strip->isTimerRunning());
    EXPECT_TRUE(strip->fader.isTimerRunning());

    // Armed elsewhere and lit, then the context goes.
    const juce::String armedId = idOf(*strip, c);
    this->pair.learning().startLearning(armedId, nullptr);
    strip->timerCallback();
    strip->fader.timerCallback();
    EXPECT_TRUE(litFor(*strip, c));
    strip->setMidiLearnContext(nullptr, nullptr, "", "", "", "");
    EXPECT_FALSE(strip->isTimerRunning());
    EXPECT_FALSE(strip->fader.isTimerRunning());
    EXPECT_FALSE(litFor(*strip, c));
    this->pair.learning().cancelLearning(armedId);
    this->seams.delayed.clear();
  }
}

TYPED_TEST(MixerLearn, ALearnArmedElsewhereLightsItsControlWithinATick)
{
  auto strip = this->makeStrip();
  for (Control c : kControls)
  {
    SCOPED_TRACE(nameOf(c));
    this->pair.learning().startLearning(idOf(*strip, c), nullptr);
    strip->timerCallback();
    strip->fader.timerCallback();
    for (Control other : kControls)
      EXPECT_EQ(litFor(*strip, other), other == c) << nameOf(other);
    if (c == kFader)
    {
      EXPECT_EQ(strip->fader.getTimerInterval(), 33);
    }
  }
  // The highlight follows the learn from solo back to mute, and goes when
  // the learn ends.
  this->pair.learning().startLearning("localMute_0", nullptr);
  strip->timerCallback();
  EXPECT_TRUE(litFor(*strip, kMute));
  EXPECT_FALSE(litFor(*strip, kSolo));
  this->pair.learning().cancelLearning("localMute_0");
  strip->timerCallback();
  strip->fader.timerCallback();
  for (Control c : kControls)
    EXPECT_FALSE(litFor(*strip, c)) << nameOf(c);
  EXPECT_EQ(strip->fader.getTimerInterval(), 250);
  EXPECT_EQ(strip->muteButton.findColour(juce::TextButton::buttonColourId), juce::Colour(ChannelStrip::kButtonColour));
}

} // namespace
