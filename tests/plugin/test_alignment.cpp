// Alignment of the room's interval with the host's bar: the audio-thread
// step over a sequence of host blocks, and the bar arithmetic.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/njclient.h"
#include "plugin/alignment.h"

using sorvane::HostTransport;

namespace
{

constexpr int kIdle = 0, kWaiting = 1, kActive = 2;
constexpr int kUnmoved = -7; // the engine's position before the steps
constexpr int kInterval = 384000; // 120 BPM, 16 beats, 48 kHz

// One host block as the play head reports it.
struct HostBlock
{
  bool hasPosition = true;
  bool playing = true;
  double ppq = 0.0;
  double barStart = 0.0;
  double bpm = 120.0; // 0: no tempo reported
  int numerator = 4, denominator = 4;
  int frames = 512;
};

HostBlock stopped(double ppq, double bar = 0.0) { return {true, false, ppq, bar}; }
HostBlock playing(double ppq, double bar = 0.0) { return {true, true, ppq, bar}; }

struct Case
{
  const char* name;
  int state;         // dawSyncState before the first block
  int lastState;     // the state the previous connected block saw
  bool wasPlaying;
  double lastPpq;
  int intervalLength;
  std::vector<HostBlock> blocks;
  std::vector<bool> isPlaying; // per block, for the engine
  int wantState;
  int wantPosition; // kUnmoved: left alone
  uint64_t wantChange;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

uint64_t change(uint32_t count, uint32_t reason) { return ((uint64_t)count << 32) | reason; }

// A play head that reports whatever the test set.
struct FakePlayHead : juce::AudioPlayHead
{
  juce::Optional<PositionInfo> position;
  juce::Optional<PositionInfo> getPosition() const override { return position; }

  void set(const HostBlock& b)
  {
    if (!b.hasPosition)
    {
      position = {};
      return;
    }
    PositionInfo info;
    info.setIsPlaying(b.playing);
    if (b.bpm > 0.0) info.setBpm(b.bpm);
    info.setPpqPosition(b.ppq);
    info.setPpqPositionOfLastBarStart(b.barStart);
    info.setTimeSignature(juce::AudioPlayHead::TimeSignature{b.numerator, b.denominator});
    position = info;
  }
};

class AlignmentStepTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(AlignmentStepTest, MovesTheIntervalOnceAndRecordsItsOwnTransitions)
{
  const Case& c = GetParam();
  std::atomic<int> state{c.state};
  std::atomic<uint64_t> audioChange{0};
  std::atomic<float> hostBpm{0.0f};
  bool wasPlaying = c.wasPlaying;
  double lastPpq = c.lastPpq;
  int lastState = c.lastState;
  sorvane::HostAlignment align{state, audioChange, hostBpm, wasPlaying, lastPpq, lastState};

  auto engine = std::make_unique<NJClient>();
  engine->m_interval_samples = c.intervalLength;
  engine->m_interval_offset = kUnmoved;

  FakePlayHead head;
  ASSERT_EQ(c.blocks.size(), c.isPlaying.size());
  for (size_t i = 0; i < c.blocks.size(); ++i)
  {
    head.set(c.blocks[i]);
    HostTransport t;
    const bool has = sorvane::readHostTransport(&head, t);
    EXPECT_EQ(has, c.blocks[i].hasPosition);
    EXPECT_EQ(align.step(has ? &t : nullptr, c.blocks[i].frames, 48000.0, *engine), c.isPlaying[i])
      << "block " << i;
  }
  EXPECT_EQ(state.load(), c.wantState);
  EXPECT_EQ((int)engine->m_interval_offset, c.wantPosition);
  EXPECT_EQ(audioChange.load(), c.wantChange);
}

HostBlock noPosition() { return {false}; }
HostBlock withoutTempo(double ppq) { HostBlock b = playing(ppq); b.bpm = 0.0; return b; }
HostBlock frames(HostBlock b, int n) { b.frames = n; return b; }

INSTANTIATE_TEST_SUITE_P(
  Transport, AlignmentStepTest,
  ::testing::Values(
    // 2 beats into a 4/4 bar: the next bar line is 48000 samples ahead.
    Case{"ArmedStoppedThenStarts", kWaiting, kIdle, false, 0.0, kInterval,
         {stopped(6.0, 4.0), playing(6.0, 4.0)}, {false, false}, kActive, 336000, change(1, 3)},
    // On a bar line the next interval must begin now: the engine's "start a
    // new interval at once" position, not 0 (which would replay the running
    // interval from its start without a boundary).
    Case{"ArmedWhilePlayingOnABarLine", kWaiting, kIdle, true, 7.98, kInterval,
         {playing(8.0, 8.0)}, {false}, kActive, kInterval, change(1, 3)},
    Case{"PreRollAlignsWithTheHostsStart", kWaiting, kWaiting, false, 0.0, kInterval,
         {playing(-1.0, -4.0)}, {false}, kActive, kInterval - 24000, change(1, 3)},
    Case{"BackwardStepIsAJump", kActive, kActive, true, 10.0, kInterval,
         {playing(9.5, 8.0)}, {true}, kIdle, kUnmoved, change(1, 5)},
    // 512 frames at 120 BPM and 48 kHz: the limit is 2 x 0.0213 + 1 beats.
    Case{"ForwardWithinTheLimitKeepsTheAlignment", kActive, kActive, true, 10.0, kInterval,
         {playing(11.03, 8.0)}, {true}, kActive, kUnmoved, 0},
    Case{"ForwardBeyondTheLimitIsAJump", kActive, kActive, true, 10.0, kInterval,
         {playing(11.05, 8.0)}, {true}, kIdle, kUnmoved, change(1, 5)},
    Case{"RestartElsewhereAfterStopping", kActive, kActive, true, 9.9, kInterval,
         {stopped(10.0, 8.0), playing(20.0, 20.0)}, {false, true}, kIdle, kUnmoved, change(1, 5)},
    Case{"RestartWhereItStopped", kActive, kActive, true, 9.9, kInterval,
         {stopped(10.0, 8.0), playing(10.0, 8.0)}, {false, true}, kActive, kUnmoved, 0},
    Case{"WaitingWhileTheHostNeverPlays", kWaiting, kIdle, false, 0.0, kInterval,
         {stopped(1.0), stopped(1.0), stopped(1.0)}, {false, false, false}, kWaiting, kUnmoved, 0},
    Case{"NoPositionMeansPlayingAndNoChange", kWaiting, kIdle, false, 0.0, kInterval,
         {noPosition(), noPosition()}, {true, true}, kWaiting, kUnmoved, 0},
    Case{"IdleFollowsNothing", kIdle, kIdle, false, 0.0, kInterval,
         {stopped(3.0), playing(40.0)}, {true, true}, kIdle, kUnmoved, 0},
    Case{"NoTempoActivatesWithoutMoving", kWaiting, kIdle, false, 0.0, kInterval,
         {withoutTempo(6.0)}, {false}, kActive, kUnmoved, change(1, 3)},
    Case{"NoIntervalYetActivatesWithoutMoving", kWaiting, kIdle, false, 0.0, 0,
         {playing(6.0, 4.0)}, {false}, kActive, kUnmoved, change(1, 3)},
    // Aligned, then jumped before the session thread looked: one value with
    // the count of both and the later reason, so it publishes {Idle, 5} once.
    Case{"TwoTransitionsLeaveTheLaterOne", kWaiting, kIdle, false, 0.0, kInterval,
         {playing(6.0, 4.0), playing(6.02, 4.0), playing(2.0, 0.0)}, {false, true, true}, kIdle, 336000,
         change(2, 5)},
    // A long host block widens the limit with it.
    Case{"LongBlockWidensTheLimit", kActive, kActive, true, 10.0, kInterval,
         {frames(playing(11.3, 8.0), 4096)}, {true}, kActive, kUnmoved, 0}),
  [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A transition the session thread made meanwhile is not overwritten: the
// audio thread only exchanges from the state it expects.
TEST(AlignmentStep, LeavesAStateItDidNotExpect)
{
  std::atomic<int> state{kIdle};
  std::atomic<uint64_t> audioChange{change(7, 3)};
  std::atomic<float> hostBpm{0.0f};
  bool wasPlaying = true;
  double lastPpq = 10.0;
  int lastState = kActive;
  sorvane::HostAlignment align{state, audioChange, hostBpm, wasPlaying, lastPpq, lastState};
  auto engine = std::make_unique<NJClient>();
  HostTransport t;
  t.playing = true;
  t.hasPpq = true;
  t.ppq = 2.0; // a jump, but nothing is Active any more
  t.hasBpm = true;
  t.bpm = 90.0;
  EXPECT_TRUE(align.step(&t, 512, 48000.0, *engine));
  EXPECT_EQ(state.load(), kIdle);
  EXPECT_EQ(audioChange.load(), change(7, 3));
  EXPECT_FLOAT_EQ(hostBpm.load(), 90.0f);
  EXPECT_DOUBLE_EQ(lastPpq, 2.0);
}

// ---------------------------------------------------------------- bar length

struct BarCase
{
  const char* name;
  int numerator, denominator;
  double ppq, barStart;
  double wantQuarterNotes;
  int wantPosition;
};

void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class AlignmentBarTest : public ::testing::TestWithParam<BarCase>
{
};

TEST_P(AlignmentBarTest, BarIsNumeratorNotesOfTheDenominator)
{
  const BarCase& c = GetParam();
  HostTransport t;
  t.playing = true;
  t.hasPpq = t.hasBarStart = t.hasTimeSignature = true;
  t.ppq = c.ppq;
  t.barStart = c.barStart;
  t.numerator = c.numerator;
  t.denominator = c.denominator;
  EXPECT_DOUBLE_EQ(sorvane::quarterNotesPerBar(t), c.wantQuarterNotes);
  EXPECT_EQ(sorvane::alignedIntervalPosition(t, 120.0, 48000.0, kInterval), c.wantPosition);
}

INSTANTIATE_TEST_SUITE_P(
  TimeSignatures, AlignmentBarTest,
  ::testing::Values(
    BarCase{"FourFour", 4, 4, 6.0, 4.0, 4.0, kInterval - 2 * 24000},
    // Half notes: 3 of them are 6 quarter notes; 3 in, 3 to go.
    BarCase{"ThreeTwo", 3, 2, 3.0, 0.0, 6.0, kInterval - 3 * 24000},
    BarCase{"TwoTwo", 2, 2, 5.0, 4.0, 4.0, kInterval - 3 * 24000},
    // Eighth notes: 6 of them are 3 quarter notes; 1 in, 2 to go.
    BarCase{"SixEight", 6, 8, 4.0, 3.0, 3.0, kInterval - 2 * 24000},
    BarCase{"SevenEightOnTheBarLine", 7, 8, 7.0, 7.0, 3.5, kInterval},
    // A host whose bar start lags a whole bar behind is taken within its bar.
    BarCase{"StaleBarStart", 4, 4, 10.0, 4.0, 4.0, kInterval - 2 * 24000}),
  [](const ::testing::TestParamInfo<BarCase>& i) { return std::string(i.param.name); });

TEST(AlignmentArithmetic, FarPositionsWrapIntoTheInterval)
{
  HostTransport t;
  t.hasPpq = true;
  t.ppq = -20.0; // 20 beats of pre-roll: 480000 samples, one interval and 96000
  EXPECT_EQ(sorvane::alignedIntervalPosition(t, 120.0, 48000.0, kInterval), kInterval - 96000);
  t.ppq = -16.0; // exactly one interval ahead: a new interval now
  EXPECT_EQ(sorvane::alignedIntervalPosition(t, 120.0, 48000.0, kInterval), kInterval);
  t.ppq = -1.0e30; // nonsense from a host: still a position inside the interval
  const int far = sorvane::alignedIntervalPosition(t, 120.0, 48000.0, kInterval);
  EXPECT_GE(far, 0);
  EXPECT_LE(far, kInterval);
  EXPECT_EQ(sorvane::alignedIntervalPosition(t, 0.0, 48000.0, kInterval), -1);
  EXPECT_EQ(sorvane::alignedIntervalPosition(t, 120.0, 48000.0, 0), -1);
}

TEST(AlignmentArithmetic, LaterPiecesOfABlockAdvanceTheHostPosition)
{
  HostTransport t;
  t.playing = t.hasPpq = t.hasBpm = t.hasBarStart = true;
  t.bpm = 120.0;
  t.ppq = 7.9;
  t.barStart = 4.0;
  const HostTransport a = sorvane::advanceHostTransport(t, 4800, 48000.0); // 0.2 beats later
  EXPECT_NEAR(a.ppq, 8.1, 1e-9);
  EXPECT_DOUBLE_EQ(a.barStart, 8.0);
  t.playing = false;
  EXPECT_DOUBLE_EQ(sorvane::advanceHostTransport(t, 4800, 48000.0).ppq, 7.9);
}

} // namespace
