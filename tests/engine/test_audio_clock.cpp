// The room's interval clock as the audio callback runs it: interval and beat
// lengths, blocks split at boundaries, tempo changes taking effect at the
// next boundary, the metronome, and hostile tempo values.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/audio_test_util.h"

using audiotest::Room;

namespace
{

// Counts intervals started, not finished: the first callback that has a tempo already makes it 1.
int intervalCount(Room& r) { return r.c->m_interval_count; }

// One tempo and sample rate with the lengths expected from them. The interval is bpi x 60 / bpm x
// srate samples, cut down to a whole number: 16 beats at 120 BPM last 8 s, which is 384000 samples
// at 48000 Hz. A beat is cut down too: 7 beats at 97 BPM make 207835 samples, and a seventh of
// that, 29690.7, is expected as 29690.
struct ClockCase
{
  int bpm, bpi, srate;
  int intervalSamples, beatSamples;
};

class AudioClockTest : public ::testing::TestWithParam<ClockCase>
{
};

TEST_P(AudioClockTest, FirstCallbackStartsIntervalWithRoomTempo)
{
  const ClockCase& k = GetParam();
  Room r;
  r.tempo(k.bpm, k.bpi);
  // This single call both opens the interval and plays 256 samples of it, so the position below is
  // 256 and not 0.
  r.run(256, k.srate);
  int pos = -1, len = -1;
  r.c->GetPosition(&pos, &len);
  EXPECT_EQ(len, k.intervalSamples);
  EXPECT_EQ(pos, 256);
  EXPECT_EQ(r.c->m_beat_samples, k.beatSamples);
  EXPECT_EQ(r.c->m_interval_bpm, k.bpm);
  EXPECT_EQ(r.c->m_interval_bpi, k.bpi);
  EXPECT_EQ(intervalCount(r), 1);
}

INSTANTIATE_TEST_SUITE_P(Tempi, AudioClockTest,
                         ::testing::Values(ClockCase{120, 16, 48000, 384000, 24000},
                                           ClockCase{120, 32, 44100, 705600, 22050},
                                           ClockCase{97, 7, 48000, 207835, 29690},
                                           ClockCase{60, 1, 48000, 48000, 48000},
                                           // 3 / (400 x (1/60)) lands just below 0.45 s: truncated
                                           ClockCase{400, 3, 96000, 43199, 14399}));

TEST(AudioClock, BeforeFirstTempoBlocksAreMonitorOnly)
{
  // tempo() is not called in this test, so m_room_config_received is not set here and no interval
  // may start.
  Room r;
  r.c->m_metro_output = 32;
  r.run(512);
  int pos = -1, len = -1;
  r.c->GetPosition(&pos, &len);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(len, 1000);
  EXPECT_EQ(intervalCount(r), 0);
  // An offset of -1 marks that no interval is running, although GetPosition reports 0.
  EXPECT_EQ(r.c->m_interval_offset, -1);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(r.out[32][i], 0.0f) << "no click before the tempo is known";
}

TEST(AudioClock, ClockNeedsSomethingToSendOrPlay)
{
  Room r;
  r.tempo(120, 16);
  // With no local channels and no remote user, the clock stays stopped even though the tempo has
  // arrived.
  r.c->m_max_local_channels = 0;
  r.run(512);
  EXPECT_EQ(intervalCount(r), 0);
  // addPeer queues updates on the ring; the next callback takes them in and starts the interval in
  // the same call.
  r.addPeer(0, 1);
  r.run(512);
  EXPECT_EQ(intervalCount(r), 1);
}

TEST(AudioClock, BlockStraddlingBoundaryIsMixedAsTwoPieces)
{
  Room r;
  r.c->m_metro_output = 32;
  r.tempo(120, 16);
  // A click is 479 samples long at this rate, so 512 samples get past it. A shorter block would
  // leave its tail sounding in the first 100 samples checked below.
  r.run(512); // past the first click
  ASSERT_EQ(intervalCount(r), 1);
  // Far into the interval, 100 samples before its end.
  r.c->m_interval_offset = 384000 - 100;
  r.run(512);
  EXPECT_EQ(intervalCount(r), 2);
  int pos = 0;
  r.c->GetPosition(&pos, nullptr);
  // Of the 512 samples, 100 finish the old interval and the other 412 belong to the new one.
  EXPECT_EQ(pos, 412);
  // The new interval's accented click starts exactly at the boundary.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(r.out[32][i], 0.0f) << i;
  const float g = 0.5f; // default metronome volume
  // The accent is a sine that advances 6000/48000 = 0.125 radians per sample. Its first sample is
  // already one step in, so the boundary sample holds 0.5 x sin(0.125) and is not zero.
  EXPECT_NEAR(r.out[32][100], g * std::sin(6000.0 / 48000.0), 1e-6);
  EXPECT_NEAR(r.out[32][101], g * std::sin(2 * 6000.0 / 48000.0), 1e-6);
}

TEST(AudioClock, PositionAtTheEndStartsNextIntervalAtOnce)
{
  Room r;
  r.tempo(120, 16);
  r.run(64);
  // An alignment write of the full length, and one past it, both mean "now".
  r.c->m_interval_offset = 384000;
  // The boundary is taken before any of these 64 samples are counted, so the new interval gets the
  // whole block.
  r.run(64);
  EXPECT_EQ(intervalCount(r), 2);
  r.c->m_interval_offset = 384000 + 5000;
  r.run(64);
  EXPECT_EQ(intervalCount(r), 3);
  // The overshoot of 5000 is dropped, not carried over: the new interval stands at 64, not 5064.
  EXPECT_EQ(r.c->m_interval_offset, 64);
}

TEST(AudioClock, TempoChangeWaitsForTheBoundary)
{
  Room r;
  r.tempo(120, 16);
  r.run(256);
  // Both tempos give 384000 samples (16 beats of 0.5 s, 8 beats of 1 s), so the length is the same
  // before and after. The change shows in the BPM, the BPI and the beat length, which goes from
  // 24000 to 48000.
  r.c->updateBPMinfo(60, 8);
  r.run(256);
  int len = 0;
  r.c->GetPosition(nullptr, &len);
  EXPECT_EQ(len, 384000) << "the running interval keeps its length";
  EXPECT_EQ(r.c->m_interval_bpm, 120);
  r.c->m_interval_offset = 384000 - 10;
  // Ten samples finish the old interval and ten start the new one, hence the offset of 10 below.
  r.run(20);
  r.c->GetPosition(nullptr, &len);
  EXPECT_EQ(len, 384000);
  EXPECT_EQ(r.c->m_interval_bpm, 60);
  EXPECT_EQ(r.c->m_interval_bpi, 8);
  EXPECT_EQ(r.c->m_beat_samples, 48000);
  EXPECT_EQ(r.c->m_interval_offset, 10);
}

TEST(AudioClock, SessionPositionCountsWholeSecondsAndRest)
{
  Room r;
  r.tempo(120, 16);
  // 100000 samples at 48000 Hz are 2 whole seconds (96000) and 4000 samples over. The rest is 83.3
  // ms, so the combined position is 2083 ms.
  for (int i = 0; i < 100; ++i) r.run(1000);
  EXPECT_EQ(r.c->m_session_elapsed_ms, 2000);
  EXPECT_EQ(r.c->m_session_elapsed_samples, 4000);
  EXPECT_EQ(r.c->GetSessionPosition(), 2083);
}

// ---- metronome ----

struct Click
{
  int start, length;
  double peak;
};

// Finds the clicks on one output: runs of non-zero samples.
std::vector<Click> findClicks(const std::vector<float>& v, int len)
{
  std::vector<Click> out;
  // The loop header has no step: a zero sample moves i by one, and a click moves it past its own
  // end.
  for (int i = 0; i < len;)
  {
    if (v[i] == 0.0f)
    {
      ++i;
      continue;
    }
    Click c{i, 0, 0.0};
    // An exact zero inside a click would split it in two. The clicks here step by 0.125 or 0.25
    // radians starting from one step in, so they do not land on a zero crossing.
    while (i < len && v[i] != 0.0f)
    {
      c.peak = std::max(c.peak, (double)std::fabs(v[i]));
      ++i;
    }
    c.length = i - c.start;
    out.push_back(c);
  }
  return out;
}

TEST(AudioMetronome, ClicksOnEveryBeatAccentOnTheFirst)
{
  // Block sizes that cut clicks and the gaps between them anywhere.
  for (const int block : {1999, 512, 7})
  {
    SCOPED_TRACE(block);
    Room r;
    r.c->m_metro_output = 32;
    r.c->m_metro_volume = 1.0f;
    r.tempo(120, 16); // beat 24000 samples, interval 384000
    // One whole interval plus the next interval's first beat.
    const int total = 384000 + 3000;
    std::vector<float> left, right, main;
    int done = 0;
    while (done < total)
    {
      const int n = std::min(block, total - done);
      r.run(n);
      // Each callback writes to the same output buffers, so the block is copied out before the
      // next run.
      left.insert(left.end(), r.out[32].begin(), r.out[32].begin() + n);
      right.insert(right.end(), r.out[33].begin(), r.out[33].begin() + n);
      main.insert(main.end(), r.out[0].begin(), r.out[0].begin() + n);
      done += n;
    }
    const auto clicks = findClicks(left, (int)left.size());
    // Sixteen beats of the first interval plus the first beat of the second, whose click fits in
    // the 3000 extra samples.
    ASSERT_EQ(clicks.size(), 17u);
    for (size_t i = 0; i < clicks.size(); ++i)
    {
      const int start = (int)i * 24000;
      EXPECT_EQ(clicks[i].start, start);
      EXPECT_EQ(clicks[i].length, 479) << "srate/100 - 1 samples";
      // Click 16 starts at 16 x 24000 = 384000, the first beat of the second interval, so it is
      // accented again.
      const bool accent = i == 0 || i == 16;
      if (accent)
      {
        EXPECT_NEAR(clicks[i].peak, 1.0, 0.01) << i;
        EXPECT_NEAR(left[start + 5], std::sin(6 * 6000.0 / 48000.0), 1e-6);
      }
      else
      {
        EXPECT_NEAR(clicks[i].peak, 0.25, 0.01) << i;
        // Other beats have a quarter of the accent's level and twice its frequency: 0.25 radians
        // per sample. Index 5 is the sixth sample, hence the factor 6.
        EXPECT_NEAR(left[start + 5], 0.25 * std::sin(6 * 12000.0 / 48000.0), 1e-6);
      }
    }
    EXPECT_EQ(left, right) << "centred: both outputs alike";
    for (float v : main) ASSERT_EQ(v, 0.0f) << "the click stays on its own outputs";
  }
}

// One routing set-up and the two outputs that should carry the click, each with its gain relative
// to a full-scale accent. The side panned towards keeps the full volume and the other is reduced:
// pan -0.5 at volume 0.8 gives 0.8 left and 0.4 right.
struct MetroRouteCase
{
  const char* name;
  int output;      // m_metro_output
  float pan;
  bool mute;
  float volume;
  int outnch;
  int expectLeft;  // output index expected to carry the click, -1 none
  int expectRight;
  double gainLeft, gainRight;
};

class AudioMetronomeRouting : public ::testing::TestWithParam<MetroRouteCase>
{
};

TEST_P(AudioMetronomeRouting, PlacesAndScalesTheClick)
{
  const MetroRouteCase& k = GetParam();
  Room r(k.outnch);
  r.c->m_metro_output = k.output;
  r.c->m_metro_pan = k.pan;
  r.c->m_metro_mute = k.mute;
  r.c->m_metro_volume = k.volume;
  r.c->m_master_volume = 0.0f; // never touches the metronome
  r.tempo(120, 16);
  r.run(512);
  // Index 10 is the eleventh click sample, at 1.375 radians and near the peak, so a wrong gain
  // shows clearly.
  const double ref = std::sin(11 * 6000.0 / 48000.0);
  // Checking each output, not just the expected pair, also catches a click that leaks elsewhere.
  // An expected index of -1 matches no output.
  for (int o = 0; o < k.outnch; ++o)
  {
    double want = 0.0;
    if (o == k.expectLeft) want += k.gainLeft * ref;
    if (o == k.expectRight) want += k.gainRight * ref;
    EXPECT_NEAR(r.out[o][10], want, 1e-6) << k.name << " output " << o;
  }
}

// The 0x400 flag puts the click on one output at full volume whatever the pan. Output 33 is the
// last of 34 and has no right-hand partner, so it is mono as well. Volume 0.0001 must give real
// silence: a click at that level would be about 0.0001, far above the 1e-6 tolerance.
INSTANTIATE_TEST_SUITE_P(
  Routes, AudioMetronomeRouting,
  ::testing::Values(MetroRouteCase{"pair32", 32, 0.0f, false, 0.5f, 34, 32, 33, 0.5, 0.5},
                    MetroRouteCase{"panRight", 32, 1.0f, false, 0.5f, 34, 32, 33, 0.0, 0.5},
                    MetroRouteCase{"panLeftHalf", 32, -0.5f, false, 0.8f, 34, 32, 33, 0.8, 0.4},
                    MetroRouteCase{"monoFlag", 32 | 0x400, 1.0f, false, 0.5f, 34, 32, -1, 0.5, 0.0},
                    MetroRouteCase{"lastOutputMono", 33, 0.0f, false, 0.5f, 34, 33, -1, 0.5, 0.0},
                    MetroRouteCase{"defaultOutput", -1, 0.0f, false, 0.5f, 34, 0, 1, 0.5, 0.5},
                    MetroRouteCase{"muted", 32, 0.0f, true, 0.5f, 34, -1, -1, 0.0, 0.0},
                    MetroRouteCase{"belowAudible", 32, 0.0f, false, 0.0001f, 34, -1, -1, 0.0, 0.0},
                    MetroRouteCase{"outOfRange", 40, 0.0f, false, 0.5f, 34, -1, -1, 0.0, 0.0}),
  [](const ::testing::TestParamInfo<MetroRouteCase>& i) { return std::string(i.param.name); });

TEST(AudioMetronome, DefaultOutputIsUsedWhenOutputIsMinusOne)
{
  Room r;
  r.c->m_metro_output = -1;
  r.c->m_metro_default_output = 32;
  r.tempo(120, 16);
  r.run(64);
  EXPECT_NE(r.out[32][3], 0.0f);
  EXPECT_EQ(r.out[0][3], 0.0f);
}

// ---- hostile tempo values ----

struct ExtremeCase
{
  int bpm, bpi, srate;
};

class AudioClockExtremes : public ::testing::TestWithParam<ExtremeCase>
{
};

TEST_P(AudioClockExtremes, NeverHangsNorProducesNonFiniteOutput)
{
  const ExtremeCase& k = GetParam();
  Room r;
  r.c->m_metro_output = 32;
  r.c->m_metro_volume = 1.0f;
  // A remote stream too, so decoding runs through every piece.
  r.addPeer(0, 1);
  // The stream is queued before the tempo is set, so it is already waiting when the clock can
  // start.
  r.queueStream(0, 0,
                audiotest::makeDecodeState(*r.c,
                                           audiotest::encodeStream(NJ_CODEC_FLAC,
                                                                   audiotest::musicSignal(48000, 2, 48000), 2, 48000),
                                           NJ_CODEC_FLAC));
  r.tempo(k.bpm, k.bpi);
  const auto t0 = std::chrono::steady_clock::now();
  for (int b = 0; b < 40; ++b)
  {
    r.run(b % 2 ? 2048 : 333, k.srate);
    ASSERT_TRUE(r.allFinite(2048)) << "block " << b;
    ASSERT_GE((int)r.c->m_interval_samples, 1);
    const int off = r.c->m_interval_offset;
    ASSERT_GE(off, 0);
    // An offset equal to the length is allowed: it means the next callback begins with a new
    // interval.
    ASSERT_LE(off, (int)r.c->m_interval_samples);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(std::isfinite(r.c->m_output_peak_l.get()));
  EXPECT_TRUE(std::isfinite(r.mirror(0, 0).peakL.get()));
  // A sane tempo afterwards is taken at the next boundary.
  r.c->updateBPMinfo(120, 16);
  r.c->m_interval_offset = r.c->m_interval_samples.get();
  // The rate is given explicitly because the case's own rate may be 0 or 1, and 384000 holds for
  // 48000 Hz.
  r.run(64, 48000);
  EXPECT_EQ(r.c->m_interval_samples, 384000);
}

INSTANTIATE_TEST_SUITE_P(Values, AudioClockExtremes,
                         ::testing::Values(ExtremeCase{0, 16, 48000}, ExtremeCase{120, 0, 48000},
                                           ExtremeCase{0, 0, 48000}, ExtremeCase{1, 1, 48000},
                                           ExtremeCase{65535, 1, 48000}, ExtremeCase{1, 65535, 48000},
                                           ExtremeCase{65535, 65535, 48000}, ExtremeCase{0, 65535, 48000},
                                           ExtremeCase{65535, 0, 48000}, ExtremeCase{-120, 16, 48000},
                                           ExtremeCase{120, -16, 48000}, ExtremeCase{120, 16, 0},
                                           ExtremeCase{65535, 65535, 1}, ExtremeCase{120, 16, 1}));

TEST(AudioClock, UnusableTempoKeepsTheRunningInterval)
{
  Room r;
  r.tempo(120, 16);
  r.run(64);
  // The last pair is 65535 beats of 60 s, about 1.9e11 samples at 48000 Hz, more than a 32-bit int
  // can hold. It is refused like the zeros, and the old tempo carries on.
  for (auto bb : {std::pair<int, int>{0, 16}, {120, 0}, {1, 65535}})
  {
    r.c->updateBPMinfo(bb.first, bb.second);
    // Moving to the end of the interval makes the next run cross a boundary, which is where a
    // waiting tempo is considered.
    r.c->m_interval_offset = r.c->m_interval_samples.get();
    r.run(64);
    EXPECT_EQ(r.c->m_interval_samples, 384000) << bb.first << "/" << bb.second;
    EXPECT_EQ(r.c->m_interval_bpm, 120);
    EXPECT_EQ(r.c->m_beat_samples, 24000);
  }
  // Very fast but valid: 65535 BPM, 1 BPI is 43 samples.
  r.c->updateBPMinfo(65535, 1);
  r.c->m_interval_offset = r.c->m_interval_samples.get();
  const int before = intervalCount(r);
  r.run(2048);
  EXPECT_EQ(r.c->m_interval_samples, 43);
  // The division rounds up: 47 intervals of 43 samples cover 2021 of the 2048, and a 48th starts
  // for the last 27.
  EXPECT_EQ(intervalCount(r) - before, (2048 + 42) / 43);
}

// ---- tempo hand-over between the session and audio threads ----

TEST(AudioClockThreadTest, LastTempoChangeIsNeverLost)
{
  Room r;
  r.tempo(600, 1); // 4800-sample intervals: many boundaries per second of blocks
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    while (!stop.load(std::memory_order_acquire)) r.run(512);
  });
  // These updates race with the callback and cycle through 600 to 960 BPM in steps of 60, with 1
  // to 3 BPI.
  for (int i = 0; i < 20000; ++i) r.c->updateBPMinfo(600 + (i % 7) * 60, 1 + (i % 3));
  // 777 BPM does not occur in the loop above, so finding it at the end proves that this last
  // update was the one taken.
  r.c->updateBPMinfo(777, 2);
  // Wait until the audio side has passed a few more boundaries.
  const int seen = r.c->m_interval_count;
  // The time limit lets a stalled clock end the wait, so the test can still stop and join the
  // thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.c->m_interval_count < seen + 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop.store(true, std::memory_order_release);
  // The results are read after the join, when no callback can change them any more.
  audio.join();
  EXPECT_EQ(r.c->m_interval_bpm, 777);
  EXPECT_EQ(r.c->m_interval_bpi, 2);
  // Zero means that no tempo is still waiting to be taken.
  EXPECT_EQ(r.c->m_tempo_pending.load(), 0);
}

} // namespace
