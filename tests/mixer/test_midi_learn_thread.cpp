// Learns completed on a MIDI thread while the strip's and fader's timers
// read the learn state on the message thread (run under TSan too).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mixer/channel_strip.h"
#include "mixer_test_rig.h"
#include "support/fake_midi_learn.h"
#include "support/real_midi_learn.h"

using namespace sorvane_test;

namespace
{

template <class Pair>
class MixerLearnThread : public LearnPairTest<Pair>
{
};

using LearnPairs = ::testing::Types<FakeLearnPair, RealLearnPair>;
TYPED_TEST_SUITE(MixerLearnThread, LearnPairs);

TYPED_TEST(MixerLearnThread, ClaimsRaceTheTimers)
{
  auto strip = std::make_unique<ChannelStrip>();
  strip->configure(ChannelStrip::Local, "x", "", 1);
  strip->setBounds(0, 0, 100, 400);
  strip->setMidiLearnContext(&this->pair.mapping(), &this->pair.learning(), "localVol_0", "localPan_0",
                             "localMute_0", "localSolo_0");

  // The MIDI side sends controller 1..100 on channel 1, over and over.
  std::atomic<bool> stop{false};
  std::atomic<int> claimed{0};
  std::thread midi([&] {
    for (int n = 0; !stop.load(); n = (n + 1) % 100)
    {
      if (this->pair.claim(n + 1, 1, MidiMsgType::CC)) ++claimed;
      std::this_thread::yield();
    }
  });

  struct Target
  {
    juce::Component* control;
    const char* id;
  };
  const Target targets[] = {{&strip->fader, "localVol_0"},
                            {&strip->panSlider, "localPan_0"},
                            {&strip->muteButton, "localMute_0"},
                            {&strip->soloButton, "localSolo_0"}};
  int learns = 0;
  for (int round = 0; round < 25; ++round)
    for (const auto& t : targets)
    {
      this->pair.mapping().removeMapping(t.id);
      if (t.control == &strip->fader)
        strip->fader.mouseDown(mouseAt(strip->fader, {30, 40}, kRight));
      else
        strip->mouseDown(mouseAt(*t.control, {4, 4}, kRight));
      ASSERT_FALSE(this->seams.menus.empty());
      this->seams.choose(sorvane::kLearnMenuLearnItem);
      this->seams.menus.clear();
      // Every fourth learn is armed elsewhere instead, as the mapping
      // dialog does; the strip only highlights it.
      if (round % 4 == 3) this->pair.learning().startLearning(t.id, [](int, int, MidiMsgType) {});

      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (this->pair.learning().learnState().armed || strip->fader.learning || strip->learningControl != nullptr)
      {
        strip->timerCallback();
        strip->fader.timerCallback();
        pumpMessages();
        // A learn replaced elsewhere keeps its control waiting until its
        // own time-out.
        if (round % 4 == 3 && !this->pair.learning().learnState().armed)
          while (this->seams.fire(sorvane::kLearnTimeoutMs))
          {
          }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "learn never completed";
      }
      if (round % 4 != 3)
      {
        EXPECT_TRUE(this->pair.mapped(t.id)) << t.id;
        ++learns;
      }
      this->seams.delayed.clear();
    }
  stop = true;
  midi.join();
  pumpMessages();
  EXPECT_GE(claimed.load(), learns);
  strip.reset();
}

} // namespace
