// The learn manager's rules: one learn at a time, replaced by the next,
// cancelled only by its own parameter, claimed from another thread and
// answered on the message thread.

#include <thread>

#include "support/gui_test_env.h"
#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;

struct Calls
{
  int count = 0;
  int number = -1, channel = -1;
  MidiMsgType type = MidiMsgType::CC;
  bool onMessageThread = false;
};

MidiLearnApi::Callback into(Calls& c)
{
  return [&c](int n, int ch, MidiMsgType t) {
    ++c.count;
    c.number = n;
    c.channel = ch;
    c.type = t;
    c.onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
  };
}

// Claims from a thread of its own, as the audio thread does.
bool claimElsewhere(MidiLearnManager& m, int number, int channel, MidiMsgType type)
{
  bool taken = false;
  std::thread t([&] { taken = m.tryLearn(number, channel, type); });
  t.join();
  return taken;
}

TEST(MidiLearnRules, OneLearnAtATime)
{
  struct Case
  {
    const char* name;
    std::function<void(MidiLearnManager&, Calls& a, Calls& b)> run;
    bool armed;
    const char* paramId;
    int aCalls, bCalls;
  };
  const Case cases[] = {
    {"armed until claimed", [](auto& m, auto& a, auto&) { m.startLearning("masterVol", into(a)); }, true,
     "masterVol", 0, 0},
    {"a second start replaces the first, whose callback never runs",
     [](auto& m, auto& a, auto& b) {
       m.startLearning("masterVol", into(a));
       m.startLearning("metroVol", into(b));
       claimElsewhere(m, 1, 1, MidiMsgType::CC);
       m.deliverClaimed();
     },
     false, "", 0, 1},
    {"cancelling another parameter leaves the learn",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", into(a));
       m.cancelLearning("metroVol");
     },
     true, "masterVol", 0, 0},
    {"cancelling its own parameter ends it",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", into(a));
       m.cancelLearning("masterVol");
       EXPECT_FALSE(claimElsewhere(m, 1, 1, MidiMsgType::CC));
       m.deliverClaimed();
     },
     false, "", 0, 0},
    {"a cancel after the claim does not lose the result",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", into(a));
       EXPECT_TRUE(claimElsewhere(m, 9, 3, MidiMsgType::Note));
       m.cancelLearning("masterVol");
       m.deliverClaimed();
     },
     false, "", 1, 0},
    {"nothing armed: nothing claimed",
     [](auto& m, auto&, auto&) {
       EXPECT_FALSE(claimElsewhere(m, 1, 1, MidiMsgType::CC));
       EXPECT_FALSE(m.deliverClaimed());
     },
     false, "", 0, 0},
    {"one claim only",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", into(a));
       EXPECT_TRUE(claimElsewhere(m, 1, 1, MidiMsgType::CC));
       EXPECT_FALSE(claimElsewhere(m, 2, 1, MidiMsgType::CC));
       EXPECT_TRUE(m.deliverClaimed());
       EXPECT_FALSE(m.deliverClaimed());
     },
     false, "", 1, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    MidiLearnManager m;
    Calls a, b;
    c.run(m, a, b);
    const auto state = m.learnState();
    EXPECT_EQ(state.armed, c.armed);
    EXPECT_EQ(state.paramId, c.paramId);
    EXPECT_EQ(a.count, c.aCalls);
    EXPECT_EQ(b.count, c.bCalls);
  }
}

// The processor's pair end to end: the claim comes from another thread, the
// mapper's own running timer answers on the message thread.
TEST(MidiLearnRules, TheRunningTimerAnswersOnTheMessageThread)
{
  MidiRig rig;
  rig.mapper().startTimer(MidiMapper::kTimerMs);
  Calls calls;
  rig.learn().startLearning("metroPan", into(calls));
  ASSERT_TRUE(claimElsewhere(rig.learn(), 21, 5, MidiMsgType::CC));
  const auto deadline = juce::Time::getMillisecondCounter() + 10000;
  while (calls.count == 0 && juce::Time::getMillisecondCounter() < deadline)
  {
    pumpMessages();
    juce::Thread::sleep(2);
  }
  ASSERT_EQ(calls.count, 1);
  EXPECT_TRUE(calls.onMessageThread);
  EXPECT_EQ(calls.number, 21);
  EXPECT_EQ(calls.channel, 5);
}

} // namespace
