// The learn manager's rules: one learn at a time, replaced by the next,
// cancelled only by its own parameter, claimed from another thread and
// answered on the message thread.

#include <thread>

#include "support/gui_test_env.h"
#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;

// Claims from a thread of its own, as the audio thread does.
bool claimElsewhere(MidiLearnManager& m, int number, int channel, MidiMsgType type)
{
  // The join comes before the read of taken, so the plain bool needs no lock, and the claim is
  // complete before the caller's next step although it ran on another thread.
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
    // Takes the manager through the whole sequence, checks inside it included. The fields below
    // are compared only after it returns.
    std::function<void(MidiLearnManager&, LearnRecord& a, LearnRecord& b)> run;
    bool armed;
    // What learnState() must report at the end. It is the empty string whenever armed is false, so
    // a finished or cancelled learn leaves no id behind.
    const char* paramId;
    int aCalls, bCalls;
  };
  const Case cases[] = {
    {"armed until claimed", [](auto& m, auto& a, auto&) { m.startLearning("masterVol", a.callback()); }, true,
     "masterVol", 0, 0},
    {"a second start replaces the first, whose callback never runs",
     [](auto& m, auto& a, auto& b) {
       m.startLearning("masterVol", a.callback());
       m.startLearning("metroVol", b.callback());
       claimElsewhere(m, 1, 1, MidiMsgType::CC);
       m.deliverClaimed();
     },
     false, "", 0, 1},
    {"cancelling another parameter leaves the learn",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", a.callback());
       m.cancelLearning("metroVol");
     },
     true, "masterVol", 0, 0},
    {"cancelling its own parameter ends it",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", a.callback());
       m.cancelLearning("masterVol");
       // The cancel has disarmed the manager, so the claim is refused. The delivery after it then
       // has no result to hand out, and a's count stays 0.
       EXPECT_FALSE(claimElsewhere(m, 1, 1, MidiMsgType::CC));
       m.deliverClaimed();
     },
     false, "", 0, 0},
    {"a cancel after the claim does not lose the result",
     [](auto& m, auto& a, auto&) {
       m.startLearning("masterVol", a.callback());
       EXPECT_TRUE(claimElsewhere(m, 9, 3, MidiMsgType::Note));
       // The claim has already ended the learn, so this cancel finds nothing armed under that id.
       // The result waiting for deliverClaimed() must survive it and reach a exactly once.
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
       m.startLearning("masterVol", a.callback());
       EXPECT_TRUE(claimElsewhere(m, 1, 1, MidiMsgType::CC));
       // Refused before anything was delivered: the first claim itself uses up the learn, so
       // controller 2 cannot overwrite the result of controller 1.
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
    LearnRecord a, b;
    c.run(m, a, b);
    const auto state = m.learnState();
    EXPECT_EQ(state.armed, c.armed);
    EXPECT_EQ(state.paramId, c.paramId);
    EXPECT_EQ(a.calls, c.aCalls);
    EXPECT_EQ(b.calls, c.bCalls);
  }
}

// The processor's pair end to end: the claim comes from another thread, the
// mapper's own running timer answers on the message thread.
TEST(MidiLearnRules, TheRunningTimerAnswersOnTheMessageThread)
{
  MidiRig rig;
  rig.mapper().startTimer(MidiMapper::kTimerMs);
  LearnRecord calls;
  rig.learn().startLearning("metroPan", calls.callback());
  ASSERT_TRUE(claimElsewhere(rig.learn(), 21, 5, MidiMsgType::CC));
  const auto deadline = juce::Time::getMillisecondCounter() + 10000;
  // Timer callbacks run from the message queue, which this thread has to pump itself. Without
  // pumpMessages() the count would stay 0 until the deadline, which keeps a missing answer from
  // hanging the test.
  while (calls.calls == 0 && juce::Time::getMillisecondCounter() < deadline)
  {
    pumpMessages();
    juce::Thread::sleep(2);
  }
  ASSERT_EQ(calls.calls, 1);
  EXPECT_TRUE(calls.onMessageThread);
  EXPECT_EQ(calls.number, 21);
  EXPECT_EQ(calls.channel, 5);
}

} // namespace
