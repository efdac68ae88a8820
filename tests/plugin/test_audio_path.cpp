// The processor's audio path: what the host hears and what the room
// receives, not connected and connected to the loopback server, and the
// block timing handed to the loop station and the drum machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/flac_codec.h"
#include "plugin/audio_timing.h"
#include "tests/plugin/audio_path_util.h"

using audiopath::kRate;
using audiopath::Room;
using audiopath::setParameter;

namespace
{


std::unique_ptr<LarkspanJuceProcessor> preparedProcessor(int block = 512)
{
  auto p = std::make_unique<LarkspanJuceProcessor>();
  p->prepareToPlay(kRate, block);
  return p;
}

void fillConstant(juce::AudioBuffer<float>& b, float left, float right)
{
  for (int i = 0; i < b.getNumSamples(); ++i)
  {
    b.setSample(0, i, left);
    if (b.getNumChannels() > 1) b.setSample(1, i, right);
  }
}

// ---------------------------------------------------------------- not connected

struct MonitorCase
{
  const char* name;
  float localVol, localPan;
  bool localMute;
  float masterVol;
  bool masterMute;
  float wantLeft, wantRight; // for input 0.5 / 0.25
};

void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

class OfflineMonitorTest : public ::testing::TestWithParam<MonitorCase>
{
};

TEST_P(OfflineMonitorTest, HostHearsInputPairZeroThroughLocalChannelZero)
{
  const MonitorCase& c = GetParam();
  auto p = preparedProcessor();
  setParameter(*p, "localVol_0", c.localVol);
  setParameter(*p, "localPan_0", c.localPan);
  setParameter(*p, "localMute_0", c.localMute ? 1.0f : 0.0f);
  setParameter(*p, "masterVol", c.masterVol);
  setParameter(*p, "masterMute", c.masterMute ? 1.0f : 0.0f);

  juce::AudioBuffer<float> b(2, 512);
  juce::MidiBuffer midi;
  fillConstant(b, 0.5f, 0.25f);
  p->processBlock(b, midi);
  for (int i = 0; i < 512; i += 37)
  {
    ASSERT_NEAR(b.getSample(0, i), c.wantLeft, 1e-6f) << i;
    ASSERT_NEAR(b.getSample(1, i), c.wantRight, 1e-6f) << i;
  }
  EXPECT_NEAR(p->outputPeakL.load(), c.wantLeft, 1e-6f);
  EXPECT_NEAR(p->outputPeakR.load(), c.wantRight, 1e-6f);
  // The local meter shows the input whatever the gains.
  EXPECT_FLOAT_EQ(p->localPeakL[0].load(), 0.5f);
  EXPECT_FLOAT_EQ(p->localPeakR[0].load(), 0.25f);
}

INSTANTIATE_TEST_SUITE_P(
  PanLaw, OfflineMonitorTest,
  ::testing::Values(MonitorCase{"HardLeftSilencesTheRight", 0.8f, -1.0f, false, 0.5f, false, 0.5f * 0.4f, 0.0f},
                    MonitorCase{"HalfRightTurnsTheLeftDown", 1.0f, 0.5f, false, 1.0f, false, 0.25f, 0.25f},
                    MonitorCase{"CentreKeepsBothSides", 1.5f, 0.0f, false, 1.0f, false, 0.75f, 0.375f},
                    MonitorCase{"LocalMute", 1.0f, 0.0f, true, 1.0f, false, 0.0f, 0.0f},
                    MonitorCase{"MasterMute", 1.0f, 0.0f, false, 1.0f, true, 0.0f, 0.0f}),
  [](const ::testing::TestParamInfo<MonitorCase>& i) { return std::string(i.param.name); });

struct BusCase
{
  const char* name;
  juce::AudioChannelSet input;
  float wantLeft, wantRight; // host channel 0 carries 0.5, channel 1 0.25
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class InputBusTest : public ::testing::TestWithParam<BusCase>
{
};

TEST_P(InputBusTest, InputBusBecomesInputPairZero)
{
  const BusCase& c = GetParam();
  auto p = std::make_unique<LarkspanJuceProcessor>();
  juce::AudioProcessor::BusesLayout layout;
  layout.inputBuses.add(c.input);
  layout.outputBuses.add(juce::AudioChannelSet::stereo());
  ASSERT_TRUE(p->setBusesLayout(layout));
  p->prepareToPlay(kRate, 256);

  juce::AudioBuffer<float> b(2, 256);
  juce::MidiBuffer midi;
  fillConstant(b, 0.5f, 0.25f); // a mono bus reads channel 0 only
  p->processBlock(b, midi);
  ASSERT_EQ(p->inputScratch.getNumChannels(), 2);
  EXPECT_FLOAT_EQ(p->inputScratch.getSample(0, 100), c.wantLeft);
  EXPECT_FLOAT_EQ(p->inputScratch.getSample(1, 100), c.wantRight);
  EXPECT_FLOAT_EQ(b.getSample(0, 100), c.wantLeft);
  EXPECT_FLOAT_EQ(b.getSample(1, 100), c.wantRight);
}

INSTANTIATE_TEST_SUITE_P(
  Layouts, InputBusTest,
  ::testing::Values(BusCase{"Stereo", juce::AudioChannelSet::stereo(), 0.5f, 0.25f},
                    BusCase{"MonoFeedsBothSides", juce::AudioChannelSet::mono(), 0.5f, 0.5f},
                    BusCase{"DisabledIsSilent", juce::AudioChannelSet::disabled(), 0.0f, 0.0f}),
  [](const ::testing::TestParamInfo<BusCase>& i) { return std::string(i.param.name); });

// A host that hands over fewer channels than the layout it accepted.
TEST(AudioPath, ShortHostBufferIsNotReadOrWrittenPastItsEnd)
{
  auto p = preparedProcessor();
  juce::AudioBuffer<float> b(1, 256);
  juce::MidiBuffer midi;
  fillConstant(b, 0.5f, 0.0f);
  p->processBlock(b, midi);
  EXPECT_FLOAT_EQ(b.getSample(0, 10), 0.5f);
  EXPECT_FLOAT_EQ(p->inputScratch.getSample(1, 10), 0.0f);
}

TEST(AudioPath, EmptyBlockZeroesThePeaks)
{
  auto p = preparedProcessor();
  p->outputPeakL = 0.7f;
  p->localPeakL[0] = 0.7f;
  juce::AudioBuffer<float> b(2, 0);
  juce::MidiBuffer midi;
  p->processBlock(b, midi);
  EXPECT_EQ(p->outputPeakL.load(), 0.0f);
  EXPECT_EQ(p->localPeakL[0].load(), 0.0f);
}

TEST(AudioPath, MetronomeParametersReachTheEngineUnlessListening)
{
  auto p = preparedProcessor();
  setParameter(*p, "metroVol", 1.25f);
  setParameter(*p, "metroMute", 1.0f);
  setParameter(*p, "masterVol", 0.5f);
  juce::AudioBuffer<float> b(2, 64);
  juce::MidiBuffer midi;
  p->processBlock(b, midi);
  EXPECT_FLOAT_EQ(p->njClient->m_metro_volume, 1.25f);
  EXPECT_TRUE(p->njClient->m_metro_mute);
  EXPECT_FLOAT_EQ(p->njClient->m_master_volume, 0.5f);

  // Whatever another thread left in the engine, the visit silences the
  // metronome and its end brings the parameter back.
  p->prelistenActive = true;
  p->njClient->m_metro_volume = 0.9f;
  p->processBlock(b, midi);
  EXPECT_EQ((float)p->njClient->m_metro_volume, 0.0f);
  p->prelistenActive = false;
  p->processBlock(b, midi);
  EXPECT_FLOAT_EQ(p->njClient->m_metro_volume, 1.25f);
}

// ---------------------------------------------------------------- offline clock

struct ClockCase
{
  const char* name;
  float bpm;
  int bpi;
  bool drumsFirst;       // the drums run this many frames before the loop is armed
  int64_t drumFrames;
  double wantStartBeat;  // beatPosition of the first block after arming
  int64_t wantBoundary;  // absolute frame of the first boundary after arming
  int wantInterval;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class OfflineClockTest : public ::testing::TestWithParam<ClockCase>
{
};

TEST_P(OfflineClockTest, ArmedLoopGetsItsBoundary)
{
  const ClockCase& c = GetParam();
  sorvane::LoopStation clock;
  clock.localBpm = c.bpm;
  clock.localBpi = c.bpi;
  const int block = 512;
  int64_t frame = 0;
  if (c.drumsFirst)
    for (; frame < c.drumFrames; frame += block) sorvane::offlineClockTiming(clock, true, block, kRate);
  const int64_t armedAt = frame;
  clock.toggleRequest[0] = true;

  int64_t boundary = -1;
  for (int k = 0; k < 2000 && boundary < 0; ++k, frame += block)
  {
    const sorvane::BlockTiming t = sorvane::offlineClockTiming(clock, c.drumsFirst, block, kRate);
    EXPECT_TRUE(clock.clockRunning);
    EXPECT_EQ(t.intervalSamples, c.wantInterval);
    EXPECT_FLOAT_EQ(t.tempoBpm, std::clamp(c.bpm, 40.0f, 300.0f));
    if (k == 0) { EXPECT_NEAR(t.beatPosition, c.wantStartBeat, 1e-9); }
    if (t.boundaryFrame >= 0) boundary = frame + t.boundaryFrame;
  }
  EXPECT_EQ(boundary, c.wantBoundary) << "armed at " << armedAt;
}

INSTANTIATE_TEST_SUITE_P(
  Clock, OfflineClockTest,
  ::testing::Values(
    // Four beats of count-in: from beat 12 to 16 is 2 s.
    ClockCase{"CountInBeforeTheFirstBoundary", 120.0f, 16, false, 0, 12.0, 96000, 384000},
    ClockCase{"NoCountInForFourBeats", 120.0f, 4, false, 0, 0.0, 96000, 96000},
    ClockCase{"NoCountInForThreeBeats", 120.0f, 3, false, 0, 0.0, 72000, 72000},
    // Running drums keep their interval: the loop waits for its next wrap.
    ClockCase{"DrumsAlreadyPlaying", 120.0f, 16, true, 51200, 51200.0 / 24000.0, 384000, 384000},
    ClockCase{"TempoAndLengthAreLimited", 500.0f, 400, false, 0, 188.0, 4 * 9600, 192 * 9600}),
  [](const ::testing::TestParamInfo<ClockCase>& i) { return std::string(i.param.name); });

TEST(OfflineClock, StopsAndResetsWhenNothingNeedsIt)
{
  sorvane::LoopStation clock;
  clock.clockRunning = true;
  clock.clockPosition = 5.5;
  clock.localBeat = 5;
  const sorvane::BlockTiming t = sorvane::offlineClockTiming(clock, false, 512, kRate);
  EXPECT_FALSE(clock.clockRunning);
  EXPECT_EQ(clock.clockPosition, 0.0);
  EXPECT_EQ(clock.localBeat.load(), 0);
  EXPECT_EQ(t.beatPosition, -1.0);
  EXPECT_EQ(t.boundaryFrame, -1);
}

// Whether a loop track keeps the clock running is the tracks' own state
// (LoopStation::needsClock), not what was last published for the window.
TEST(OfflineClock, RunsWhileATrackIsBusyByTheTracksOwnState)
{
  struct Case
  {
    const char* name;
    sorvane::LoopSlotState state; // the track's own state
    int published;                // what the window was last shown
    bool request;
    bool running;
  } cases[] = {
    {"armed, not yet shown", sorvane::LoopArmed, 0, false, true},
    {"recording, not yet shown", sorvane::LoopRecording, 0, false, true},
    {"cleared, still shown as playing", sorvane::LoopEmpty, 3, false, false},
    {"empty with a request", sorvane::LoopEmpty, 0, true, true},
    {"playing", sorvane::LoopPlaying, 3, false, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    sorvane::LoopStation clock;
    clock.slots[1].state = c.state;
    clock.slotState[1] = c.published;
    clock.toggleRequest[1] = c.request;
    EXPECT_EQ(clock.needsClock(), c.running);
    const sorvane::BlockTiming t = sorvane::offlineClockTiming(clock, false, 512, kRate);
    EXPECT_EQ(clock.clockRunning, c.running);
    EXPECT_EQ(t.beatPosition >= 0.0, c.running);
  }
}

TEST(OfflineClock, ConnectedBlocksStopItSoItCountsInAgainAfterADisconnect)
{
  Room room(240, 2, 512);
  ASSERT_TRUE(room.connect(true));
  room.proc->loopStation.clockRunning = true;
  room.proc->loopStation.clockPosition = 3.0;
  room.run([](int64_t, int) { return 0.0f; });
  EXPECT_FALSE(room.proc->loopStation.clockRunning);
}

// ---------------------------------------------------------------- room timing

struct RoomTimingCase
{
  const char* name;
  int offset, length, frames;
  float roomBpm;
  int roomBpi;
  double wantBeat;
  int wantBoundary, wantInterval;
  float wantTempo;
};

void PrintTo(const RoomTimingCase& c, std::ostream* os) { *os << c.name; }

class RoomTimingTest : public ::testing::TestWithParam<RoomTimingCase>
{
};

TEST_P(RoomTimingTest, FollowsTheEnginesInterval)
{
  const RoomTimingCase& c = GetParam();
  auto engine = std::make_unique<NJClient>();
  engine->m_interval_offset = c.offset;
  engine->m_interval_samples = c.length;
  const sorvane::BlockTiming t = sorvane::roomTiming(*engine, c.roomBpm, c.roomBpi, c.frames, kRate);
  EXPECT_NEAR(t.beatPosition, c.wantBeat, 1e-9);
  EXPECT_EQ(t.boundaryFrame, c.wantBoundary);
  EXPECT_EQ(t.intervalSamples, c.wantInterval);
  EXPECT_FLOAT_EQ(t.tempoBpm, c.wantTempo);
}

INSTANTIATE_TEST_SUITE_P(
  Timing, RoomTimingTest,
  ::testing::Values(
    RoomTimingCase{"MidInterval", 96000, 384000, 512, 120.0f, 16, 4.0, -1, 384000, 120.0f},
    RoomTimingCase{"BoundaryInsideTheBlock", 383900, 384000, 512, 120.0f, 16, 383900.0 / 24000.0, 100, 384000, 120.0f},
    RoomTimingCase{"EndingAtTheBlockEndBeginsInTheNext", 383488, 384000, 512, 95.0f, 16, 383488.0 / 24000.0, -1,
                   384000, 95.0f},
    RoomTimingCase{"AtTheEndBeginsNow", 384000, 384000, 512, 300.0f, 16, 16.0, 0, 384000, 300.0f},
    RoomTimingCase{"BeforeTheFirstInterval", -1, 1000, 512, 120.0f, 4, 0.0, -1, 1000, 120.0f},
    // No interval yet: loop progress is measured against 8 s of samples.
    RoomTimingCase{"IntervalBelowOne", 0, 0, 512, 120.0f, 16, -1.0, -1, 8 * kRate, 120.0f},
    RoomTimingCase{"TempoOutsideTheRange", 0, 1000, 512, 301.0f, 0, -1.0, -1, 1000, 120.0f}),
  [](const ::testing::TestParamInfo<RoomTimingCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- connected

struct FoldCase
{
  const char* name;
  float masterVol;
  bool masterMute;
  float wantRoom; // of the monitored input 0.25, through the engine's pair 0
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class ConnectedFoldTest : public ::testing::TestWithParam<FoldCase>
{
};

// Routing off: the main output is the engine's pair 0 (our own channel,
// monitored, under the master) plus the metronome at its own level.
TEST_P(ConnectedFoldTest, MasterScalesTheRoomButNotTheMetronome)
{
  const FoldCase& c = GetParam();
  Room room(240, 2, 512); // a beat every 12000 frames
  ASSERT_TRUE(room.connect(true));
  setParameter(*room.proc, "masterVol", c.masterVol);
  setParameter(*room.proc, "masterMute", c.masterMute ? 1.0f : 0.0f);
  setParameter(*room.proc, "metroVol", 0.5f);

  float metronomePeak = 0.0f;
  for (int k = 0; k < 60; ++k)
  {
    room.run([](int64_t, int) { return 0.25f; });
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < room.block; ++i)
      {
        const float metro = room.proc->outputScratch.getSample(32 + ch, i);
        metronomePeak = std::max(metronomePeak, std::fabs(metro));
        ASSERT_NEAR(room.buffer.getSample(ch, i) - metro, c.wantRoom, 1e-5f) << "block " << k << " frame " << i;
      }
  }
  EXPECT_GT(metronomePeak, 0.1f) << "the metronome clicked";
  EXPECT_EQ(room.engine().bq_drops.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Master, ConnectedFoldTest,
                         ::testing::Values(FoldCase{"FullVolume", 1.0f, false, 0.25f},
                                           FoldCase{"HalfVolume", 0.5f, false, 0.125f},
                                           FoldCase{"VolumeZero", 0.0f, false, 0.0f},
                                           FoldCase{"Muted", 1.0f, true, 0.0f}),
                         [](const ::testing::TestParamInfo<FoldCase>& i) { return std::string(i.param.name); });

// A remote channel routed to its own pair reaches the main output under the
// master's gain and pan, which the engine itself applies only to pair 0.
TEST(ConnectedAudioPath, RoutedPairsFoldIntoTheMainOutputUnderTheMaster)
{
  Room room(240, 2, 512);
  setParameter(*room.proc, "masterVol", 0.5f);
  setParameter(*room.proc, "metroMute", 1.0f);
  ASSERT_TRUE(room.connect(false));
  ASSERT_TRUE(room.addMusician([](int64_t, int) { return 0.4f; }));
  {
    const juce::ScopedLock lock(room.proc->clientLock);
    ASSERT_TRUE(room.pumpUntil([&] { return room.engine().GetUserChannelState(0, 0) != nullptr; }));
    room.engine().SetUserChannelState(0, 0, false, false, false, 0, false, 0, false, false, false, false, true, 2);
  }
  room.engine().m_master_pan = 0.5f;

  const float wantL = 0.4f * 0.5f * 0.5f, wantR = 0.4f * 0.5f;
  int64_t heard = 0;
  for (int k = 0; k < 8 * 24000 / 512; ++k)
  {
    room.run([](int64_t, int) { return 0.0f; });
    for (int i = 0; i < room.block; ++i)
    {
      const float l = room.buffer.getSample(0, i), r = room.buffer.getSample(1, i);
      EXPECT_EQ(room.proc->outputScratch.getSample(2, i) == 0.0f, l == 0.0f) << "only the routed pair sounds";
      if (l == 0.0f && r == 0.0f) continue;
      ASSERT_NEAR(l, wantL, 1e-3f) << "block " << k << " frame " << i;
      ASSERT_NEAR(r, wantR, 1e-3f) << "block " << k << " frame " << i;
      ++heard;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(heard, 2 * 24000);
}

// The safe disconnect waits for the audio thread to leave the engine: the
// mark is up while the engine runs our block and down once it is done.
TEST(ConnectedAudioPath, MarksItselfInsideTheEngineOnlyWhileInIt)
{
  Room room(240, 2, 512);
  ASSERT_TRUE(room.connect(true));
  struct Probe
  {
    LarkspanJuceProcessor* p;
    int calls = 0, inside = 0;
  } probe{room.proc.get()};
  room.engine().SetLocalChannelProcessor(
    0,
    [](float*, int, void* inst) {
      auto* pr = static_cast<Probe*>(inst);
      ++pr->calls;
      if (pr->p->audioInsideEngine.load() == 1) ++pr->inside;
    },
    &probe);
  for (int k = 0; k < 4; ++k)
  {
    room.run([](int64_t, int) { return 0.1f; });
    EXPECT_EQ(room.proc->audioInsideEngine.load(), 0);
  }
  EXPECT_GT(probe.calls, 0);
  EXPECT_EQ(probe.inside, probe.calls);

  // A published disconnect keeps the next block out of the engine (with the
  // session thread stopped, so nothing publishes the real status again).
  room.proc->releaseResources();
  room.engine().m_cached_status.store(-1, std::memory_order_release);
  const int calls = probe.calls;
  juce::AudioBuffer<float> b(2, 512);
  juce::MidiBuffer midi;
  room.proc->processBlock(b, midi);
  EXPECT_EQ(probe.calls, calls);
  EXPECT_EQ(room.proc->audioInsideEngine.load(), 0);
  room.engine().SetLocalChannelProcessor(0, nullptr, nullptr);
}

// A play head that reports whatever the test set.
struct TestPlayHead : juce::AudioPlayHead
{
  bool playing = false;
  double ppq = 0.0, barStart = 0.0;
  juce::Optional<PositionInfo> getPosition() const override
  {
    PositionInfo info;
    info.setIsPlaying(playing);
    info.setBpm(120.0);
    info.setPpqPosition(ppq);
    info.setPpqPositionOfLastBarStart(barStart);
    info.setTimeSignature(juce::AudioPlayHead::TimeSignature{4, 4});
    return info;
  }
};

struct BarLineCase
{
  const char* name;
  double startPpq, barStart;
  int64_t framesToBarLine; // from the first playing block's start
};

void PrintTo(const BarLineCase& c, std::ostream* os) { *os << c.name; }

class ConnectedAlignmentTest : public ::testing::TestWithParam<BarLineCase>
{
};

// Armed while the host stands still; when it starts, the room's next
// interval begins exactly on the host's next bar line.
TEST_P(ConnectedAlignmentTest, NextIntervalBeginsOnTheHostsBarLine)
{
  const BarLineCase& c = GetParam();
  Room room(120, 16, 512); // 384000-frame intervals, 24000 frames a beat
  ASSERT_TRUE(room.connect(true));
  TestPlayHead head;
  head.ppq = c.startPpq;
  head.barStart = c.barStart;
  room.proc->setPlayHead(&head);
  auto silence = [](int64_t, int) { return 0.0f; };
  for (int k = 0; k < 4; ++k) room.run(silence);
  room.proc->dawSyncState = 1; // armed
  for (int k = 0; k < 3; ++k) room.run(silence);
  EXPECT_EQ(room.proc->dawSyncState.load(), 1) << "waits for the host to start";

  head.playing = true;
  const int countBefore = room.engine().m_interval_count;
  int64_t played = 0;
  int64_t boundaryAt = -1;
  while (played < c.framesToBarLine + 1024 && boundaryAt < 0)
  {
    const int count = room.engine().m_interval_count;
    room.run(silence);
    if (room.engine().m_interval_count != count)
      boundaryAt = played + room.block - room.engine().m_interval_offset;
    played += room.block;
    head.ppq += room.block / 24000.0;
    head.barStart = c.barStart + 4.0 * std::floor((head.ppq - c.barStart) / 4.0);
  }
  room.proc->setPlayHead(nullptr);
  EXPECT_EQ(room.proc->dawSyncState.load(), 2);
  EXPECT_EQ(room.proc->dawSyncAudioChange.load(), (1ull << 32) | 3u);
  EXPECT_EQ(room.engine().m_interval_count, countBefore + 1);
  EXPECT_EQ(boundaryAt, c.framesToBarLine);
}

INSTANTIATE_TEST_SUITE_P(
  Host, ConnectedAlignmentTest,
  ::testing::Values(BarLineCase{"TwoBeatsIntoTheBar", 6.0, 4.0, 48000},
                    // On the bar line the new interval begins at once.
                    BarLineCase{"OnTheBarLine", 8.0, 8.0, 0},
                    BarLineCase{"PreRoll", -1.0, -4.0, 24000}),
  [](const ::testing::TestParamInfo<BarLineCase>& i) { return std::string(i.param.name); });

// A listen-only visit: the room at the listening volume, our own input at
// its own gain, and no metronome however loud its parameter.
TEST(ConnectedAudioPath, ListenOnlyVisitScalesOnlyTheRoom)
{
  Room room(240, 2, 512); // half-second intervals of 24000 frames
  room.proc->prelistenActive = true;
  room.proc->prelistenVolume = 0.5f;
  setParameter(*room.proc, "metroVol", 1.0f);
  setParameter(*room.proc, "localVol_0", 0.8f);
  ASSERT_TRUE(room.connect(false));
  ASSERT_TRUE(room.addMusician([](int64_t, int) { return 0.4f; }));

  const float monitor = 0.1f * 0.8f;
  const float withRoom = 0.5f * 0.4f + monitor;
  int64_t roomFrames = 0;
  for (int k = 0; k < 8 * 24000 / 512; ++k)
  {
    room.run([](int64_t, int) { return 0.1f; });
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < room.block; ++i)
      {
        const float v = room.buffer.getSample(ch, i);
        const bool quiet = std::fabs(v - monitor) < 1e-3f, heard = std::fabs(v - withRoom) < 1e-3f;
        ASSERT_TRUE(quiet || heard) << "block " << k << " frame " << i << " channel " << ch << ": " << v;
        if (heard && ch == 0) ++roomFrames;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let the room's upload travel
  }
  EXPECT_GE(roomFrames, 2 * 24000) << "the other musician was heard";
  EXPECT_FLOAT_EQ(room.proc->localPeakL[0].load(), 0.1f);
  EXPECT_EQ((float)room.engine().m_metro_volume, 0.0f);
}

// Decodes what the server received of each complete interval upload.
std::vector<std::vector<float>> uploadedIntervals(const sorvane_test::NinjamServer& server, int client)
{
  std::map<std::vector<unsigned char>, std::vector<unsigned char>> bytes;
  std::vector<std::vector<unsigned char>> complete;
  for (const auto& f : server.Received(client, 0x84))
  {
    if (f.payload.size() < 17) continue;
    std::vector<unsigned char> guid(f.payload.begin(), f.payload.begin() + 16);
    auto& b = bytes[guid];
    b.insert(b.end(), f.payload.begin() + 17, f.payload.end());
    if (f.payload[16] & 1) complete.push_back(guid);
  }
  std::vector<std::vector<float>> out;
  for (const auto& guid : complete)
  {
    const auto& data = bytes[guid];
    if (data.empty()) continue;
    FlacDecoder dec;
    std::vector<float> samples;
    size_t pos = 0;
    auto drain = [&] {
      while (dec.Available() > 0)
      {
        samples.insert(samples.end(), dec.Get(), dec.Get() + dec.Available());
        dec.Skip(dec.Available());
      }
    };
    while (pos < data.size())
    {
      const int n = (int)std::min<size_t>(4096, data.size() - pos);
      void* dst = dec.DecodeGetSrcBuffer(n);
      if (!dst) break;
      memcpy(dst, data.data() + pos, (size_t)n);
      dec.DecodeWrote(n);
      pos += (size_t)n;
      drain();
    }
    while (dec.DecodeGetSrcBuffer(1))
    {
      dec.DecodeWrote(0);
      if (dec.Available() <= 0) break;
      drain();
    }
    out.push_back(std::move(samples));
  }
  return out;
}

// Host blocks above the engine's 2048-frame limit reach it in pieces, so the
// musician hears every frame and the room receives whole intervals.
TEST(ConnectedAudioPath, LongHostBlockIsHeardAndUploadedWhole)
{
  constexpr int kBlock = 4096;
  constexpr int kInterval = 24000;
  Room room(240, 2, kBlock);
  ASSERT_TRUE(room.connect(true));
  const int client = room.server->ClientByUser("anna");
  ASSERT_GE(client, 0);

  std::vector<float> sent;
  for (int k = 0; k < 7 * kInterval / kBlock; ++k)
  {
    const int64_t first = room.framesIn;
    room.run(audiopath::frameValue);
    for (int i = 0; i < kBlock; ++i)
    {
      // Everything but the metronome's clicks is our own input, monitored.
      for (int ch = 0; ch < 2; ++ch)
        ASSERT_NEAR(room.buffer.getSample(ch, i) - room.proc->outputScratch.getSample(32 + ch, i),
                    audiopath::frameValue(first + i, ch), 1e-6f)
          << "block " << k << " frame " << i << " channel " << ch;
    }
  }
  ASSERT_TRUE(room.pumpUntil([&] { return uploadedIntervals(*room.server, client).size() >= 4; }));
  EXPECT_EQ(room.engine().bq_drops.load(), 0u);

  const auto intervals = uploadedIntervals(*room.server, client);
  for (size_t k = 0; k < intervals.size(); ++k)
  {
    ASSERT_EQ(intervals[k].size(), (size_t)kInterval * 2) << "interval " << k;
    // Interleaved frames; the first one tells where in the input it began.
    const float first = intervals[k][0];
    int64_t start = -1;
    for (int64_t n = 0; n < room.framesIn && start < 0; ++n)
      if (std::fabs(audiopath::frameValue(n, 0) - first) < 1e-4f &&
          std::fabs(audiopath::frameValue(n + 1, 0) - intervals[k][2]) < 1e-4f &&
          std::fabs(audiopath::frameValue(n + 2, 0) - intervals[k][4]) < 1e-4f)
        start = n;
    ASSERT_GE(start, 0) << "interval " << k;
    for (int i = 0; i < kInterval; i += 7)
      ASSERT_NEAR(intervals[k][(size_t)i * 2 + 1], audiopath::frameValue(start + i, 1), 1e-4f)
        << "interval " << k << " frame " << i;
  }
}

} // namespace
