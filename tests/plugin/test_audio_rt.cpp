// The audio path must be real-time safe: in steady state processBlock takes
// no lock and allocates nothing, connected with remote channels playing,
// during a listen-only visit and not connected. This executable replaces
// the global allocation functions and the pthread mutex entry points and
// counts every call made on the host's audio thread inside processBlock,
// while the session side runs on another thread as in the plug-in.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/plugin/audio_path_util.h"

#include "support/rt_counting.h"

namespace
{

using audiopath::Room;


struct Counts
{
  long allocs, frees, locks;
};
Counts snapshot() { return {g_allocs.load(), g_frees.load(), g_locks.load()}; }

// A host transport that plays on, block after block.
struct PlayingHead : juce::AudioPlayHead
{
  std::atomic<double> ppq{0.0};
  juce::Optional<PositionInfo> getPosition() const override
  {
    PositionInfo info;
    info.setIsPlaying(true);
    info.setBpm(240.0);
    info.setPpqPosition(ppq.load());
    info.setPpqPositionOfLastBarStart(std::floor(ppq.load() / 4.0) * 4.0);
    info.setTimeSignature(juce::AudioPlayHead::TimeSignature{4, 4});
    return info;
  }
};

enum class Mode
{
  Connected,
  Listening,
  NotConnected
};

struct RtCase
{
  const char* name;
  Mode mode;
  int block;
};

void PrintTo(const RtCase& c, std::ostream* os) { *os << c.name; }

class AudioPathRealtimeThreadTest : public ::testing::TestWithParam<RtCase>
{
};

// The host's audio thread runs our processBlock and, in step, the other
// musician's engine; this thread runs both session sides meanwhile.
TEST_P(AudioPathRealtimeThreadTest, ProcessBlockTakesNoLockAndAllocatesNothingInSteadyState)
{
  const RtCase& c = GetParam();
  constexpr int kInterval = 24000; // 240 BPM, 2 beats
  constexpr int kWarmIntervals = 3;
  constexpr int kWatchIntervals = 5;
  Room room(240, 2, c.block);
  LarkspanJuceProcessor& p = *room.proc;
  PlayingHead head;
  p.setPlayHead(&head);
  p.drumMachine.playing = true; // keeps the offline clock running
  p.dawSyncState = 1;           // armed: the first playing block aligns
  if (c.mode != Mode::NotConnected)
  {
    p.prelistenActive = c.mode == Mode::Listening;
    ASSERT_TRUE(room.connect(c.mode == Mode::Connected, NJ_CODEC_VORBIS));
    // The room plays FLAC: libvorbis grows the block storage of every new
    // stream while decoding it, inside the decoder, which the engine allows
    // and which would hide what this test looks for.
    ASSERT_TRUE(room.addMusician(
      [](int64_t n, int ch) { return 0.3f * (float)std::sin(0.01 * (double)n + ch) + audiopath::frameValue(n, ch) * 0.05f; },
      NJ_CODEC_FLAC));
    // A second remote channel, mono, from the same musician.
    room.other->SetLocalChannelInfo(1, "Ch2", true, 1, true, 64, true, true, true, 0);
    room.other->NotifyServerOfChannelChange();
  }

  std::atomic<bool> done{false};
  Counts from{}, to{};
  long watchedBlocks = 0, loudBlocks = 0;
  const long warmBlocks = (long)kWarmIntervals * kInterval / c.block;
  const long totalBlocks = warmBlocks + (long)kWatchIntervals * kInterval / c.block;

  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, c.block);
    juce::MidiBuffer midi;
    int64_t frame = 0;
    for (long k = 0; k < totalBlocks; ++k)
    {
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < c.block; ++i) buffer.setSample(ch, i, 0.1f * (float)std::sin(0.003 * (double)(frame + i)));
      if (k == warmBlocks) from = snapshot();
      t_watched = k >= warmBlocks;
      p.processBlock(buffer, midi);
      t_watched = false;
      frame += c.block;
      head.ppq = head.ppq.load() + (double)c.block / audiopath::kRate * 4.0;
      room.runOther();
      if (k >= warmBlocks)
      {
        ++watchedBlocks;
        if (std::fabs(buffer.getSample(0, c.block / 2)) > 1e-4f) ++loudBlocks;
      }
      // About four times real time: the room's streams have time to travel.
      std::this_thread::sleep_for(std::chrono::microseconds(c.block * 1000000LL / audiopath::kRate / 4));
    }
    to = snapshot();
    done.store(true, std::memory_order_release);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
  {
    room.pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  audio.join();
  p.setPlayHead(nullptr);
  ASSERT_TRUE(done.load());

  EXPECT_GT(watchedBlocks, 0);
  EXPECT_GT(loudBlocks, watchedBlocks * 9 / 10) << "something was playing";
  EXPECT_EQ(to.allocs - from.allocs, 0) << "allocations on the audio thread";
  EXPECT_EQ(to.frees - from.frees, 0) << "frees on the audio thread";
#ifdef RT_COUNTS_LOCKS
  EXPECT_EQ(to.locks - from.locks, 0) << "mutex locks on the audio thread";
#endif
  if (c.mode != Mode::NotConnected)
  {
    EXPECT_EQ(p.dawSyncState.load(), 2) << "aligned with the host on the way";
    EXPECT_EQ(room.engine().bq_drops.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Modes, AudioPathRealtimeThreadTest,
  ::testing::Values(RtCase{"ConnectedWithRemoteChannels", Mode::Connected, 512},
                    RtCase{"ConnectedSmallBlocks", Mode::Connected, 64},
                    RtCase{"ConnectedLongHostBlocks", Mode::Connected, 4096},
                    RtCase{"ListenOnlyVisit", Mode::Listening, 512},
                    RtCase{"NotConnected", Mode::NotConnected, 512}),
  [](const ::testing::TestParamInfo<RtCase>& i) { return std::string(i.param.name); });

} // namespace
