// Remote streams, local channels and the master stage as the audio callback
// mixes them. Remote streams reach the audio side through the hand-off ring
// exactly as the download side sends them; constant-level FLAC streams make
// the expected output exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "engine/audio_test_util.h"

using audiotest::Room;

namespace
{

// The level is the same in each frame, so a test can check any output index without knowing how
// far the stream has played. The flags go to the decode state, not to the encoder. The caller
// holds the result until it is queued; a test that does not queue it must pass it to
// disposeUnsentDecodeState.
DecodeState* constantStream(Room& r, float value, int frames, int nch = 2, int flags = 0, int srate = 48000)
{
  return audiotest::makeDecodeState(
    *r.c, audiotest::encodeStream(NJ_CODEC_FLAC, audiotest::constantSignal(frames, nch, value), nch, srate),
    NJ_CODEC_FLAC, flags);
}

// One 16-bit step is about 3e-5, so this allows between six and seven steps, far less than the gap
// between two levels used in one test.
constexpr float kTol = 2e-4f; // 16-bit FLAC of a constant

// 480 BPM, 2 BPI at 48 kHz: 12000-sample intervals.
constexpr int kInterval = 12000;
// A beat at 480 BPM lasts 0.125 s, so two beats are 0.25 s, or 12000 samples at 48 kHz. kInterval
// has to change together with these arguments.
void shortRoom(Room& r) { r.tempo(480, 2); }

// Runs up to the next boundary (exclusive), leaving `before` samples.
void runUntilBefore(Room& r, int before)
{
  // No audio runs here: the position jumps, and streams that are playing do not advance. With
  // `before` at 0 the next run meets the boundary on its first sample; with 100, index 100 is the
  // first sample of the new interval. The tempo must already be in force, or m_interval_samples
  // still holds the length from before it.
  r.c->m_interval_offset = r.c->m_interval_samples.get() - before;
}

// ---- which stream plays when ----

TEST(StreamHandover, FirstStreamOfTheSessionPlaysAtOnce)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1);
  r.run(256); // first interval running, nothing queued yet
  // Only 256 of 12000 samples have passed, so sound at index 0 of the next block cannot come from
  // a boundary.
  r.queueStream(0, 0, constantStream(r, 0.25f, 2 * kInterval));
  r.run(512);
  EXPECT_NEAR(r.out[0][0], 0.25f, kTol);
  EXPECT_NEAR(r.out[1][511], 0.25f, kTol);
}

TEST(StreamHandover, StreamHandedOverBeforeTheClockStartsSurvivesTheFirstBoundary)
{
  Room r;
  r.addPeer(0, 1);
  r.run(256); // no tempo yet: monitor only, no interval
  // At this point no interval exists. The stream has to wait and then count as the first of the
  // session, not be used up by the boundary that starts the clock.
  r.queueStream(0, 0, constantStream(r, 0.25f, 2 * kInterval));
  shortRoom(r);
  r.run(512); // the first interval starts inside this callback
  EXPECT_EQ((int)r.c->m_interval_count, 1);
  EXPECT_NEAR(r.out[0][0], 0.25f, kTol);
  EXPECT_NEAR(r.out[0][511], 0.25f, kTol);
  // Unlike the first stream, this one arrives with an interval running and a stream playing, so
  // both reasons to start at once are gone.
  r.queueStream(0, 0, constantStream(r, 0.5f, kInterval));
  r.run(512);
  EXPECT_NEAR(r.out[0][300], 0.25f, kTol) << "queued during the first interval: it waits";
  // The first stream is two intervals long and still has samples left, so the change of level is
  // due to the boundary and not to a stream running out. Index 300 lies past the 128-sample fade
  // and shows the pure new level.
  runUntilBefore(r, 0);
  r.run(512);
  EXPECT_NEAR(r.out[0][300], 0.5f, kTol) << "the queued stream follows at the next boundary";
}

TEST(StreamHandover, NewestOfStreamsQueuedBeforeTheClockStartsPlaysFirst)
{
  Room r;
  r.addPeer(0, 1);
  // Three different levels let the output tell which stream was chosen, in addition to the pointer
  // checks.
  DecodeState* a = constantStream(r, 0.1f, kInterval);
  DecodeState* b = constantStream(r, 0.2f, kInterval);
  DecodeState* c = constantStream(r, 0.3f, kInterval);
  r.queueStream(0, 0, a);
  r.queueStream(0, 0, b);
  r.queueStream(0, 0, c);
  r.run(64); // no tempo yet
  // The newest stream sits in slot 1, the later of the two waiting places. The start of the clock
  // must take it from there and leave both places empty.
  ASSERT_EQ(r.mirror(0, 0).next_ds[1].get(), c);
  shortRoom(r);
  r.run(512);
  EXPECT_EQ(r.mirror(0, 0).ds.get(), c);
  EXPECT_EQ(r.mirror(0, 0).next_ds[0].get(), nullptr);
  EXPECT_EQ(r.mirror(0, 0).next_ds[1].get(), nullptr);
  // Never heard, so nothing to fade from.
  EXPECT_NEAR(r.out[0][0], 0.3f, kTol);
  // The last index is still at c's level, so neither older stream takes over later in the block.
  EXPECT_NEAR(r.out[1][511], 0.3f, kTol);
  EXPECT_EQ(r.c->defer_del.load(), 0u);
}

// Two listeners in one room with clocks in step: one whose host ran the
// audio callback from the start, and one whose host held it back after
// connecting, so `queued` streams of the channel were handed over before its
// clock started. A remote stream leaves early in each of its intervals. From
// the late start on, both must hear every stream in the same interval.
class LateClockStart : public ::testing::TestWithParam<int>
{
};

// For queued = 2 the late room starts at sample 36000. Streams 0 and 1 were handed over at 15000
// and 27000, before that start, and stream 2 follows at 39000. Stream 1 must then sound in
// interval 3 in both rooms, and stream 0 is skipped in the late one.
TEST_P(LateClockStart, ListenerHearsEachStreamWithOneWhoStartedOnTime)
{
  const int queued = GetParam();
  // The block length has to divide kInterval, the 3000-sample hand-over offset and the half
  // interval. Otherwise the equality tests on t below would not match.
  constexpr int kBlock = 500;
  const int lateStart = (queued + 1) * kInterval;
  const int end = lateStart + 7 * kInterval;
  // Stream 0 starts at 0.05 and not at zero, so silence can be told from a stream. The highest
  // level reached, with queued = 3, is 0.5 for stream 9.
  auto level = [](int j) { return 0.05f * (float)(j + 1); };
  auto handedAt = [](int j) { return kInterval + 3000 + j * kInterval; };

  Room onTime, late;
  for (Room* r : {&onTime, &late})
  {
    shortRoom(*r);
    r->addPeer(0, 1);
  }
  std::map<int, int> heardOnTime, heardLate; // stream -> interval it is first heard in
  auto listen = [&](Room& r, std::map<int, int>& heard, int t) {
    r.run(kBlock);
    // Looking only at the middle of an interval keeps the reading clear of the fade at its start.
    // The block has to run before this return, since the clock must advance in the other blocks
    // too.
    if (t % kInterval != kInterval / 2) return;
    // This turns the level back into a stream number: 0.15 / 0.05 - 1 gives 2, and silence gives
    // -1, which the next line drops.
    const int j = (int)std::lround(r.out[0][0] / 0.05f) - 1;
    if (j >= 0 && !heard.count(j)) heard[j] = t / kInterval;
  };
  int next = 0;
  for (int t = 0; t < end; t += kBlock)
  {
    // The stream is queued before the block at t runs, in both rooms at the same moment. Each room
    // gets a decode state of its own, made with its own engine.
    for (; handedAt(next) == t; ++next)
      for (Room* r : {&onTime, &late}) r->queueStream(0, 0, constantStream(*r, level(next), kInterval));
    listen(onTime, heardOnTime, t);
    // Holding back the callback until a multiple of kInterval puts the late clock in phase with
    // the other one, so interval numbers taken from t can be compared directly.
    if (t >= lateStart) listen(late, heardLate, t);
  }

  // Guards the comparison loop below: with few or no streams heard on time it would pass without
  // having compared much.
  ASSERT_GE(heardOnTime.size(), 6u);
  ASSERT_TRUE(heardLate.count(queued - 1)) << "the newest stream queued before the start";
  EXPECT_EQ(heardLate[queued - 1], lateStart / kInterval);
  for (int j = 0; j < queued - 1; ++j) EXPECT_EQ(heardLate.count(j), 0u) << "stream " << j;
  for (const auto& [j, interval] : heardOnTime)
  {
    // Streams older than the newest one queued before the start are meant to be missing in the
    // late room, which was checked just above.
    if (j < queued - 1) continue;
    ASSERT_TRUE(heardLate.count(j)) << "stream " << j;
    EXPECT_EQ(heardLate[j] - interval, 0) << "stream " << j << ": intervals late";
  }
}

INSTANTIATE_TEST_SUITE_P(QueuedBeforeStart, LateClockStart, ::testing::Values(1, 2, 3));

TEST(StreamHandover, LaterStreamsWaitForTheListenersBoundary)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1);
  r.queueStream(0, 0, constantStream(r, 0.25f, 2 * kInterval));
  r.run(512);
  // The first stream must be sounding before the second is queued, or the second could start at
  // once and the test would show nothing about waiting.
  ASSERT_NEAR(r.out[0][100], 0.25f, kTol);
  // Queued during the first interval while one plays: it waits.
  r.queueStream(0, 0, constantStream(r, 0.5f, 1000));
  r.run(512);
  EXPECT_NEAR(r.out[0][300], 0.25f, kTol);

  // Block straddling the boundary: old stream, then the new one after a fade.
  runUntilBefore(r, 100);
  r.run(512);
  ASSERT_EQ((int)r.c->m_interval_count, 2);
  for (int i = 0; i < 100; ++i) ASSERT_NEAR(r.out[0][i], 0.25f, kTol) << i;
  // With 128 steps and the weight (k + 1) / n used by applyOverlap, the first faded sample is 0.25
  // + 0.25 / 128, about 0.252. It is already above the old level by more than the tolerance.
  EXPECT_GT(r.out[0][100], 0.25f + kTol) << "fade has begun";
  EXPECT_LT(r.out[0][100], 0.5f - kTol);
  // The fade has to climb without a dip. One step is about 0.002, and the tolerance only absorbs
  // the rounding of the 16-bit samples.
  for (int i = 101; i < 100 + 128; ++i) ASSERT_GE(r.out[0][i], r.out[0][i - 1] - kTol) << i;
  for (int i = 100 + 128; i < 512; ++i) ASSERT_NEAR(r.out[0][i], 0.5f, kTol) << i;

  // From the second interval on, even an idle channel waits for the boundary.
  for (int b = 0; b < 3; ++b) r.run(512); // the 1000-frame stream runs out
  // The boundary block used 412 frames of the stream and the next one 512, which makes 924. The
  // last 76 frames end early in the second of the three blocks, so the third is pure silence.
  EXPECT_EQ(r.out[0][200], 0.0f);
  r.queueStream(0, 0, constantStream(r, -0.4f, kInterval));
  r.run(512);
  EXPECT_EQ(r.out[0][200], 0.0f);
  runUntilBefore(r, 10);
  r.run(64);
  EXPECT_EQ(r.out[0][5], 0.0f);
  // The boundary falls on index 10. Full level on that very sample shows that a start out of
  // silence is not faded in.
  EXPECT_NEAR(r.out[0][10], -0.4f, kTol) << "no tail to fade from";
  EXPECT_NEAR(r.out[1][63], -0.4f, kTol);
}

TEST(StreamHandover, UnsubscribedChannelDropsCurrentAndFirstQueued)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1);
  DecodeState* a = constantStream(r, 0.1f, kInterval);
  DecodeState* b = constantStream(r, 0.2f, kInterval);
  DecodeState* c = constantStream(r, 0.3f, kInterval);
  // The clock must be running before the three are queued. Before it starts, only the newest would
  // survive, as the earlier test shows.
  r.run(64); // the first interval runs: a plays at once, b and c wait
  r.queueStream(0, 0, a);
  r.queueStream(0, 0, b);
  r.queueStream(0, 0, c);
  r.run(64);
  ASSERT_EQ(r.mirror(0, 0).ds.get(), a);
  ASSERT_EQ(r.mirror(0, 0).next_ds[0].get(), b);
  ASSERT_EQ(r.mirror(0, 0).next_ds[1].get(), c);
  // The first mask loses the bit of channel 0 while the second keeps it, so the channel still
  // exists but is no longer subscribed.
  r.pushPeer(larkspan::PeerChannelMaskUpdate{0, 0u, 1u, 0u, 0u});
  runUntilBefore(r, 0);
  r.run(64);
  EXPECT_EQ(r.mirror(0, 0).ds.get(), nullptr);
  // At the boundary the current stream a and the first waiting stream b both go, and c moves up
  // from slot 1 to slot 0 without being played.
  EXPECT_EQ(r.mirror(0, 0).next_ds[0].get(), c);
  EXPECT_EQ(r.mirror(0, 0).next_ds[1].get(), nullptr);
  EXPECT_EQ(r.c->defer_del.load(), 0u);
  EXPECT_EQ(r.out[0][10], 0.0f);
}

TEST(StreamHandover, SessionChannelStaysSilent)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1, 0x4);
  // An ordinary channel would play this at once, as it is the first stream in the first interval.
  // With flag 0x4 the stream must not even become the current one.
  r.queueStream(0, 0, constantStream(r, 0.5f, kInterval));
  r.run(512);
  EXPECT_EQ(r.mirror(0, 0).ds.get(), nullptr);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(r.out[0][i], 0.0f);
}

// ---- cross-fade ----

TEST(Crossfade, TenFrameStereoTailFadesLinearly)
{
  Room r;
  DecodeState* ds = constantStream(r, 0.5f, 4096);
  ASSERT_NE(ds, nullptr);
  overlapFadeState fade;
  fade.nch = 2;
  fade.frames = 10;
  // The tail is interleaved, with even indices for left and odd ones for right. Different levels
  // and signs on the two sides reveal swapped channels.
  for (int i = 0; i < 20; ++i) fade.samples[i] = (i & 1) ? -0.3f : 0.25f;
  ds->applyOverlap(&fade);
  const float* x = ds->decode_codec->Get();
  ASSERT_NE(x, nullptr);
  for (int k = 0; k < 10; ++k)
  {
    // The weight of the new stream runs from 0.1 to 1.0. For k = 0 the left side is 0.05 + 0.225 =
    // 0.275 and the right side is 0.05 - 0.27 = -0.22; at k = 9 nothing of the tail is left.
    const double w = (k + 1) / 10.0;
    EXPECT_NEAR(x[2 * k], 0.5 * w + 0.25 * (1 - w), kTol) << k;
    EXPECT_NEAR(x[2 * k + 1], 0.5 * w - 0.3 * (1 - w), kTol) << k;
  }
  EXPECT_NEAR(x[20], 0.5f, kTol) << "frames after the tail untouched";
  // The state was not handed to the audio side, so the test still owns it and has to release it
  // itself.
  r.c->disposeUnsentDecodeState(ds);
}

TEST(Crossfade, MismatchedChannelCountLeavesStreamUnfaded)
{
  Room r;
  DecodeState* ds = constantStream(r, 0.5f, 4096, 1);
  overlapFadeState fade;
  fade.nch = 2;
  fade.frames = 10;
  for (int i = 0; i < 20; ++i) fade.samples[i] = 0.1f;
  ds->applyOverlap(&fade);
  // If the stereo tail were applied to the mono stream, the first sample would be 0.05 + 0.09 =
  // 0.14 instead of 0.5.
  EXPECT_NEAR(ds->decode_codec->Get()[0], 0.5f, kTol);
  r.c->disposeUnsentDecodeState(ds);
}

// ---- gains, pans, outputs ----

struct GainCase
{
  const char* name;
  float value;   // stream level
  int nch;       // stream channels
  float volume;  // channel volume
  float pan;
  // The number of the first output of a pair. With 0x400 added, only that one output is used: 4 |
  // 0x400 feeds output 4 and leaves 5 silent.
  int outch;
  float userVolume;
  bool userMute;
  int outL, outR; // outputs expected to carry left/right (-1 none)
  // These levels are before the master volume. The test halves them itself for outputs 0 and 1.
  float wantL, wantR;
};

class RemoteMixGains : public ::testing::TestWithParam<GainCase>
{
};

TEST_P(RemoteMixGains, AppliesVolumePanLimitAndRouting)
{
  const GainCase& k = GetParam();
  Room r;
  shortRoom(r);
  // A master volume other than 1 makes the main pair differ from the others, so the table also
  // proves which outputs pass through the master stage.
  r.c->m_master_volume = 0.5f; // outputs 0/1 only
  // The metronome would add its own sound to the outputs being measured.
  r.c->m_metro_mute = true;
  r.addPeer(0, 1, 0, k.volume, k.pan, k.outch);
  r.pushPeer(larkspan::PeerVolPanUpdate{0, k.userMute, k.userVolume, 0.0f});
  r.queueStream(0, 0, constantStream(r, k.value, kInterval, k.nch));
  r.run(256);
  for (int o = 0; o < audiotest::kOutputs; ++o)
  {
    // Starting from zero means that outputs outside outL and outR must stay silent, so a signal
    // that leaks to a wrong output fails too.
    float want = 0.0f;
    if (o == k.outL) want += k.wantL;
    if (o == k.outR) want += k.wantR;
    if (o < 2) want *= 0.5f;
    EXPECT_NEAR(r.out[o][128], want, 1e-3) << k.name << " output " << o;
  }
}

// Some rows worked out: volume 2 times user volume 1.5 is 3, so 0.1 becomes 0.3. Volume 8 yields a
// gain of only 4, hence 0.4. Pan -0.5 leaves the left at 0.2 and halves the right to 0.1. In
// eachContributionLimited the mix is held at 1.0 before the master stage, so the output is 0.5 and
// not 1.0.
INSTANTIATE_TEST_SUITE_P(
  Table, RemoteMixGains,
  ::testing::Values(
    GainCase{"unity", 0.1f, 2, 1.0f, 0.0f, 0, 1.0f, false, 0, 1, 0.1f, 0.1f},
    GainCase{"volume8IsGain4", 0.1f, 2, 8.0f, 0.0f, 0, 1.0f, false, 0, 1, 0.4f, 0.4f},
    GainCase{"panRightOnlyRight", 0.1f, 2, 8.0f, 1.0f, 0, 1.0f, false, 0, 1, 0.0f, 0.4f},
    GainCase{"panLeftHalf", 0.2f, 2, 1.0f, -0.5f, 0, 1.0f, false, 0, 1, 0.2f, 0.1f},
    GainCase{"eachContributionLimited", 0.5f, 2, 4.0f, 0.0f, 0, 1.0f, false, 0, 1, 1.0f, 1.0f},
    GainCase{"userVolumeMultiplies", 0.1f, 2, 2.0f, 0.0f, 0, 1.5f, false, 0, 1, 0.3f, 0.3f},
    GainCase{"userMuted", 0.1f, 2, 1.0f, 0.0f, 0, 1.0f, true, -1, -1, 0.0f, 0.0f},
    GainCase{"ownPairSkipsMaster", 0.1f, 2, 1.0f, 0.0f, 2, 1.0f, false, 2, 3, 0.1f, 0.1f},
    GainCase{"stereoToMonoHalves", 0.1f, 2, 1.0f, 0.0f, 4 | 0x400, 1.0f, false, 4, -1, 0.1f, 0.0f},
    GainCase{"monoToStereo", 0.2f, 1, 1.0f, 0.0f, 2, 1.0f, false, 2, 3, 0.2f, 0.2f},
    GainCase{"monoToMonoIgnoresPan", 0.2f, 1, 1.0f, 1.0f, 5 | 0x400, 1.0f, false, 5, -1, 0.2f, 0.0f},
    GainCase{"pairOutOfRangeUsesLastPair", 0.1f, 2, 1.0f, 0.0f, 40, 1.0f, false, 32, 33, 0.1f, 0.1f}),
  [](const ::testing::TestParamInfo<GainCase>& i) { return std::string(i.param.name); });

TEST(RemoteMix, PeaksIncludeVolumeAndDecay)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1, 0, 2.0f);
  r.queueStream(0, 0, constantStream(r, 0.2f, 200));
  // 128 of the 200 frames are played, so the peak is taken while the stream still sounds: 0.2
  // times volume 2 is 0.4.
  r.run(128);
  EXPECT_NEAR(r.mirror(0, 0).peakL.get(), 0.4f, 1e-3);
  EXPECT_NEAR(r.mirror(0, 0).peakR.get(), 0.4f, 1e-3);
  r.run(480); // stream runs out in this piece: silence, the peak decays
  r.run(480);
  // The peak halves in a sixth of a second. One 480-sample block is 0.01 s and leaves a factor of
  // 2^-0.06, about 0.959; after two blocks 0.4 has fallen to about 0.368.
  const double decay = std::pow(2.0, -6.0 * 480 / 48000.0);
  EXPECT_NEAR(r.mirror(0, 0).peakL.get(), 0.4 * decay * decay, 1e-3);
}

TEST(RemoteMix, SoloElsewhereSilencesOthers)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 3);
  r.pushPeer(larkspan::PeerChannelMaskUpdate{0, 3u, 3u, 1u, 2u}); // ch0 muted, ch1 soloed
  // The solo masks are pushed straight to the audio side, so the test has to set the matching flag
  // itself. Bit 1 stands for a solo among remote channels, as in the remoteSoloed case further
  // down.
  r.c->m_solo_flags = 1;
  r.queueStream(0, 0, constantStream(r, 0.1f, kInterval));
  r.queueStream(0, 1, constantStream(r, 0.2f, kInterval));
  r.run(256);
  EXPECT_NEAR(r.out[0][100], 0.2f, kTol);
  r.pushPeer(larkspan::PeerChannelMaskUpdate{0, 3u, 3u, 3u, 1u}); // both muted, ch0 soloed
  r.run(256);
  EXPECT_NEAR(r.out[0][100], 0.1f, kTol) << "a soloed channel plays even when muted";
}

TEST(RemoteMix, ResamplesAndCarriesTheFraction)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1);
  const int frames = 44100;
  std::vector<float> sig(frames);
  // 300 Hz is slow against the sample rate, so interpolating between neighbouring samples stays
  // well within the 1e-3 allowed below.
  for (int i = 0; i < frames; ++i) sig[i] = (float)(0.8 * std::sin(2 * M_PI * 300.0 * i / 44100.0));
  r.queueStream(0, 0,
                audiotest::makeDecodeState(*r.c, audiotest::encodeStream(NJ_CODEC_FLAC, sig, 1, 44100),
                                           NJ_CODEC_FLAC));
  std::vector<float> got;
  for (int b = 0; b < 3; ++b)
  {
    r.run(500);
    got.insert(got.end(), r.out[0].begin(), r.out[0].begin() + 500);
    if (b == 0)
    {
      const DecodeState* ds = r.mirror(0, 0).ds.get();
      ASSERT_NE(ds, nullptr) << "the stream must be playing";
      // 500 output samples use 459.375 source samples. The whole ones are consumed and 0.375 must
      // be kept for the next block. Dropping it would shift the sine and miss by up to about 0.013
      // after the block edge, more than ten times the tolerance.
      EXPECT_NEAR(ds->resample_state, 0.375, 1e-9) << "500 x 44100/48000";
    }
  }
  for (size_t i = 0; i < got.size(); ++i)
  {
    const double want = 0.8 * std::sin(2 * M_PI * 300.0 * (i * 44100.0 / 48000.0) / 44100.0);
    ASSERT_NEAR(got[i], want, 1e-3) << i;
  }
}

TEST(RemoteMix, LowLatencyStreamSwitchesInsideTheBlock)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1, 0x2);
  r.run(64);
  r.c->m_interval_offset = 0;
  // The rule that the first stream of a session starts at once must not be what makes these
  // streams play.
  r.c->m_interval_count = 5; // well past the first interval
  r.queueStream(0, 0, constantStream(r, 0.25f, 1000, 2, 0x2));
  r.queueStream(0, 0, constantStream(r, 0.5f, kInterval, 2, 0x2));
  // 2048 samples from offset 0 stay inside the 12000-sample interval, so no boundary can cause the
  // switch at frame 1000.
  r.run(2048);
  for (int i = 0; i < 1000; ++i) ASSERT_NEAR(r.out[0][i], 0.25f, kTol) << i;
  // The new level is complete on the very next sample. The old stream was used to its last frame,
  // so there is neither a gap nor a tail to fade.
  for (int i = 1000; i < 2048; ++i) ASSERT_NEAR(r.out[0][i], 0.5f, kTol) << i;
  EXPECT_EQ(r.mirror(0, 0).underrun.get(), -10000.0);
  EXPECT_EQ(r.mirror(0, 0).next_ds[0].get(), nullptr);
  // The early start began the buffer-delay probe for this musician.
  EXPECT_EQ(r.c->m_delay_probe_state.load(), 1);
  EXPECT_EQ(r.c->m_delay_probe_slot.get(), 0);
}

TEST(RemoteMix, DelayProbeEndsAtThatMusiciansNextBoundary)
{
  Room r;
  shortRoom(r);
  r.addPeer(3, 3);
  // Only channel 0 of this peer becomes low-latency. Channel 1 stays ordinary, so its stream waits
  // for the boundary and can end the probe.
  r.pushPeer(larkspan::PeerChannelInfoUpdate{3, 0, 0x2, 1.0f, 0.0f, 0});
  r.run(64);
  r.c->m_interval_count = 5;
  r.queueStream(3, 0, constantStream(r, 0.1f, kInterval, 2, 0x2));
  r.run(64);
  ASSERT_EQ(r.c->m_delay_probe_state.load(), 1);
  r.queueStream(3, 1, constantStream(r, 0.1f, kInterval));
  runUntilBefore(r, 0);
  r.run(64);
  EXPECT_EQ(r.c->m_delay_probe_state.load(), 2);
  // Both moments can fall into the same millisecond, so equal times are allowed.
  EXPECT_GE(r.c->m_delay_probe_end_ms.load(), r.c->m_delay_probe_start_ms.load());
  EXPECT_GT(r.c->m_delay_probe_start_ms.load(), 0);
}

TEST(RemoteMix, LateLowLatencyStreamIsTrimmedToThreeQuartersOfASecond)
{
  Room r;
  shortRoom(r);
  r.addPeer(0, 1, 0x2);
  // 4 s of audio all there at once: 3 s and more behind the playback point.
  r.queueStream(0, 0,
                audiotest::makeDecodeState(
                  *r.c, audiotest::encodeStream(NJ_CODEC_FLAC, audiotest::musicSignal(4 * 48000, 2, 48000), 2, 48000),
                  NJ_CODEC_FLAC, 0x2));
  // The trim happens the first time the audio side has to decode.
  int blocks = 0;
  // The loop stops at the block in which samples were first dropped. The limit of 20 blocks is
  // 10240 frames, less than an interval, so no boundary comes in between.
  while (r.c->GetDumpSamplesPeak(0, 0) == 0 && blocks < 20)
  {
    r.run(512);
    ++blocks;
  }
  ASSERT_LT(blocks, 20);
  DecodeState* ds = r.mirror(0, 0).ds;
  ASSERT_NE(ds, nullptr);
  const int aheadFrames = ds->decode_codec->Available() / 2;
  EXPECT_NEAR(aheadFrames, 36000, 1100) << "about 3/4 s ahead of the playback point";
  // The count is in single values, not frames: 2 * 48000 * 2 stands for two seconds of stereo.
  EXPECT_GT(r.c->GetDumpSamplesPeak(0, 0), 2 * 48000 * 2);
  EXPECT_NE(r.out[0][511], 0.0f);
}

// ---- decoding on demand ----

// Everything a decoder makes of a whole stream, read until it yields no more.
std::vector<float> decodeWhole(unsigned codec, const std::vector<unsigned char>& bytes)
{
  std::unique_ptr<I_NJDecoder> d;
  if (codec == NJ_CODEC_FLAC)
    d.reset(new FlacDecoder);
  else
    d.reset(new VorbisDecoder);
  std::vector<float> out;
  auto drain = [&] {
    // Samples are copied before Skip, which gives them up and leaves the decoder empty for the
    // next chunk.
    if (d->Available() > 0) out.insert(out.end(), d->Get(), d->Get() + d->Available());
    d->Skip(d->Available());
  };
  for (size_t pos = 0; pos < bytes.size(); pos += 4096)
  {
    const int n = (int)std::min<size_t>(4096, bytes.size() - pos);
    memcpy(d->DecodeGetSrcBuffer(n), bytes.data() + pos, (size_t)n);
    d->DecodeWrote(n);
    drain();
  }
  do
  {
    // With the input used up, a write of zero bytes gives the decoder another turn to hand out
    // what it still holds. The loop ends at the first round that yields nothing, and `more` has to
    // be read before drain empties the decoder.
    if (d->DecodeGetSrcBuffer(1)) d->DecodeWrote(0);
    const bool more = d->Available() > 0;
    drain();
    if (!more) break;
  } while (true);
  return out;
}

class OnDemandVorbis : public ::testing::TestWithParam<int>
{
};

// The whole interval plays sample for sample, also its end, which is decoded
// after the last input byte was read; and the decoder never runs a page ahead.
TEST_P(OnDemandVorbis, IntervalPlaysEverySampleAndDecodesLittleAhead)
{
  const int block = GetParam();
  Room r;
  shortRoom(r);
  r.addPeer(0, 1);
  const std::vector<unsigned char> bytes =
    audiotest::encodeStream(NJ_CODEC_VORBIS, audiotest::musicSignal(kInterval + 256, 2, 48000), 2, 48000);
  // The reference comes from the same encoded bytes, not from the original signal. Vorbis is
  // lossy, and only this allows an exact comparison below.
  const std::vector<float> want = decodeWhole(NJ_CODEC_VORBIS, bytes);
  ASSERT_GE(want.size(), (size_t)kInterval * 2);
  r.queueStream(0, 0, audiotest::makeDecodeState(*r.c, bytes, NJ_CODEC_VORBIS));

  std::vector<float> left, right;
  int mostAhead = 0;
  bool dryWhilePlaying = false;
  for (int done = 0; done < kInterval;)
  {
    // 64 and 2048 do not divide 12000, so the last block is cut short: 32 frames for 64 and 1760
    // for 2048. The run therefore stops just before the boundary, with the stream still current.
    const int n = std::min(block, kInterval - done);
    r.run(n);
    left.insert(left.end(), r.out[0].begin(), r.out[0].begin() + n);
    right.insert(right.end(), r.out[1].begin(), r.out[1].begin() + n);
    done += n;
    DecodeState* ds = r.mirror(0, 0).ds;
    ASSERT_NE(ds, nullptr);
    mostAhead = std::max(mostAhead, ds->decode_codec->Available() / 2);
    // The last 2048 frames are left out, so an empty input counts only while there is clearly more
    // to play. Without such a moment the test would not have covered the end of the stream.
    if (done < kInterval - 2048 && ds->decode_buf->Unread() == 0) dryWhilePlaying = true;
  }
  EXPECT_TRUE(dryWhilePlaying) << "the input should run out before the samples do";
  for (int i = 0; i < kInterval; ++i)
  {
    ASSERT_EQ(left[i], want[2 * (size_t)i]) << "frame " << i;
    ASSERT_EQ(right[i], want[2 * (size_t)i + 1]) << "frame " << i;
  }
  EXPECT_LE(mostAhead, 4096) << "decoded ahead of the playback point";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, OnDemandVorbis, ::testing::Values(64, 500, 2048));

class LateLowLatency : public ::testing::TestWithParam<unsigned>
{
};

// The catch-up keeps exactly what decoding everything and then trimming
// would keep: the last 3/4 s plus the piece, from the right frame on.
TEST_P(LateLowLatency, TrimKeepsTheLastThreeQuartersOfASecond)
{
  const unsigned codec = GetParam();
  Room r;
  shortRoom(r);
  r.addPeer(0, 1, 0x2);
  const std::vector<unsigned char> bytes =
    audiotest::encodeStream(codec, audiotest::musicSignal(4 * 48000, 2, 48000), 2, 48000);
  const std::vector<float> want = decodeWhole(codec, bytes);
  const long long total = (long long)want.size() / 2;
  r.queueStream(0, 0, audiotest::makeDecodeState(*r.c, bytes, codec, 0x2));
  int blocks = 0;
  while (r.c->GetDumpSamplesPeak(0, 0) == 0 && blocks < 20)
  {
    r.run(512);
    ++blocks;
  }
  ASSERT_LT(blocks, 20);
  // The trim happened inside the last block run, so only the blocks before it played untrimmed
  // audio.
  const long long before = 512LL * (blocks - 1); // frames played before the trim
  const long long dropped = r.c->GetDumpSamplesPeak(0, 0) / 2;
  // Each frame is either played before the trim, dropped, played in the trimming block or still
  // ahead. If the trim came in the third block of a 192000-frame stream, 1024 + dropped + 512 +
  // 36000 must make 192000, so 154464 frames were dropped.
  EXPECT_EQ(before + dropped + 512 + 36000, total);
  DecodeState* ds = r.mirror(0, 0).ds;
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->decode_codec->Available(), 36000 * 2);
  for (int i = 0; i < 512; ++i)
  {
    // The block continues at the first frame after the dropped ones. A cut that was off by one
    // frame would fail here even if the totals agreed.
    ASSERT_EQ(r.out[0][i], want[2 * (size_t)(before + dropped + i)]) << i;
    ASSERT_EQ(r.out[1][i], want[2 * (size_t)(before + dropped + i) + 1]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, LateLowLatency, ::testing::Values(NJ_CODEC_VORBIS, NJ_CODEC_FLAC),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           return std::string(i.param == NJ_CODEC_FLAC ? "Flac" : "Vorbis");
                         });

// ---- local channels ----

void addLocal(Room& r, int ch, int srcch, bool bcast, int flags = 0, int outch = 0, float volume = 1.0f,
              float pan = 0.0f, bool mute = false, bool solo = false)
{
  larkspan::LocalChannelAddedUpdate u;
  u.channel = ch;
  // Here 0x400 means a stereo pair that starts at this input, the reverse of outch, where the same
  // bit selects a single output.
  u.srcch = srcch;
  u.bitrate = 64;
  u.bcast = bcast;
  u.outch = outch;
  u.flags = flags;
  u.mute = mute;
  u.solo = solo;
  u.volume = volume;
  u.pan = pan;
  // The update is only queued, so the channel takes effect in the next callback that runs.
  ASSERT_TRUE(r.c->m_locchan_update_q.try_push(larkspan::LocalChannelUpdate(u)));
}

// A copy of what the tests need, since a ring block must not be read any more once it has been
// consumed.
struct Popped
{
  int frames, nch, attr;
  double start;
  float first, second; // first sample of each channel
};

std::vector<Popped> popBlocks(Room& r, int ch)
{
  std::vector<Popped> v;
  auto& ring = r.c->m_locchan_mirror[ch].bcast_ring;
  while (larkspan::BroadcastBlock* b = ring.peek())
  {
    // Channels lie one after the other here, not interleaved, so the second one starts at
    // samples[frames]. Markers have no frames, and their samples are not touched.
    v.push_back({b->frames, b->nch, b->attr, b->start, b->frames > 0 ? b->samples[0] : 0.0f,
                 b->frames > 0 && b->nch == 2 ? b->samples[b->frames] : 0.0f});
    ring.consume();
  }
  return v;
}

void fillInput(Room& r, int len, float base)
{
  for (int i = 0; i < len; ++i)
  {
    // The ramp shows where a block begins: starting one frame late would be off by 1e-4, a hundred
    // times the tolerance of the upload test. The negated right side shows swapped channels.
    r.in[0][i] = base + i * 1e-4f;
    r.in[1][i] = -(base + i * 1e-4f);
  }
}

struct UploadCase
{
  int blockLen;
  int expectFrames; // size of each queued block
  int callbacksPerBlock;
  int blocksAfter12; // blocks queued after 12 callbacks
};

class LocalUpload : public ::testing::TestWithParam<UploadCase>
{
};

TEST_P(LocalUpload, StereoChannelIsQueuedInBlocksOfAtLeast256Frames)
{
  const UploadCase& k = GetParam();
  Room r;
  shortRoom(r);
  addLocal(r, 0, 0 | 0x400, true);
  std::vector<Popped> got;
  // Even with 512 frames a callback, 12 callbacks are 6144 samples, short of the first boundary,
  // so no markers mix with the blocks.
  for (int cb = 0; cb < 12; ++cb)
  {
    fillInput(r, k.blockLen, 0.1f + cb * 0.01f);
    r.run(k.blockLen);
    auto v = popBlocks(r, 0);
    got.insert(got.end(), v.begin(), v.end());
  }
  ASSERT_EQ((int)got.size(), k.blocksAfter12);
  for (size_t i = 0; i < got.size(); ++i)
  {
    EXPECT_EQ(got[i].frames, k.expectFrames);
    EXPECT_EQ(got[i].nch, 2);
    EXPECT_EQ(got[i].attr, 2);
    // The level of the callback that began the block. With 128-frame callbacks, block 3 starts
    // with callback 6, so its first sample is 0.16.
    const float base = 0.1f + (float)(i * k.callbacksPerBlock) * 0.01f;
    EXPECT_NEAR(got[i].first, base, 1e-6);
    EXPECT_NEAR(got[i].second, -base, 1e-6);
  }
}

// Pieces gather until they reach 256 frames, or until the next one would pass it. Two pieces of
// 128 fill a block. With 100, the third piece would make 300, so 200 go out first; 12 callbacks
// then give 5 blocks and leave 200 frames pending. Pieces of 512 go out whole.
INSTANTIATE_TEST_SUITE_P(BlockSizes, LocalUpload,
                         ::testing::Values(UploadCase{128, 256, 2, 6}, UploadCase{512, 512, 1, 12},
                                           UploadCase{100, 200, 2, 5}, UploadCase{256, 256, 1, 12}));

TEST(LocalUploadMarkers, IntervalEndsWithEndMarkerAndStopWhenBroadcastEnds)
{
  Room r;
  shortRoom(r);
  addLocal(r, 0, 0, true);
  r.run(100); // 100 frames pending
  EXPECT_TRUE(popBlocks(r, 0).empty());
  // The boundary must send the 100 pending frames even though the block is not full, and before
  // the end marker.
  runUntilBefore(r, 0);
  r.run(64);
  auto v = popBlocks(r, 0);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].frames, 100);
  EXPECT_EQ(v[0].nch, 1);
  EXPECT_EQ(v[1].frames, 0) << "end marker";
  EXPECT_EQ(v[1].start, 0.0);
  // Broadcast switched off: at the next boundary end marker then stop marker.
  larkspan::LocalChannelInfoUpdate info;
  info.channel = 0;
  info.srcch = 0;
  info.bitrate = 64;
  info.bcast = false;
  info.outch = 0;
  // The switch-off waits for the boundary. The 64 frames since the last one and the 64 of the next
  // run still belong to the interval and go out as one block of 128.
  ASSERT_TRUE(r.c->m_locchan_update_q.try_push(larkspan::LocalChannelUpdate(info)));
  r.run(64);
  runUntilBefore(r, 0);
  r.run(64);
  v = popBlocks(r, 0);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].frames, 128);
  EXPECT_EQ(v[1].frames, 0);
  EXPECT_EQ(v[1].start, 0.0);
  EXPECT_EQ(v[2].frames, 0);
  // A block without frames is a marker, and `start` tells which: 0 ends the interval and -1 stops
  // the broadcast here. On session channels -1 has another meaning, shown below.
  EXPECT_EQ(v[2].start, -1.0);
  r.run(512);
  EXPECT_TRUE(popBlocks(r, 0).empty());
}

TEST(LocalUploadMarkers, LowLatencyChannelIsSentInTwoSecondPieces)
{
  Room r;
  shortRoom(r);
  addLocal(r, 0, 0, true, 0x2);
  int markers = 0, frames = 0;
  for (int cb = 0; cb < 250; ++cb) // 250 x 512 = 2.67 s
  {
    r.run(512);
    for (const Popped& p : popBlocks(r, 0))
    {
      if (p.frames == 0)
      {
        ++markers;
        // 188 callbacks make 96256 frames, the first total past 96000. The run crosses ten
        // interval boundaries on the way, and none of them may add a marker.
        EXPECT_GE(frames, 96000) << "two seconds of samples";
        EXPECT_LT(frames, 96000 + 512) << "cut at the first piece past two seconds";
      }
      frames += p.frames;
    }
  }
  EXPECT_EQ(markers, 1) << "interval boundaries leave low-latency channels alone";
}

TEST(LocalUploadMarkers, SessionChannelFollowsTransport)
{
  Room r;
  shortRoom(r);
  addLocal(r, 0, 0, true, 0x4);
  auto runPlaying = [&](bool playing) {
    // AudioProc is called directly because the test has to control the playing flag. The last
    // argument is the session position, with -1.0 for none.
    r.c->AudioProc(r.inp.data(), 2, r.outp.data(), r.outnch, 512, 48000, false, playing, false, -1.0);
  };
  std::vector<Popped> v;
  for (int cb = 0; cb < 200; ++cb)
  {
    runPlaying(true);
    auto p = popBlocks(r, 0);
    v.insert(v.end(), p.begin(), p.end());
  }
  // The stop has to reach the channel through a callback, which then closes the open piece.
  runPlaying(false);
  runPlaying(false);
  auto p = popBlocks(r, 0);
  v.insert(v.end(), p.begin(), p.end());
  ASSERT_GE(v.size(), 4u);
  EXPECT_EQ(v[0].frames, 0);
  EXPECT_EQ(v[0].start, -1.0) << "piece start with the (absent) session position";
  // The 200 callbacks carry 102400 frames, so a second piece begins after 96000. The first piece
  // ends there and the second when the transport stops, which gives two starts and two ends. On
  // this channel -1.0 is the position sent at a start, not a stop.
  int pieceStarts = 0, ends = 0;
  for (const Popped& b : v)
    if (b.frames == 0) (b.start == -1.0 ? pieceStarts : ends)++;
  EXPECT_EQ(pieceStarts, 2) << "one piece every two seconds of samples";
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(v.back().frames, 0);
  EXPECT_EQ(v.back().start, 0.0) << "transport stopped: the piece ends";
}

struct MonitorCase
{
  const char* name;
  bool mute, solo;
  // Bit 1 means that some remote channel is soloed, bit 2 some local one. Either silences a
  // channel without a solo of its own.
  int soloFlags;
  bool heard;
};

class LocalMonitor : public ::testing::TestWithParam<MonitorCase>
{
};

TEST_P(LocalMonitor, MuteAndSoloDecideWhatIsHeardPeaksAlwaysMove)
{
  const MonitorCase& k = GetParam();
  Room r;
  shortRoom(r);
  // The channel is not broadcast, so only the monitor path is at work. Volume 0.5 makes the heard
  // levels 0.2 and -0.1, while the peaks stay at the input's 0.4 and 0.2.
  addLocal(r, 0, 0 | 0x400, false, 0, 0, 0.5f, 0.0f, k.mute, k.solo);
  r.c->m_solo_flags = k.soloFlags;
  for (int i = 0; i < 256; ++i)
  {
    r.in[0][i] = 0.4f;
    r.in[1][i] = -0.2f;
  }
  r.run(256);
  EXPECT_NEAR(r.out[0][10], k.heard ? 0.2f : 0.0f, 1e-6) << k.name;
  EXPECT_NEAR(r.out[1][10], k.heard ? -0.1f : 0.0f, 1e-6) << k.name;
  EXPECT_NEAR(r.c->m_locchan_mirror[0].peakL.get(), 0.4f, 1e-6) << "input before volume";
  EXPECT_NEAR(r.c->m_locchan_mirror[0].peakR.get(), 0.2f, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalMonitor,
                         ::testing::Values(MonitorCase{"plain", false, false, 0, true},
                                           MonitorCase{"muted", true, false, 0, false},
                                           MonitorCase{"mutedAndSoloed", true, true, 2, true},
                                           MonitorCase{"otherSoloed", false, false, 2, false},
                                           MonitorCase{"remoteSoloed", false, false, 1, false}),
                         [](const ::testing::TestParamInfo<MonitorCase>& i) { return std::string(i.param.name); });

TEST(LocalMonitorRouting, MonoOutputAveragesAndPanGoesToTheFarSide)
{
  Room r;
  shortRoom(r);
  addLocal(r, 0, 0 | 0x400, false, 0, 2 | 0x400);
  // Both channels read the same input pair but go to separate outputs, so one run can check both
  // routings.
  addLocal(r, 1, 0 | 0x400, false, 0, 4, 1.0f, 0.5f);
  for (int i = 0; i < 64; ++i)
  {
    r.in[0][i] = 0.4f;
    r.in[1][i] = 0.2f;
  }
  r.run(64);
  // A single output gets the mean of both sides: (0.4 + 0.2) / 2 = 0.3.
  EXPECT_NEAR(r.out[2][5], 0.3f, 1e-6);
  EXPECT_EQ(r.out[3][5], 0.0f);
  // The left side is 0.4 halved by the pan and the right side is the unchanged 0.2, so both
  // outputs read 0.2 for different reasons.
  EXPECT_NEAR(r.out[4][5], 0.2f, 1e-6) << "pan right halves the left side";
  EXPECT_NEAR(r.out[5][5], 0.2f, 1e-6);
}

TEST(MasterStage, GainPanAndPeaksOnTheMainPairOnly)
{
  Room r;
  shortRoom(r);
  addLocal(r, 0, 0 | 0x400, false, 0, 0);
  addLocal(r, 1, 0 | 0x400, false, 0, 2);
  r.c->m_master_volume = 0.5f;
  r.c->m_master_pan = -0.5f;
  for (int i = 0; i < 64; ++i)
  {
    r.in[0][i] = 0.4f;
    r.in[1][i] = 0.4f;
  }
  r.run(64);
  EXPECT_NEAR(r.out[0][1], 0.2f, 1e-6);
  // The volume brings 0.4 to 0.2 on both sides, and pan -0.5 then halves only the right one. The
  // peaks below show these same values, so they are taken after volume and pan.
  EXPECT_NEAR(r.out[1][1], 0.1f, 1e-6);
  EXPECT_NEAR(r.out[2][1], 0.4f, 1e-6) << "other pairs are left as mixed";
  EXPECT_NEAR(r.c->m_output_peak_l.get(), 0.2, 1e-6);
  EXPECT_NEAR(r.c->m_output_peak_r.get(), 0.1, 1e-6);
  r.c->m_master_mute = true;
  r.run(64);
  EXPECT_EQ(r.out[0][1], 0.0f);
}

// ---- session and audio threads together ----

TEST(MixThreadTest, StreamsAndSettingsArriveWhileAudioRuns)
{
  Room r;
  r.tempo(960, 2); // 6000-sample intervals
  r.addPeer(0, 3);
  r.addPeer(1, 1, 0x2);
  std::vector<unsigned char> bytes =
    audiotest::encodeStream(NJ_CODEC_FLAC, audiotest::musicSignal(6000, 2, 48000), 2, 48000);
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::atomic<int> loud{0};
  // Only this thread runs the callback and reads r.out while it lives. The main thread looks at
  // the output after join.
  std::thread audio([&] {
    while (!stop.load(std::memory_order_acquire))
    {
      r.run(480);
      if (std::fabs(r.out[0][200]) > 0.0f) loud.fetch_add(1, std::memory_order_relaxed);
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int round = 0;
  // The audio loop is unpaced: under load it can run its 600 blocks before
  // the first stream is queued, so keep feeding until one was heard.
  while ((blocks.load() < 600 || loud.load() == 0) && std::chrono::steady_clock::now() < deadline)
  {
    for (int slot = 0; slot < 2; ++slot)
    {
      DecodeState* ds = audiotest::makeDecodeState(*r.c, bytes, NJ_CODEC_FLAC, slot ? 0x2 : 0);
      // A successful push passes the decode state to the audio side. When the ring is full it
      // still belongs to this thread and has to be released here, or it would leak.
      if (!r.c->m_remoteuser_update_q.try_push(larkspan::PeerNextDsUpdate{slot, round & 1, 0, ds}))
        r.c->disposeUnsentDecodeState(ds);
    }
    r.pushPeer(larkspan::PeerVolPanUpdate{0, false, 0.5f + 0.1f * (round % 5), 0.0f});
    // In each seventh round, starting with the first, channel 1 loses its bit in the second mask,
    // so streams also arrive for a channel that is coming and going.
    r.pushPeer(larkspan::PeerChannelMaskUpdate{0, 3u, (round % 7) ? 3u : 1u, 0u, 0u});
    // Draining has to go on during the loop, as finished streams keep arriving from the audio
    // side.
    r.c->drainDeferredDelete();
    r.c->m_metro_pan = (round % 3) - 1.0f;
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true, std::memory_order_release);
  audio.join();
  // The audio thread may have retired more streams between the last drain and its end. After join
  // nothing can be added any more.
  r.c->drainDeferredDelete();
  EXPECT_GT(blocks.load(), 0);
  EXPECT_GT(loud.load(), 0) << "remote streams were heard";
  EXPECT_TRUE(r.allFinite(480));
}

} // namespace
