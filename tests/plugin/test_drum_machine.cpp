/*
 * Exercises a sixteen-step drum sequencer and the pool of 24 sample voices it plays through. Most
 * tests share a fixture that swaps the kit for flat buffers, write the machine's public controls
 * directly, and push blocks through process with a tempo and a beat position. They then read back
 * the voices, the step and bar counters, or the audio that was added to the buffers. The machine
 * must be prepared before it can sound, and preparing it again resets playback but not the
 * controls. The last test runs blocks while a second thread changes the controls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "drum_alloc_hooks.h"
#include "plugin/drum_machine.h"

using sorvane::BlockTiming;
using sorvane::DrumMachine;

namespace
{

constexpr double kRate = 48000.0;

// Frames count from the start of the run; layer is 0 for soft, 1 for hard, and -1 if the voice's
// sample is in no kit.
struct Hit
{
  long frame;
  int piece;
  int layer;
};

// A prepared machine whose samples are plain constant buffers (soft 0.01,
// hard 0.02), so hits can be told apart by the buffer a voice plays.
class DrumMachineTest : public ::testing::Test
{
protected:
  // Several tests call this again to start each case afresh. Preparing clears voices and sequencer
  // but keeps the controls, so a case must set every control it relies on.
  void SetUp() override
  {
    dm.prepare(kRate);
    for (auto& kit : dm.samples)
      for (auto& piece : kit)
        for (int layer = 0; layer < 2; ++layer)
        {
          piece[layer].left.assign(sampleFrames, layer == 0 ? 0.01f : 0.02f);
          // Both sides need the same length, because a sample whose sides differ is skipped when
          // triggered.
          piece[layer].right = piece[layer].left;
          piece[layer].sampleRate = kRate;
        }
  }

  // Identifies the layer by the buffer's address, so it works whatever the samples contain.
  int layerOf(const DrumMachine::DrumVoice& v) const
  {
    for (int k = 0; k < 3; ++k)
      for (int p = 0; p < 7; ++p)
        for (int l = 0; l < 2; ++l)
          if (v.sample == &dm.samples[k][p][l])
            return l;
    return -1;
  }

  // Runs frame by frame and reports every voice started, with the frame it
  // started on (a fresh voice has advanced by exactly one increment).
  std::vector<Hit> run(long frames, BlockTiming timing)
  {
    // The timing was passed by value, so the loop can clear its beat position without touching the
    // caller's copy.
    std::vector<Hit> hits;
    for (long f = 0; f < frames; ++f)
    {
      float l = 0.0f, r = 0.0f;
      // Blocks of one frame make the loop index the exact start frame, and a voice matches the
      // test below only in the frame it started.
      dm.process(&l, &r, 1, timing);
      timing.beatPosition = -1.0; // only the starting block's position matters
      for (const auto& v : dm.voices)
        if (v.active && v.position == v.increment)
          hits.push_back({f, v.piece, layerOf(v)});
    }
    return hits;
  }

  static std::vector<long> framesOf(const std::vector<Hit>& hits, int piece)
  {
    std::vector<long> out;
    for (const auto& h : hits)
      if (h.piece == piece)
        out.push_back(h.frame);
    return out;
  }

  static BlockTiming at(float bpm, double beat)
  {
    BlockTiming t;
    t.tempoBpm = bpm;
    t.beatPosition = beat;
    return t;
  }

  // At 120 BPM a voice of this length ends before the next step, even a swung one of 4320 frames.
  // A test needing longer notes changes it and calls SetUp again.
  size_t sampleFrames = 4000;
  DrumMachine dm;
};

TEST(DrumPatterns, TwelveStylesOfFiftyFourWellFormedPatterns)
{
  const int expectedCounts[12] = {5, 5, 5, 5, 4, 4, 4, 5, 5, 4, 4, 4};
  int total = 0;
  for (int s = 0; s < DrumMachine::kNumStyles; ++s)
  {
    const auto& st = DrumMachine::kStyles[s];
    ASSERT_EQ(expectedCounts[s], st.patternCount) << st.name;
    for (int p = 0; p < st.patternCount; ++p)
    {
      const auto& pat = st.patterns[p];
      ++total;
      EXPECT_GE(pat.swing, 0.0f);
      // Swing takes this share of a sixteenth from each odd step and gives it to the even one
      // before it. Staying below 0.5 leaves an odd step more than half its length.
      EXPECT_LT(pat.swing, 0.5f);
      for (const char* row : pat.rows)
      {
        // Must stop the test on failure, as the loop below reads sixteen characters from the row.
        ASSERT_EQ(16u, std::strlen(row)) << pat.name;
        for (int i = 0; i < 16; ++i)
          EXPECT_TRUE(row[i] >= '0' && row[i] <= '9') << pat.name;
      }
    }
  }
  EXPECT_EQ(54, total);
  // These compare bytes, so this source and the style table must be compiled with the same text
  // encoding.
  EXPECT_STREQ("流行 Pop", DrumMachine::kStyles[0].name);
  EXPECT_STREQ("基础练习", DrumMachine::kStyles[11].name);
  EXPECT_STREQ("经典流行 8Beat", DrumMachine::kStyles[0].patterns[0].name);
  EXPECT_STREQ("布鲁斯摇滚 Shuffle", DrumMachine::kStyles[1].patterns[3].name);
  EXPECT_FLOAT_EQ(0.28f, DrumMachine::kStyles[1].patterns[3].swing);
  EXPECT_STREQ("反拍切分训练 Offbeat", DrumMachine::kStyles[11].patterns[3].name);
  EXPECT_STREQ("0070007000700070", DrumMachine::kStyles[11].patterns[3].rows[DrumMachine::ClosedHat]);
  EXPECT_EQ(2, DrumMachine::kStyles[9].patterns[2].crashEveryBars);
  EXPECT_STREQ("9000900090009000", DrumMachine::kStyles[9].patterns[2].rows[DrumMachine::Crash]);
}

TEST_F(DrumMachineTest, PopEightBeatKicksAndCrashesOnTheSixteenthGrid)
{
  dm.playing = true;
  const long bar = 16 * 6000; // a sixteenth is 6000 frames at 120 BPM, 48 kHz
  const auto hits = run(9 * bar, at(120.0f, 0.0));

  const auto kicks = framesOf(hits, DrumMachine::Kick);
  ASSERT_GE(kicks.size(), 3u);
  EXPECT_EQ((std::vector<long>{0, 8 * 6000, 10 * 6000}), std::vector<long>(kicks.begin(), kicks.begin() + 3));
  // Three kicks a bar over nine bars.
  EXPECT_EQ(27u, kicks.size());
  EXPECT_EQ((std::vector<long>{0, 4 * bar, 8 * bar}), framesOf(hits, DrumMachine::Crash));
  // The last frame run is 863999, one before a tenth bar would start, and the ninth bar is already
  // counted.
  EXPECT_EQ(9, dm.barCount);
}

TEST_F(DrumMachineTest, SwingLengthensEvenAndShortensOddSixteenths)
{
  dm.style = 1;
  dm.pattern = 3; // shuffle, swing 0.28
  dm.playing = true;
  // One frame more than a bar, to catch the kick on the next downbeat at 96000.
  const auto hits = run(96001, at(120.0f, 0.0));
  // Even steps last 7680 frames, odd ones 4320: kick on steps 0, 8, 11 and the
  // next bar, snare on 4, 12, 15; the bar keeps its 96000 frames.
  // (The swing is a float, so a step may land one frame late.)
  const auto kicks = framesOf(hits, DrumMachine::Kick);
  const auto snares = framesOf(hits, DrumMachine::Snare);
  const std::vector<long> wantKicks{0, 48000, 67680, 96000}, wantSnares{24000, 72000, 91680};
  // The sizes are asserted because the loops below index both lists together.
  ASSERT_EQ(wantKicks.size(), kicks.size());
  ASSERT_EQ(wantSnares.size(), snares.size());
  for (size_t i = 0; i < kicks.size(); ++i)
    EXPECT_NEAR(wantKicks[i], kicks[i], 1);
  for (size_t i = 0; i < snares.size(); ++i)
    EXPECT_NEAR(wantSnares[i], snares[i], 1);
  // No tolerance here: each pair of steps still adds up to 12000 frames, so rounding must not move
  // the bar line.
  EXPECT_EQ(96000, kicks[3]);
}

TEST_F(DrumMachineTest, StartAlignsToTheIntervalsSixteenthGrid)
{
  // Samba: a closed hat on every step ("7565..."), no swing.
  struct Case
  {
    double beat;
    long firstHit;
    int step;
  } cases[] = {
      {5.05, 4800, 5}, // p = 4.2: wait 0.8 of a sixteenth for step 5
      {5.02, 0, 4},    // p = 4.08: play step 4 at once
      {-1.0, 0, 0},    // no interval yet
      {17.0, 0, 4},    // beat 17 is step 4 of the interval's fifth bar
      {3.999, 24, 0},  // just before the bar line: waits 24 frames for step 0
  };
  // The position within the bar is taken in sixteenths: beat 5.05 is 1.05 into its bar, times 4
  // gives 4.2. Being 0.08 late still plays the step, while 0.2 late waits for the next one.
  for (const auto& c : cases)
  {
    SetUp();
    dm.style = 6;
    dm.pattern = 0;
    dm.playing = true;
    // Two spare frames allow the hit to land one frame late, yet end the run long before a second
    // hat.
    const auto hats = framesOf(run(c.firstHit + 2, at(120.0f, c.beat)), DrumMachine::ClosedHat);
    ASSERT_EQ(1u, hats.size()) << c.beat;
    EXPECT_NEAR(c.firstHit, hats[0], 1) << c.beat; // 0.8 x 6000 computed in doubles
    // Once a step has played, currentStep already names the next one, wrapping from 15 to 0.
    EXPECT_EQ((c.step + 1) & 15, dm.currentStep) << c.beat;
  }
}

TEST_F(DrumMachineTest, TempoLimitsSetTheSixteenth)
{
  // A sixteenth is 48000 x 15 / bpm frames. The expected 18000 and 2400 therefore mean 40 and 300
  // BPM, the limits applied to 30 and 600. Zero, negative and NaN tempos fall back to 120.
  struct Case
  {
    float bpm;
    long sixteenth;
  } cases[] = {{120.0f, 6000}, {0.0f, 6000}, {-50.0f, 6000}, {30.0f, 18000},
               {600.0f, 2400}, {std::numeric_limits<float>::quiet_NaN(), 6000}};
  for (const auto& c : cases)
  {
    SetUp();
    dm.style = 6; // closed hat on every step
    dm.playing = true;
    const auto hats = framesOf(run(c.sixteenth + 1, at(c.bpm, 0.0)), DrumMachine::ClosedHat);
    EXPECT_EQ((std::vector<long>{0, c.sixteenth}), hats) << c.bpm;
  }
}

TEST_F(DrumMachineTest, VelocityPicksTheLayerAndSetsGainWithJitteredPitch)
{
  // The layers split between these two velocities: 5/9 plays the soft sample and 6/9 the hard one.
  dm.triggerPiece(0, DrumMachine::Kick, 5.0f / 9.0f);
  dm.triggerPiece(0, DrumMachine::Kick, 6.0f / 9.0f);
  dm.triggerPiece(7, DrumMachine::Snare, 1.0f); // kit limited to 2
  EXPECT_EQ(&dm.samples[0][0][0], dm.voices[0].sample);
  EXPECT_EQ(&dm.samples[0][0][1], dm.voices[1].sample);
  EXPECT_EQ(&dm.samples[2][1][1], dm.voices[2].sample);
  // Gain is 0.3 + 0.7 x velocity, times a factor for the piece: 1.05 for the kick, 0.96 for the
  // snare. At 5/9 that gives about 0.723.
  EXPECT_FLOAT_EQ((0.3f + 0.7f * 5.0f / 9.0f) * 1.05f, dm.voices[0].gain);
  EXPECT_FLOAT_EQ(1.0f * 0.96f, dm.voices[2].gain);

  double lo = 2.0, hi = 0.0;
  for (int i = 0; i < 200; ++i)
  {
    // Freeing voice 0 makes the next hit land there again, so one slot shows all 200 pitches.
    dm.voices[0].active = false;
    dm.triggerPiece(0, DrumMachine::Perc, 1.0f);
    lo = std::min(lo, dm.voices[0].increment);
    hi = std::max(hi, dm.voices[0].increment);
  }
  EXPECT_GE(lo, 0.995);
  EXPECT_LE(hi, 1.005);
  EXPECT_GT(hi - lo, 0.005); // every hit is detuned differently

  // The sample's own rate against the working rate.
  dm.samples[1][4][1].sampleRate = 24000.0;
  // Voices 0 to 2 are still active, so this hit takes voice 3. A 24 kHz sample at 48 kHz advances
  // half a frame at a time, and the tolerance leaves room for the 0.5 % detuning.
  dm.triggerPiece(1, DrumMachine::Ride, 1.0f);
  EXPECT_NEAR(0.5, dm.voices[3].increment, 0.5 * 0.0051);
}

TEST_F(DrumMachineTest, EmptyOrMismatchedSamplesAreSilentlySkipped)
{
  dm.samples[0][0][1] = DrumMachine::SampleBuffer{};
  dm.samples[0][1][1].right.resize(10);
  // Full velocity asks for the hard layer, which is empty for the kick and has unequal sides for
  // the snare. Neither hit may fall back to the soft layer.
  dm.triggerPiece(0, DrumMachine::Kick, 1.0f);
  dm.triggerPiece(0, DrumMachine::Snare, 1.0f);
  for (const auto& v : dm.voices)
    EXPECT_FALSE(v.active);
  dm.triggerPiece(0, DrumMachine::Kick, 0.2f); // the soft layer is still there
  EXPECT_TRUE(dm.voices[0].active);
}

TEST_F(DrumMachineTest, ClosedHatChokesARingingOpenHatWithA12msTimeConstant)
{
  // With the default 4000 frames the open hat would run out first: 100 frames played plus a fade
  // of 3979 is more than the buffer holds.
  sampleFrames = 48000;
  SetUp();
  dm.triggerPiece(0, DrumMachine::OpenHat, 1.0f);
  std::vector<float> l(100), r(100);
  dm.process(l.data(), r.data(), 100, BlockTiming{});
  dm.triggerPiece(0, DrumMachine::ClosedHat, 1.0f);
  ASSERT_TRUE(dm.voices[0].choking);
  // The choke must reach only the older open hat, not the closed hat that caused it.
  EXPECT_FALSE(dm.voices[1].choking);

  // After 12 ms (576 frames) the fade is at 1/e.
  std::vector<float> l2(576), r2(576);
  dm.process(l2.data(), r2.data(), 576, BlockTiming{});
  EXPECT_NEAR(std::exp(-1.0), dm.voices[0].chokeGain, 1e-3);

  // Below 0.001 after ln(1000) time constants (about 3979 frames in all).
  long frames = 576;
  // The frame limit ends the loop even if the fade never finishes.
  while (dm.voices[0].active && frames < 10000)
  {
    float a = 0.0f, b = 0.0f;
    dm.process(&a, &b, 1, BlockTiming{});
    ++frames;
  }
  EXPECT_NEAR(3979, frames, 2);
  EXPECT_TRUE(dm.voices[1].active); // the closed hat itself plays on
}

TEST_F(DrumMachineTest, TwentyFifthHitTakesTheVoiceFurthestIntoItsSample)
{
  // The cases cover a voice in the middle, both ends of the pool, and a tie, where the lowest
  // index is taken.
  struct Case
  {
    int furthest; // -1: all equal
    int expected;
  } cases[] = {{13, 13}, {0, 0}, {23, 23}, {-1, 0}};
  for (const auto& c : cases)
  {
    SetUp();
    for (int i = 0; i < 24; ++i)
      dm.triggerPiece(0, DrumMachine::Kick, 1.0f);
    // The spread positions reach only 40, so the 999 set below is clearly the furthest.
    for (int i = 0; i < 24; ++i)
      dm.voices[i].position = c.furthest < 0 ? 10.0 : (i % 5) * 10.0;
    if (c.furthest >= 0)
      dm.voices[c.furthest].position = 999.0;
    // A different piece from the 24 kicks, so the voice that was taken over can be recognised.
    dm.triggerPiece(0, DrumMachine::Snare, 0.2f);
    for (int i = 0; i < 24; ++i)
    {
      EXPECT_TRUE(dm.voices[i].active);
      EXPECT_EQ(i == c.expected ? DrumMachine::Snare : DrumMachine::Kick, dm.voices[i].piece) << i;
    }
    EXPECT_EQ(0.0, dm.voices[c.expected].position);
  }
}

TEST_F(DrumMachineTest, SilentAndStoppedLeavesThePairUntouched)
{
  std::vector<float> l(256), r(256);
  // Every frame gets its own nonzero value, so an added offset, a changed gain or a cleared buffer
  // would all show in the exact comparison.
  for (int i = 0; i < 256; ++i)
    l[i] = r[i] = 0.25f + (float)i;
  const auto before = l;
  // Set by hand to show that a block with playing off clears it.
  dm.sequencerRunning = true;
  dm.process(l.data(), r.data(), 256, BlockTiming{});
  EXPECT_EQ(before, l);
  EXPECT_EQ(before, r);
  EXPECT_FALSE(dm.sequencerRunning);
}

TEST_F(DrumMachineTest, StoppingLetsVoicesRingOutAndRestartRealigns)
{
  dm.playing = true;
  std::vector<float> l(1000), r(1000);
  dm.process(l.data(), r.data(), 1000, at(120.0f, 0.0));
  dm.playing = false;
  std::fill(l.begin(), l.end(), 0.0f);
  // The first kick is 1000 frames into a 4000-frame sample here, so it must sound through this
  // whole block.
  dm.process(l.data(), r.data(), 1000, at(120.0f, 0.0));
  EXPECT_GT(l[999], 0.0f); // still ringing
  EXPECT_FALSE(dm.sequencerRunning);

  dm.playing = true;
  // Beat 5.05 lies past step 4 and waits 4800 frames for step 5. After one frame that step is
  // still pending, which shows a new alignment instead of the old count carried on.
  dm.process(l.data(), r.data(), 1, at(120.0f, 5.05));
  EXPECT_EQ(5, dm.currentStep);
  EXPECT_EQ(0, dm.barCount);
}

TEST_F(DrumMachineTest, AnyControlValueKeepsTheOutputFiniteAndWithinTheSoftClip)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The bound is the level limited to 0 through 1.5, with NaN treated as 0. Kit, style and pattern
  // also run outside their tables and must be limited before they index anything.
  struct Case
  {
    float level;
    float bound; // largest magnitude the drums may add
    int kit, style, pattern;
    float bpm;
    double beat;
  } cases[] = {
      {0.78f, 0.78f, 0, 0, 0, 120.0f, 0.0},
      {-1.0f, 0.0f, -3, -2, -1, -5.0f, -7.5},
      {nan, 0.0f, 99, 99, 99, nan, std::numeric_limits<double>::quiet_NaN()},
      {1e30f, 1.5f, 2, 11, 1000, inf, std::numeric_limits<double>::infinity()},
      {inf, 1.5f, 1, 9, 0, 1e9f, 1e300},
      {1.2f, 1.2f, 2, 9, 0, 300.0f, -1e300},
  };
  for (const auto& c : cases)
  {
    SetUp();
    // Full-scale samples and every voice sounding.
    for (auto& kit : dm.samples)
      for (auto& piece : kit)
        for (auto& layer : piece)
        {
          std::fill(layer.left.begin(), layer.left.end(), 1.0f);
          std::fill(layer.right.begin(), layer.right.end(), -1.0f);
        }
    // Fills the pool with full-scale voices, whose sum lies far beyond the clip. The sides have
    // opposite signs, so both directions are tested.
    for (int i = 0; i < 24; ++i)
      dm.triggerPiece(i % 3, DrumMachine::Kick, 1.0f);
    dm.level = c.level;
    dm.kit = c.kit;
    dm.style = c.style;
    dm.pattern = c.pattern;
    dm.playing = true;
    std::vector<float> l(3000, 0.0f), r(3000, 0.0f);
    dm.process(l.data(), r.data(), 3000, at(c.bpm, c.beat));
    for (int i = 0; i < 3000; ++i)
    {
      ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << c.level << " frame " << i;
      ASSERT_LE(std::fabs(l[i]), c.bound) << c.level;
      ASSERT_LE(std::fabs(r[i]), c.bound) << c.level;
    }
    if (c.bound > 0.0f)
    {
      // The upper bound alone would accept silence; this demands that the clipped sum comes close
      // to the level.
      EXPECT_GT(l[0], 0.9f * c.bound);
    }
  }
}

TEST_F(DrumMachineTest, BlocksAllocateNothingWithEveryVoiceBusy)
{
  if (!alloc_hooks::kActive)
    GTEST_SKIP() << "operator new is not replaceable in this build";
  dm.style = 9; // double bass: a hit on every step
  dm.playing = true;
  std::vector<float> l(512), r(512);
  // Read after the buffers are created, so their own allocations are not counted.
  const long before = alloc_hooks::count.load();
  for (int block = 0; block < 400; ++block)
  {
    // The controls change with every block, and pattern 4 is past the end of the styles that have
    // only four.
    dm.style = block % 12;
    dm.pattern = block % 5;
    dm.kit = block % 3;
    dm.process(l.data(), r.data(), 512, at(300.0f, block == 0 ? 0.0 : -1.0));
    // The remaining blocks cover the stopped state, with voices ringing out.
    if (block == 200)
      dm.playing = false;
  }
  EXPECT_EQ(before, alloc_hooks::count.load());
}

TEST_F(DrumMachineTest, NoVoiceStartsBeforeTheSamplesAreLoaded)
{
  // A separate machine, since the fixture's own is already prepared. Both a direct hit and a
  // running sequencer must cope with having no samples.
  DrumMachine fresh;
  fresh.triggerPiece(0, DrumMachine::Kick, 1.0f);
  EXPECT_FALSE(fresh.voices[0].active);
  fresh.playing = true;
  float l = 0.0f, r = 0.0f;
  fresh.process(&l, &r, 1, BlockTiming{});
  EXPECT_EQ(0.0f, l);
}

TEST_F(DrumMachineTest, PrepareResetsVoicesAndSequencerButKeepsControls)
{
  dm.playing = true;
  dm.style = 3;
  dm.level = 0.5f;
  // Long enough to pass the second step at frame 6000, so there are active voices and a moved step
  // for prepare to reset.
  std::vector<float> l(7000), r(7000);
  dm.process(l.data(), r.data(), 7000, at(120.0f, 0.0));
  // An unchanged data pointer after prepare shows that the buffer was kept, not filled anew.
  const auto* kept = dm.samples[0][0][0].left.data();
  dm.prepare(44100.0);
  EXPECT_EQ(44100.0, dm.getSampleRate());
  EXPECT_EQ(kept, dm.samples[0][0][0].left.data()); // not decoded again
  for (const auto& v : dm.voices)
    EXPECT_FALSE(v.active);
  EXPECT_FALSE(dm.sequencerRunning);
  EXPECT_EQ(0, dm.currentStep);
  EXPECT_EQ(0, dm.barCount);
  EXPECT_TRUE(dm.playing.load());
  EXPECT_EQ(3, dm.style.load());
  EXPECT_EQ(0.5f, dm.level.load());

  dm.prepare(0.0); // rates of 8000 or less work at 48 kHz
  EXPECT_EQ(48000.0, dm.getSampleRate());
  // NaN fails every ordered comparison, so this checks that the rate limit catches it too.
  dm.prepare(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(48000.0, dm.getSampleRate());
}

} // namespace


namespace
{

// Controls change on the message thread while blocks run (under TSan).
TEST(DrumMachineThread, ControlsWrittenWhileBlocksRun)
{
  DrumMachine dm;
  // Done before the second thread exists, so that thread meets nothing but the controls.
  dm.prepare(48000.0);
  std::atomic<bool> done{false};
  std::thread ui([&] {
    for (int i = 0; !done.load(); ++i)
    {
      // Kit, style and pattern each go one past their largest valid index, so the limiting is
      // tested under concurrent writes as well.
      dm.playing = (i % 7) != 0;
      dm.kit = i % 4;
      dm.style = i % 13;
      dm.pattern = i % 6;
      dm.level = (float)(i % 16) * 0.1f;
      std::this_thread::yield();
    }
  });
  std::vector<float> l(256), r(256);
  BlockTiming t;
  t.tempoBpm = 240.0f;
  for (int block = 0; block < 2000; ++block)
  {
    // Mixes blocks that carry no interval position with blocks at an advancing beat.
    t.beatPosition = block % 3 == 0 ? -1.0 : block * 0.02;
    dm.process(l.data(), r.data(), 256, t);
    for (int i = 0; i < 256; ++i)
      ASSERT_TRUE(std::isfinite(l[i]) && std::fabs(l[i]) <= 1.5f);
    // The drums are added to what the buffer holds, so without clearing both sides the sum could
    // grow past the 1.5 bound.
    std::fill(l.begin(), l.end(), 0.0f);
  }
  // The loop in the other thread ends only on this flag, so it must be set before the join.
  done = true;
  ui.join();
}

} // namespace
