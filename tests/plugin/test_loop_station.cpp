#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "plugin/loop_station.h"

#include "drum_alloc_hooks.h"

using sorvane::BlockTiming;
using sorvane::LoopSlot;
using sorvane::LoopStation;

namespace
{

// The dry input: a distinct, never-zero value per frame and side.
float inputLeft(long frame) { return 0.001f * (float)(frame % 997 + 1); }
float inputRight(long frame) { return -0.001f * (float)(frame % 991 + 1); }

// Drives a station with intervals of a fixed length: boundaries fall on
// frames firstBoundary + k x interval of a running frame count.
class LoopDriver
{
public:
  LoopDriver(LoopStation& s, long interval_, long firstBoundary_)
      : station(s), interval(interval_), firstBoundary(firstBoundary_)
  {
  }

  // Runs n frames in blocks; out receives pair 0 (which starts silent).
  void run(long n, int block = 512, std::vector<float>* outL = nullptr, std::vector<float>* outR = nullptr)
  {
    std::vector<float> l(block), r(block), dl(block), dr(block);
    while (n > 0)
    {
      const int len = (int)std::min<long>(block, n);
      for (int i = 0; i < len; ++i)
      {
        l[i] = r[i] = 0.0f;
        dl[i] = inputLeft(frame + i);
        dr[i] = inputRight(frame + i);
      }
      BlockTiming t;
      t.intervalSamples = (int)interval;
      t.boundaryFrame = -1;
      for (int i = 0; i < len; ++i)
        if (frame + i >= firstBoundary && (frame + i - firstBoundary) % interval == 0)
        {
          t.boundaryFrame = i;
          break;
        }
      station.process(l.data(), r.data(), dl.data(), dr.data(), len, t);
      if (outL != nullptr)
        outL->insert(outL->end(), l.begin(), l.begin() + len);
      if (outR != nullptr)
        outR->insert(outR->end(), r.begin(), r.begin() + len);
      frame += len;
      n -= len;
    }
  }

  LoopStation& station;
  long interval, firstBoundary;
  long frame = 0;
};

TEST(LoopStation, CapacityIsSixtySecondsUpToTheLimit)
{
  struct Case
  {
    double rate;
    uint64_t capacity;
  } cases[] = {{48000.0, 2880000}, {44100.0, 2646000}, {96000.0, 5760000},
               {192000.0, 5760000}, {0.0, 2880000},    {8000.0, 2880000}};
  for (const auto& c : cases)
  {
    LoopStation s;
    ASSERT_TRUE(s.prepare(c.rate));
    EXPECT_EQ(c.capacity, s.getCapacity()) << c.rate;
    for (const auto& slot : s.slots)
    {
      EXPECT_EQ(c.capacity, slot.left.size());
      EXPECT_EQ(c.capacity, slot.right.size());
    }
  }
}

TEST(LoopStation, OneIntervalIsRecordedExactlyWithFadedEnds)
{
  struct Case
  {
    double rate;
    long interval; // 8 seconds
    uint64_t fade;
  } cases[] = {{48000.0, 384000, 240}, {44100.0, 352800, 220}};
  for (const auto& c : cases)
  {
    LoopStation s;
    ASSERT_TRUE(s.prepare(c.rate));
    LoopDriver d(s, c.interval, 1000);
    s.toggleRequest[0] = true;
    d.run(500);
    EXPECT_EQ(sorvane::LoopArmed, s.slots[0].state);
    d.run(1000 + c.interval - 500); // through the first boundary and the whole interval
    ASSERT_EQ(sorvane::LoopRecording, s.slots[0].state) << c.rate;
    EXPECT_EQ((uint64_t)c.interval, s.slots[0].writePos);

    // The closing boundary finishes the take and plays its first frame.
    std::vector<float> outL;
    d.run(c.interval + 6000, 512, &outL);
    const LoopSlot& slot = s.slots[0];
    ASSERT_EQ(sorvane::LoopPlaying, slot.state) << c.rate;
    ASSERT_EQ((uint64_t)c.interval, slot.length);

    // Frame k of the loop is the input of frame 1000 + k, faded over f frames at both ends.
    const uint64_t f = c.fade;
    for (uint64_t k : {(uint64_t)0, (uint64_t)1, f / 2, f - 1, f, f + 1, (uint64_t)c.interval / 2})
    {
      const float g = k < f ? (float)k / (float)f : 1.0f;
      EXPECT_FLOAT_EQ(inputLeft(1000 + (long)k) * g, slot.left[k]) << c.rate << " frame " << k;
      EXPECT_FLOAT_EQ(inputRight(1000 + (long)k) * g, slot.right[k]) << c.rate << " frame " << k;
    }
    for (uint64_t k : {(uint64_t)0, f - 1, f})
    {
      const uint64_t e = (uint64_t)c.interval - 1 - k;
      const float g = k < f ? (float)k / (float)f : 1.0f;
      EXPECT_FLOAT_EQ(inputLeft(1000 + (long)e) * g, slot.left[e]) << c.rate << " from end " << k;
    }

    // It plays from the closing boundary on and again from the next one.
    for (long k : {0L, 300L, 5000L})
    {
      EXPECT_FLOAT_EQ(slot.left[k], outL[k]) << c.rate;
      ASSERT_LT((size_t)(c.interval + k), outL.size());
      EXPECT_FLOAT_EQ(slot.left[k], outL[c.interval + k]) << c.rate;
    }
  }
}

TEST(LoopStation, RequestsCycleTracksAndSeveralPressesInOneBlockActOnce)
{
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  LoopDriver d(s, 48000, 100000);
  s.toggleRequest[1] = true;
  s.toggleRequest[1] = true;
  d.run(64);
  EXPECT_EQ(sorvane::LoopArmed, s.slots[1].state);
  EXPECT_EQ((int)sorvane::LoopArmed, s.slotState[1].load());
  EXPECT_EQ(sorvane::LoopEmpty, s.slots[0].state);
  EXPECT_TRUE(s.needsClock());

  s.toggleRequest[1] = true; // cancels the waiting track
  d.run(64);
  EXPECT_EQ(sorvane::LoopEmpty, s.slots[1].state);
  EXPECT_FALSE(s.needsClock());

  // Record, then a press while recording stops and empties the track.
  s.toggleRequest[2] = true;
  EXPECT_TRUE(s.needsClock());
  d.run(100000 - 128 + 20000);
  EXPECT_EQ(sorvane::LoopRecording, s.slots[2].state);
  EXPECT_EQ(20000u, s.slots[2].writePos);
  s.toggleRequest[2] = true;
  d.run(64);
  EXPECT_EQ(sorvane::LoopEmpty, s.slots[2].state);
  EXPECT_EQ(0u, s.slots[2].writePos);
  EXPECT_EQ(0u, s.slots[2].length);
}

TEST(LoopStation, ALongIntervalStopsTheTakeAtCapacityAndPlaysAtOnce)
{
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  const long interval = 90L * 48000; // longer than the 60 s buffer
  LoopDriver d(s, interval, 0);
  s.toggleRequest[0] = true;
  std::vector<float> outL;
  d.run(2880000 + 4096, 4096, &outL);
  const LoopSlot& slot = s.slots[0];
  ASSERT_EQ(sorvane::LoopPlaying, slot.state);
  EXPECT_EQ(2880000u, slot.length);
  EXPECT_EQ(4096u, slot.playPos); // playback began with the frame after the full buffer
  EXPECT_FLOAT_EQ(slot.left[0], outL[2880000]);
  EXPECT_FLOAT_EQ(slot.left[1000], outL[2880000 + 1000]);
  EXPECT_EQ(0.0f, outL[2880000 - 1]); // nothing played while recording

  // It wraps within the interval and restarts on the next boundary.
  d.run(interval - (2880000 + 4096) - 10, 4096);
  EXPECT_EQ((uint64_t)(interval - 10 - 2880000), slot.playPos);
  d.run(20, 4096);
  EXPECT_EQ(10u, slot.playPos);
}

TEST(LoopStation, SilentTrackKeepsItsPlaceAndProgressIsPublished)
{
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  const long interval = 384000;
  LoopDriver d(s, interval, 0);
  s.toggleRequest[0] = true;
  d.run(interval / 2);
  EXPECT_EQ((int)sorvane::LoopRecording, s.slotState[0].load());
  EXPECT_FLOAT_EQ(0.5f, s.slotProgress[0].load());

  d.run(interval / 2 + 96000);
  EXPECT_EQ((int)sorvane::LoopPlaying, s.slotState[0].load());
  EXPECT_FLOAT_EQ(0.25f, s.slotProgress[0].load());

  s.slotVolume[0] = 0.0f;
  std::vector<float> outL;
  d.run(48000, 512, &outL);
  for (float v : outL)
    ASSERT_EQ(0.0f, v);
  EXPECT_EQ(144000u, s.slots[0].playPos);

  s.slotVolume[0] = 1.0f;
  outL.clear();
  d.run(1000, 512, &outL);
  EXPECT_FLOAT_EQ(s.slots[0].left[144000 + 10], outL[10]);
  EXPECT_FLOAT_EQ(inputLeft(144010), outL[10]);
}

TEST(LoopStation, BoundariesUnderAFifthOfASecondApartLengthenTheTake)
{
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  LoopDriver d(s, 1000, 0); // 1000-frame intervals; 0.2 s is 9600 frames
  s.toggleRequest[0] = true;
  d.run(20000, 128);
  ASSERT_EQ(sorvane::LoopPlaying, s.slots[0].state);
  EXPECT_EQ(10000u, s.slots[0].length); // closed at the first boundary after 9600 frames
}

// A take belongs to the rate it was recorded at: played at another rate it
// would be too fast or too slow and off pitch. Only preparing again at the
// same rate keeps the loops; the buffers stay whenever the capacity does.
TEST(LoopStation, PrepareKeepsTracksOnlyAtTheSameRate)
{
  struct Case
  {
    const char* name;
    double from, to;
    bool kept;
    uint64_t capacity;
  } cases[] = {
    {"the same rate", 48000.0, 48000.0, true, 2880000},
    {"a new capacity", 48000.0, 44100.0, false, 2646000},
    {"96 kHz to 192 kHz, the same capacity", 96000.0, 192000.0, false, 5760000},
    {"192 kHz to 176.4 kHz, the same capacity", 192000.0, 176400.0, false, 5760000},
    {"no rate to no rate", 0.0, 4000.0, true, 2880000}, // both work at 48 kHz
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    LoopStation s;
    ASSERT_TRUE(s.prepare(c.from));
    LoopDriver d(s, 48000, 0); // longer than the shortest take at every rate here
    s.toggleRequest[0] = true;
    d.run(48000 * 2 + 1);
    ASSERT_EQ(sorvane::LoopPlaying, s.slots[0].state);
    s.toggleRequest[2] = true;
    const float* buffer = s.slots[0].left.data();

    ASSERT_TRUE(s.prepare(c.to));
    EXPECT_EQ(c.capacity, s.getCapacity());
    if (c.kept)
    {
      EXPECT_EQ(sorvane::LoopPlaying, s.slots[0].state);
      EXPECT_EQ(48000u, s.slots[0].length);
      EXPECT_TRUE(s.toggleRequest[2].load());
      continue;
    }
    for (int k = 0; k < 3; ++k)
    {
      EXPECT_EQ(sorvane::LoopEmpty, s.slots[k].state);
      EXPECT_EQ(0u, s.slots[k].length);
      EXPECT_EQ(0, s.slotState[k].load());
      EXPECT_EQ(0.0f, s.slotProgress[k].load());
      EXPECT_FALSE(s.toggleRequest[k].load());
    }
    if (c.capacity == LoopStation::capacityFor(c.from))
    {
      EXPECT_EQ(buffer, s.slots[0].left.data()) << "the same capacity keeps its buffers";
    }
  }
}

TEST(LoopStation, FailedAllocationLeavesAnEmptyStationThatSkipsBlocks)
{
  if (!alloc_hooks::kActive)
    GTEST_SKIP() << "operator new is not replaceable in this build";
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  LoopDriver d(s, 9600, 0);
  s.toggleRequest[0] = true;
  d.run(9600 * 2 + 1);
  ASSERT_EQ(sorvane::LoopPlaying, s.slots[0].state);

  alloc_hooks::refuseLarge = true;
  const bool ok = s.prepare(44100.0);
  alloc_hooks::refuseLarge = false;
  EXPECT_FALSE(ok);
  EXPECT_EQ(0u, s.getCapacity());
  for (const auto& slot : s.slots)
  {
    EXPECT_EQ(sorvane::LoopEmpty, slot.state);
    EXPECT_TRUE(slot.left.empty());
  }
  s.toggleRequest[1] = true;
  std::vector<float> outL;
  d.run(20000, 512, &outL);
  for (float v : outL)
    ASSERT_EQ(0.0f, v);
  EXPECT_TRUE(s.toggleRequest[1].load()); // waits for a station that works

  // A later preparation that gets its memory brings the station back.
  ASSERT_TRUE(s.prepare(44100.0));
  EXPECT_EQ(2646000u, s.getCapacity());
  EXPECT_EQ(2646000u, s.slots[2].right.size());
}

TEST(LoopStation, BlocksAllocateNothingWhileRecordingAndPlaying)
{
  if (!alloc_hooks::kActive)
    GTEST_SKIP() << "operator new is not replaceable in this build";
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  LoopDriver d(s, 9600, 0);
  std::vector<float> l(512), r(512), dl(512, 0.1f), dr(512, 0.1f);
  s.toggleRequest[0] = true;
  s.toggleRequest[1] = true;
  d.run(9600 * 2 + 1); // tracks 0 and 1 play
  s.toggleRequest[2] = true;
  BlockTiming t;
  t.intervalSamples = 9600;
  const long before = alloc_hooks::count.load();
  for (int block = 0; block < 200; ++block)
  {
    t.boundaryFrame = block % 19 == 0 ? 100 : -1; // track 2 arms, records, finishes
    s.process(l.data(), r.data(), dl.data(), dr.data(), 512, t);
  }
  EXPECT_EQ(before, alloc_hooks::count.load());
  EXPECT_EQ(sorvane::LoopPlaying, s.slots[2].state);
}

TEST(LoopStation, SkippedWithoutCapacityOrFramesAndRequestsWait)
{
  LoopStation s; // not prepared: capacity 0
  float l = 0.0f, r = 0.0f, dl = 1.0f, dr = 1.0f;
  s.toggleRequest[0] = true;
  s.process(&l, &r, &dl, &dr, 1, BlockTiming{});
  EXPECT_TRUE(s.toggleRequest[0].load());
  ASSERT_TRUE(s.prepare(48000.0));
  EXPECT_FALSE(s.toggleRequest[0].load()); // a new capacity clears everything
  s.toggleRequest[0] = true;
  s.process(&l, &r, &dl, &dr, 0, BlockTiming{});
  s.process(nullptr, &r, &dl, &dr, 1, BlockTiming{});
  EXPECT_TRUE(s.toggleRequest[0].load());
  s.process(&l, &r, &dl, &dr, 1, BlockTiming{});
  EXPECT_FALSE(s.toggleRequest[0].load());
  EXPECT_EQ(sorvane::LoopArmed, s.slots[0].state);
}

TEST(LoopStation, MissingDryChannelsRecordSilenceOrTheLeftSide)
{
  struct Case
  {
    bool left, right;
    float wantL, wantR;
  } cases[] = {{true, false, 0.5f, 0.5f}, {false, false, 0.0f, 0.0f}, {false, true, 0.0f, -0.25f}};
  for (const auto& c : cases)
  {
    LoopStation s;
    ASSERT_TRUE(s.prepare(48000.0));
    s.toggleRequest[0] = true;
    std::vector<float> l(512), r(512), dl(512, 0.5f), dr(512, -0.25f);
    BlockTiming t;
    t.boundaryFrame = 0;
    t.intervalSamples = 48000;
    s.process(l.data(), r.data(), c.left ? dl.data() : nullptr, c.right ? dr.data() : nullptr, 512, t);
    ASSERT_EQ(sorvane::LoopRecording, s.slots[0].state);
    EXPECT_EQ(c.wantL, s.slots[0].left[300]);
    EXPECT_EQ(c.wantR, s.slots[0].right[300]);
  }
}

TEST(LoopStation, AnyVolumeOrTimingKeepsTheOutputFiniteAndBounded)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    float volume, gain; // gain the loop may be heard at
  } cases[] = {{nan, 0.0f}, {-3.0f, 0.0f}, {1e30f, 1.5f}, {std::numeric_limits<float>::infinity(), 1.5f},
               {0.7f, 0.7f}};
  for (const auto& c : cases)
  {
    LoopStation s;
    ASSERT_TRUE(s.prepare(48000.0));
    LoopDriver d(s, 9600, 0);
    s.toggleRequest[0] = true;
    d.run(9600 * 2);
    ASSERT_EQ(sorvane::LoopPlaying, s.slots[0].state);
    s.slotVolume[0] = c.volume;
    std::vector<float> outL;
    d.run(9600, 512, &outL);
    for (size_t i = 0; i < outL.size(); ++i)
    {
      ASSERT_TRUE(std::isfinite(outL[i]));
      ASSERT_LE(std::fabs(outL[i]), c.gain * 1.0f + 1e-6f);
      ASSERT_FLOAT_EQ(c.gain * s.slots[0].left[i], outL[i]);
    }
  }

  // Boundary frames outside the block and odd interval lengths change nothing.
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  s.toggleRequest[0] = true;
  std::vector<float> l(256), r(256), dl(256, 0.1f), dr(256, 0.1f);
  for (int boundary : {-5, 256, 1 << 30})
  {
    BlockTiming t;
    t.boundaryFrame = boundary;
    t.intervalSamples = boundary;
    s.process(l.data(), r.data(), dl.data(), dr.data(), 256, t);
    EXPECT_EQ(sorvane::LoopArmed, s.slots[0].state);
    EXPECT_EQ(0.0f, s.slotProgress[0].load());
  }
}

} // namespace


namespace
{

// Presses and volume changes from the message thread while blocks run (under TSan).
TEST(LoopStationThread, RequestsAndVolumesWrittenWhileBlocksRun)
{
  LoopStation s;
  ASSERT_TRUE(s.prepare(48000.0));
  std::atomic<bool> done{false};
  std::atomic<int> presses{0};
  std::thread ui([&] {
    for (int i = 0; !done.load(); ++i)
    {
      if (i % 50 == 0)
      {
        s.toggleRequest[i % 3].store(true);
        presses.fetch_add(1);
      }
      s.slotVolume[(i + 1) % 3] = (float)(i % 10) * 0.15f;
      (void)s.slotState[i % 3].load();
      (void)s.slotProgress[i % 3].load();
      std::this_thread::yield();
    }
  });
  LoopDriver d(s, 12000, 0);
  d.run(3000 * 512, 512);
  done = true;
  ui.join();
  EXPECT_GT(presses.load(), 0);
  for (int k = 0; k < 3; ++k)
  {
    const int st = s.slotState[k].load();
    EXPECT_TRUE(st >= 0 && st <= 3);
    EXPECT_LE(s.slots[k].writePos, s.getCapacity());
  }
}

} // namespace
