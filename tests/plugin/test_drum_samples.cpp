/*
 * Checks the drum samples on their way from compressed bytes to the table a prepared drum machine
 * holds. Streams encoded in memory and broken bytes exercise decodeOgg first. Where the samples
 * are built in, one table of 29 resources drives most of the rest: it is compared with the
 * embedded list, its entries are decoded, and their kit, piece and layer say which slots prepare()
 * must have filled. Peak, brightness and ring time then compare layers and kits. With a generator
 * configured, its fresh output, the committed files and the embedded bytes must agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include "plugin/drum_machine.h"
#include "support/temp_dir.h"

#if SORVANE_HAVE_DRUM_SAMPLES
#include "SorvaneDrums.h"
#endif

using sorvane::DrumMachine;

namespace
{

// Peak magnitude and brightness (RMS of the first difference over the RMS of
// the signal: 2 sin(pi f / rate) for a sine, so it rises with the spectral
// centroid) of a sample's first 0.25 s.
struct Measure
{
  // Both stay 0 for an empty or silent buffer.
  double peak = 0.0, brightness = 0.0;
};

// The right channel is indexed by the length of the left one, so it must be at least as long. At
// 44100 Hz the window is 11025 frames; a shorter sample is measured whole.
Measure measure(const DrumMachine::SampleBuffer& b)
{
  Measure m;
  const size_t n = std::min(b.left.size(), (size_t)(0.25 * b.sampleRate));
  double e = 0.0, d = 0.0;
  for (size_t i = 0; i < n; ++i)
  {
    // Both channels add to the same two sums, so the pair gets one figure, weighted towards the
    // louder side.
    for (const auto* ch : {&b.left, &b.right})
    {
      const double x = (*ch)[i];
      m.peak = std::max(m.peak, std::fabs(x));
      e += x * x;
      // The first frame has no predecessor: it counts in the energy but adds no difference.
      if (i > 0)
      {
        const double dx = x - (*ch)[i - 1];
        d += dx * dx;
      }
    }
  }
  // A gain on the whole sample cancels in this ratio, so brightness does not depend on loudness. A
  // sine advancing 0.05 radians per frame gives about 2 sin(0.025) = 0.05.
  m.brightness = e > 0.0 ? std::sqrt(d / e) : 0.0;
  return m;
}

std::vector<char> encodeWithJuce(double rate, int channels, int frames)
{
  juce::MemoryBlock block;
  {
    juce::OggVorbisAudioFormat format;
    // The writer takes over this stream once it is created. If creation fails the stream still
    // belongs to this function, hence the delete below.
    auto* out = new juce::MemoryOutputStream(block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(out, rate, (unsigned)channels, 16, {}, 4));
    if (writer == nullptr)
    {
      delete out;
      return {};
    }
    // Channel 0 advances 0.05 radians per frame and channel 1 twice that, so the sides of a stereo
    // stream differ. The mono test needs this to tell a copied channel from a real second one.
    juce::AudioBuffer<float> buf(channels, frames);
    for (int i = 0; i < frames; ++i)
      for (int ch = 0; ch < channels; ++ch)
        buf.setSample(ch, i, 0.5f * (float)std::sin(0.05 * i * (ch + 1)));
    writer->writeFromAudioSampleBuffer(buf, 0, frames);
  } // the writer ends the stream and flushes into the block
  const char* p = static_cast<const char*>(block.getData());
  return std::vector<char>(p, p + block.getSize());
}

TEST(DecodeOgg, BadInputGivesAnEmptyBuffer)
{
  // Starts with the marker of a real Ogg page, so looking at the first four bytes alone is not
  // enough to reject it.
  const char garbage[] = "OggS this is not a vorbis stream at all, just bytes";
  struct Case
  {
    const void* data;
    int size;
  } cases[] = {{nullptr, 100}, {garbage, 0}, {garbage, -5}, {garbage, (int)sizeof garbage}};
  for (const auto& c : cases)
  {
    const auto b = DrumMachine::decodeOgg(c.data, c.size);
    EXPECT_TRUE(b.left.empty());
    EXPECT_TRUE(b.right.empty());
    EXPECT_EQ(44100.0, b.sampleRate);
  }
}

TEST(DecodeOgg, MonoIsCopiedToBothSidesAndLowRatesCountAs44100)
{
  struct Case
  {
    double rate;
    int channels;
    // Only the reported rate changes for the 8000 Hz stream: it still has to give 4000 frames, so
    // nothing is resampled.
    double wantRate;
  } cases[] = {{22050.0, 1, 22050.0}, {8000.0, 1, 44100.0}, {48000.0, 2, 48000.0}};
  for (const auto& c : cases)
  {
    const auto bytes = encodeWithJuce(c.rate, c.channels, 4000);
    ASSERT_FALSE(bytes.empty()) << c.rate;
    const auto b = DrumMachine::decodeOgg(bytes.data(), (int)bytes.size());
    ASSERT_EQ(4000u, b.left.size()) << c.rate;
    ASSERT_EQ(b.left.size(), b.right.size());
    EXPECT_EQ(c.wantRate, b.sampleRate);
    // Works in both directions: a mono stream must give equal sides, a stereo one must not.
    EXPECT_EQ(c.channels == 1, b.left == b.right) << c.rate;

    // A truncated stream decodes what it can, or nothing; never garbage.
    const auto cut = DrumMachine::decodeOgg(bytes.data(), (int)bytes.size() / 2);
    EXPECT_EQ(cut.left.size(), cut.right.size());
    for (float v : cut.left)
      ASSERT_TRUE(std::isfinite(v));
  }
}

// 200000 frames are about 4.5 s, and the limit is 4 * 44100 = 176400 frames.
TEST(DecodeOgg, LongStreamsAreCutToFourSecondsAt44100)
{
  const auto bytes = encodeWithJuce(44100.0, 2, 200000);
  const auto b = DrumMachine::decodeOgg(bytes.data(), (int)bytes.size());
  EXPECT_EQ(176400u, b.left.size());
}

#if SORVANE_HAVE_DRUM_SAMPLES

struct Resource
{
  const char* name;
  const char* file;
  // The first two indices into DrumMachine::samples: kits run from 0 to 2, pieces from 0 to 6.
  int kit, piece;
  int layer; // 0 soft, 1 hard, 2 both
};

// The order matters, because the look-up test compares entry i with entry i of the embedded list.
// Kits 0 and 1 have 11 files each, with separate soft and hard ones for pieces 0, 1, 2 and 4; kit
// 2 has one file per piece, 7 in all.
const Resource kResources[29] = {
    {"velt_kick_s_ogg", "velt_kick_s.ogg", 0, 0, 0},   {"velt_kick_h_ogg", "velt_kick_h.ogg", 0, 0, 1},
    {"velt_snare_s_ogg", "velt_snare_s.ogg", 0, 1, 0}, {"velt_snare_h_ogg", "velt_snare_h.ogg", 0, 1, 1},
    {"velt_chh_s_ogg", "velt_chh_s.ogg", 0, 2, 0},     {"velt_chh_h_ogg", "velt_chh_h.ogg", 0, 2, 1},
    {"velt_ohh_ogg", "velt_ohh.ogg", 0, 3, 2},         {"velt_ride_s_ogg", "velt_ride_s.ogg", 0, 4, 0},
    {"velt_ride_h_ogg", "velt_ride_h.ogg", 0, 4, 1},   {"velt_crash_ogg", "velt_crash.ogg", 0, 5, 2},
    {"velt_perc_ogg", "velt_perc.ogg", 0, 6, 2},       {"gm_kick_s_ogg", "gm_kick_s.ogg", 1, 0, 0},
    {"gm_kick_h_ogg", "gm_kick_h.ogg", 1, 0, 1},       {"gm_snare_s_ogg", "gm_snare_s.ogg", 1, 1, 0},
    {"gm_snare_h_ogg", "gm_snare_h.ogg", 1, 1, 1},     {"gm_chh_s_ogg", "gm_chh_s.ogg", 1, 2, 0},
    {"gm_chh_h_ogg", "gm_chh_h.ogg", 1, 2, 1},         {"gm_ohh_ogg", "gm_ohh.ogg", 1, 3, 2},
    {"gm_ride_s_ogg", "gm_ride_s.ogg", 1, 4, 0},       {"gm_ride_h_ogg", "gm_ride_h.ogg", 1, 4, 1},
    {"gm_crash_ogg", "gm_crash.ogg", 1, 5, 2},         {"gm_perc_ogg", "gm_perc.ogg", 1, 6, 2},
    {"tr909_kick_ogg", "tr909_kick.ogg", 2, 0, 2},     {"tr909_snare_ogg", "tr909_snare.ogg", 2, 1, 2},
    {"tr909_chh_ogg", "tr909_chh.ogg", 2, 2, 2},       {"tr909_ohh_ogg", "tr909_ohh.ogg", 2, 3, 2},
    {"tr909_ride_ogg", "tr909_ride.ogg", 2, 4, 2},     {"tr909_crash_ogg", "tr909_crash.ogg", 2, 5, 2},
    {"tr909_perc_ogg", "tr909_perc.ogg", 2, 6, 2},
};

TEST(DrumSamples, ResourceNamesAndLookUps)
{
  // Stops the test on a mismatch, since the loop indexes the embedded lists up to 28.
  ASSERT_EQ(29, SorvaneDrums::namedResourceListSize);
  for (int i = 0; i < 29; ++i)
  {
    EXPECT_STREQ(kResources[i].name, SorvaneDrums::namedResourceList[i]);
    EXPECT_STREQ(kResources[i].file, SorvaneDrums::originalFilenames[i]);
    EXPECT_STREQ(kResources[i].file, SorvaneDrums::getNamedResourceOriginalFilename(kResources[i].name));
    int size = 0;
    const char* data = SorvaneDrums::getNamedResource(kResources[i].name, size);
    ASSERT_NE(nullptr, data) << kResources[i].name;
    EXPECT_GT(size, 1000);
    EXPECT_EQ(0, std::memcmp(data, "OggS", 4));
  }
  // Preset to a value other than 0, so the checks show that a failed look-up writes the size
  // itself.
  int size = 7;
  EXPECT_EQ(nullptr, SorvaneDrums::getNamedResource(nullptr, size));
  EXPECT_EQ(0, size);
  size = 7;
  EXPECT_EQ(nullptr, SorvaneDrums::getNamedResource("", size));
  EXPECT_EQ(0, size);
  EXPECT_EQ(nullptr, SorvaneDrums::getNamedResource("velt_kick_x_ogg", size));
  EXPECT_EQ(nullptr, SorvaneDrums::getNamedResourceOriginalFilename("velt_kick"));
}

TEST(DrumSamples, EveryResourceDecodesToStereo44100WithinItsLengthBounds)
{
  for (const auto& r : kResources)
  {
    int size = 0;
    const char* data = SorvaneDrums::getNamedResource(r.name, size);
    const auto b = DrumMachine::decodeOgg(data, size);
    EXPECT_EQ(44100.0, b.sampleRate) << r.name;
    ASSERT_EQ(b.left.size(), b.right.size()) << r.name;
    // The bounds are about 8820 and 123480 frames. The upper one lies below the 176400 frames at
    // which decodeOgg cuts, so the cut cannot hide a file that is too long.
    EXPECT_GE(b.left.size(), (size_t)(0.2 * 44100)) << r.name;
    EXPECT_LE(b.left.size(), (size_t)(2.8 * 44100)) << r.name;
    EXPECT_NE(b.left, b.right) << r.name; // really stereo
    const auto m = measure(b);
    // The peak comes from the first quarter of a second only, so a sample that starts with a long
    // silence fails here.
    EXPECT_GT(m.peak, 0.2) << r.name;
    EXPECT_LE(m.peak, 1.0) << r.name;
  }
}

// Shares one prepared machine among the tests of the suite, so the samples are loaded once. The
// tests only read from it; one that changed it would affect those that run later.
class LoadedKits : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dm = new DrumMachine();
    dm->prepare(48000.0);
  }
  static void TearDownTestSuite()
  {
    delete dm;
    dm = nullptr;
  }
  static DrumMachine* dm;
};
DrumMachine* LoadedKits::dm = nullptr;

TEST_F(LoadedKits, PrepareFillsTheTableAndSharesBothLayerSamples)
{
  ASSERT_TRUE(dm->samplesLoaded());
  for (const auto& r : kResources)
  {
    const auto& soft = dm->samples[r.kit][r.piece][0];
    const auto& hard = dm->samples[r.kit][r.piece][1];
    ASSERT_FALSE(soft.empty()) << r.name;
    ASSERT_FALSE(hard.empty()) << r.name;
    // A piece with a single file must fill both layer slots with equal content, so a reader can
    // pick either layer without a special case.
    if (r.layer == 2)
    {
      EXPECT_EQ(soft.left, hard.left) << r.name;
      EXPECT_EQ(soft.right, hard.right) << r.name;
      EXPECT_EQ(soft.sampleRate, hard.sampleRate) << r.name;
    }
    else
    {
      EXPECT_NE(soft.left, hard.left) << r.name;
    }
  }
}

TEST_F(LoadedKits, HardLayersAreLouderAndBrighterThanSoftOnes)
{
  // Only these kits and pieces have separate soft and hard files. Elsewhere both slots hold the
  // same sample and the ratios could not be met.
  for (int kit = 0; kit < 2; ++kit)
    for (int piece : {0, 1, 2, 4})
    {
      const auto soft = measure(dm->samples[kit][piece][0]);
      const auto hard = measure(dm->samples[kit][piece][1]);
      // A soft peak of 0.5 asks for a hard peak above 0.8.
      EXPECT_GT(hard.peak, 1.6 * soft.peak) << kit << "/" << piece;
      EXPECT_GT(hard.brightness, 1.1 * soft.brightness) << kit << "/" << piece;
    }
}

// How long a sample rings: the time of its last frame above a tenth of its peak.
double ringSeconds(const DrumMachine::SampleBuffer& b)
{
  // The peak is taken from the first quarter of a second, but the scan below covers the whole
  // buffer.
  const double threshold = 0.1 * measure(b).peak;
  // Stays 0 for an empty or silent buffer, which then rings for 0 s. A last loud frame of 22050 at
  // 44100 Hz gives 0.5 s.
  size_t last = 0;
  for (size_t i = 0; i < b.left.size(); ++i)
    if (std::fabs(b.left[i]) > threshold || std::fabs(b.right[i]) > threshold)
      last = i;
  return (double)last / b.sampleRate;
}

TEST_F(LoadedKits, TheThreeKitsSoundDifferent)
{
  // Each piece differs between any two kits by a tenth in brightness or in ring time.
  for (int piece = 0; piece < 7; ++piece)
    for (int a = 0; a < 3; ++a)
      for (int c = a + 1; c < 3; ++c)
      {
        // Slot 1 is filled for every kit and piece in the table, whether by a hard file or a
        // shared one.
        const auto& x = dm->samples[a][piece][1];
        const auto& y = dm->samples[c][piece][1];
        const double bx = measure(x).brightness, by = measure(y).brightness;
        const double rx = ringSeconds(x), ry = ringSeconds(y);
        // The tenth is relative to the larger value: 0.30 against 0.26 differs by 0.04, more than
        // 0.03, and passes.
        const bool brighter = std::fabs(bx - by) > 0.1 * std::max(bx, by);
        const bool longer = std::fabs(rx - ry) > 0.1 * std::max(rx, ry);
        EXPECT_TRUE(brighter || longer) << "piece " << piece << " kits " << a << "," << c << ": brightness "
                                        << bx << "/" << by << ", ring " << rx << "/" << ry << " s";
      }
}

#if defined(SORVANE_DRUMGEN) && defined(SORVANE_DRUM_SAMPLE_DIR)
// A file that cannot be opened reads as an empty vector, so callers have to check for that.
std::vector<char> readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DrumSamples, GeneratorReproducesTheCommittedFilesByteForByte)
{
  sorvane_test::TempDir dir("drumgen");
  ASSERT_FALSE(dir.path().empty());
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string cmd = std::string("'") + SORVANE_DRUMGEN + "' '" + dir.path() + "'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  for (const auto& r : kResources)
  {
    const auto made = readFile(dir.path() + "/" + r.file);
    const auto committed = readFile(std::string(SORVANE_DRUM_SAMPLE_DIR) + "/" + r.file);
    // Without this, a file missing on both sides would compare equal as two empty vectors.
    ASSERT_FALSE(committed.empty()) << r.file;
    EXPECT_TRUE(made == committed) << r.file << ": " << made.size() << " vs " << committed.size() << " bytes";

    int size = 0;
    const char* data = SorvaneDrums::getNamedResource(r.name, size);
    // The size is compared first, so memcmp runs only when both sides hold that many bytes.
    EXPECT_TRUE(size == (int)committed.size() && std::memcmp(data, committed.data(), committed.size()) == 0)
        << r.name << " is not the committed file";
  }
}
#endif

#endif // SORVANE_HAVE_DRUM_SAMPLES

} // namespace
