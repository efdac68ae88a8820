#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/flac_codec.h"
#include "engine/vorbis_codec.h"
#include "support/encode_util.h"

namespace
{

using Bytes = std::vector<unsigned char>;

// Interleaved test signal: a different sine per channel.
std::vector<float> MakeSignal(int frames, int nch, int srate, float amp = 0.5f)
{
  std::vector<float> s((size_t)frames * nch);
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < nch; c++)
      s[(size_t)i * nch + c] = amp * (float)std::sin(2.0 * M_PI * (440.0 + 110.0 * c) * i / srate);
  return s;
}

Bytes EncodeAll(I_NJEncoder* enc, const std::vector<float>& inter, int nch, int block = 512)
{
  return sorvane_test::EncodePlanar(enc, inter, nch, block);
}

struct Decoded
{
  int rate = 0;
  int nch = 0;
  std::vector<float> samples; // interleaved
};

// Feeds the decoder in pieces of `piece` bytes and drains what it yields.
Decoded DecodeAll(I_NJDecoder* dec, const Bytes& data, int piece)
{
  Decoded d;
  size_t pos = 0;
  auto drain = [&] {
    while (dec->Available() > 0)
    {
      const int n = dec->Available();
      d.samples.insert(d.samples.end(), dec->Get(), dec->Get() + n);
      dec->Skip(n);
    }
  };
  while (pos < data.size())
  {
    const int n = (int)std::min<size_t>((size_t)piece, data.size() - pos);
    void* dst = dec->DecodeGetSrcBuffer(n);
    if (!dst) break;
    memcpy(dst, data.data() + pos, (size_t)n);
    dec->DecodeWrote(n);
    pos += (size_t)n;
    drain();
  }
  // The caller has nothing more: it asks on, as the mixer does, while the
  // decoder still yields samples.
  while (dec->DecodeGetSrcBuffer(1))
  {
    dec->DecodeWrote(0);
    if (dec->Available() <= 0) break;
    drain();
  }
  d.rate = dec->GetSampleRate();
  d.nch = dec->GetNumChannels();
  return d;
}

std::unique_ptr<I_NJEncoder> MakeEncoder(unsigned codec, int nch, int srate, int kbps = 128)
{
  if (codec == NJ_CODEC_FLAC) return std::make_unique<FlacEncoder>(nch, srate);
  return std::make_unique<VorbisEncoder>(srate, nch, kbps, 1234, nullptr);
}

std::unique_ptr<I_NJDecoder> MakeDecoder(unsigned codec)
{
  if (codec == NJ_CODEC_FLAC) return std::make_unique<FlacDecoder>();
  return std::make_unique<VorbisDecoder>();
}

// Normalised correlation of channel c of two interleaved signals, with b
// delayed by `lag` frames relative to a.
double Correlation(const std::vector<float>& a, const std::vector<float>& b, int nch, int c, int frames)
{
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < frames; i++)
  {
    const double x = a[(size_t)i * nch + c], y = b[(size_t)i * nch + c];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase
{
  const char* name;
  unsigned codec;
  int nch;
  int srate;
  int kbps;
  int piece; // decoder feed size
};

class CodecRoundTripTest : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(CodecRoundTripTest, DecodesWithRateChannelsAndLength)
{
  const RoundTripCase& tc = GetParam();
  const int frames = tc.srate * 3 / 2 + 77; // not a multiple of any block size
  const std::vector<float> in = MakeSignal(frames, tc.nch, tc.srate);

  auto enc = MakeEncoder(tc.codec, tc.nch, tc.srate, tc.kbps);
  ASSERT_FALSE(enc->isError());
  const Bytes data = EncodeAll(enc.get(), in, tc.nch);
  ASSERT_GT(data.size(), 1000u);

  auto dec = MakeDecoder(tc.codec);
  const Decoded d = DecodeAll(dec.get(), data, tc.piece);
  EXPECT_EQ(d.rate, tc.srate);
  EXPECT_EQ(d.nch, tc.nch);
  const int got = (int)(d.samples.size() / tc.nch);
  if (tc.codec == NJ_CODEC_FLAC)
  {
    EXPECT_EQ(got, frames);
    for (size_t i = 0; i < std::min(in.size(), d.samples.size()); i++)
      ASSERT_NEAR(d.samples[i], in[i], 1.0 / 32767.0) << "sample " << i;
  }
  else
  {
    // The end is trimmed by the last granule position; allow one block.
    EXPECT_NEAR(got, frames, 2048);
    for (int c = 0; c < tc.nch; c++)
      EXPECT_GT(Correlation(in, d.samples, tc.nch, c, std::min(got, frames) - 4096), 0.95) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
  Codecs, CodecRoundTripTest,
  ::testing::Values(RoundTripCase{"VorbisMono48k", NJ_CODEC_VORBIS, 1, 48000, 64, 256},
                    RoundTripCase{"VorbisStereo48k", NJ_CODEC_VORBIS, 2, 48000, 341, 256},
                    RoundTripCase{"VorbisStereo44k", NJ_CODEC_VORBIS, 2, 44100, 128, 4096},
                    RoundTripCase{"FlacMono48k", NJ_CODEC_FLAC, 1, 48000, 0, 256},
                    RoundTripCase{"FlacStereo48k", NJ_CODEC_FLAC, 2, 48000, 0, 256},
                    RoundTripCase{"FlacStereo44kOneByte", NJ_CODEC_FLAC, 2, 44100, 0, 1},
                    RoundTripCase{"FlacStereo48kLargePieces", NJ_CODEC_FLAC, 2, 48000, 0, 100000}),
  [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- Vorbis rules

TEST(VorbisQualityTest, BitrateToQualityTable)
{
  struct Case
  {
    int kbps, nch;
    float q;
    bool half;
  } cases[] = {
    {64, 1, 0.0f, false},        {128, 2, 0.15f, false},     {64, 2, -0.1f, false},
    {32, 1, 0.0f, true},         {20, 1, -0.1f, true},       {39, 1, -0.1f, false},
    {50, 1, -0.0583333f, false}, {100, 1, 0.3666667f, false}, {120, 1, 0.5833333f, false},
    {140, 1, 0.75f, false},      {341, 2, 0.9325f, false},   {1000, 1, 1.0f, false},
    {256, 1, 1.0f, false},       {51, 2, -0.0083333f, true}, {52, 2, 0.0f, true},        {53, 2, -0.1f, false},
  };
  for (const Case& c : cases)
  {
    bool half = !c.half;
    const float q = VorbisEncoder::QualityForBitrate(c.kbps, c.nch, &half);
    EXPECT_NEAR(q, c.q, 1e-5) << c.kbps << " kbps, " << c.nch << " ch";
    EXPECT_EQ(half, c.half) << c.kbps << " kbps, " << c.nch << " ch";
  }
}

TEST(VorbisCodecTest, LowBitrateMonoRunsAtHalfRate)
{
  const int frames = 48000;
  VorbisEncoder enc(48000, 1, 32, 7, nullptr);
  ASSERT_FALSE(enc.isError());
  EXPECT_TRUE(enc.IsHalfRate());
  const Bytes data = EncodeAll(&enc, MakeSignal(frames, 1, 48000), 1);
  VorbisDecoder dec;
  const Decoded d = DecodeAll(&dec, data, 256);
  EXPECT_EQ(d.rate, 24000);
  EXPECT_NEAR((int)d.samples.size(), frames / 2, 1024);
}

TEST(VorbisCodecTest, NewSerialRestartsDecodingWithItsHeaders)
{
  VorbisEncoder a(48000, 2, 128, 100, nullptr);
  VorbisEncoder b(44100, 1, 64, 200, "test");
  const Bytes first = EncodeAll(&a, MakeSignal(24000, 2, 48000), 2);
  const Bytes second = EncodeAll(&b, MakeSignal(22050, 1, 44100), 1);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());

  VorbisDecoder ref;
  const size_t firstSamples = DecodeAll(&ref, first, 4096).samples.size();

  VorbisDecoder dec;
  const Decoded d = DecodeAll(&dec, both, 500);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.nch, 1);
  EXPECT_FALSE(dec.IsBad());
  // Everything of the first stream plus about half a second of the second.
  EXPECT_NEAR((double)(d.samples.size() - firstSamples), 22050.0, 2048.0);
}

TEST(VorbisCodecTest, ReinitStartsAFreshStreamAndAdvancesTheSerial)
{
  VorbisEncoder enc(48000, 1, 64, 50, nullptr);
  EXPECT_EQ(enc.GetSerial(), 50);
  const Bytes one = EncodeAll(&enc, MakeSignal(10000, 1, 48000), 1);
  enc.reinit(0);
  EXPECT_EQ(enc.GetSerial(), 51); // the first reinit still used 50
  const Bytes two = EncodeAll(&enc, MakeSignal(10000, 1, 48000), 1);
  enc.reinit(0);
  const Bytes three = EncodeAll(&enc, MakeSignal(10000, 1, 48000), 1);

  auto serialOf = [](const Bytes& b) {
    EXPECT_GE(b.size(), 27u);
    return (int)(b[14] | (b[15] << 8) | (b[16] << 16) | ((unsigned)b[17] << 24));
  };
  EXPECT_EQ(serialOf(one), 50);
  EXPECT_EQ(serialOf(two), 50);
  EXPECT_EQ(serialOf(three), 51);
  for (const Bytes* b : {&one, &two, &three})
  {
    VorbisDecoder dec;
    const Decoded d = DecodeAll(&dec, *b, 1024);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_NEAR((int)d.samples.size(), 10000, 2048);
  }
}

TEST(VorbisCodecTest, LappingSamplesAfterSynthesisStarted)
{
  // An interval boundary falls while the stream is still running: encode
  // without ending it and decode everything produced so far.
  VorbisEncoder enc(48000, 2, 128, 1, nullptr);
  Bytes data;
  const std::vector<float> sig = MakeSignal(512, 2, 48000);
  std::vector<float> planar(1024);
  for (int i = 0; i < 512; i++)
  {
    planar[i] = sig[(size_t)i * 2];
    planar[512 + i] = sig[(size_t)i * 2 + 1];
  }
  for (int b = 0; b < 94; b++)
  {
    enc.Encode(planar.data(), 512, 1, 512);
    const unsigned char* p = static_cast<const unsigned char*>(enc.Get());
    if (p) data.insert(data.end(), p, p + enc.Available());
    enc.Advance(enc.Available());
  }
  VorbisDecoder dec;
  EXPECT_EQ(dec.GenerateLappingSamples(), 0); // nothing decoded yet
  DecodeAll(&dec, data, 4096);
  const int lap = dec.GenerateLappingSamples();
  EXPECT_GT(lap, 0);
  EXPECT_EQ(dec.Available(), lap * 2);
}

// ---------------------------------------------------------------- Vorbis decoding on demand

// Everything in `data`, decoded straight with libogg and libvorbis a page at
// a time, each page's packets all at once; a page of another serial starts
// over with that stream's headers.
std::vector<float> BareVorbisDecode(const Bytes& data)
{
  std::vector<float> out;
  ogg_sync_state oy;
  ogg_sync_init(&oy);
  char* buf = ogg_sync_buffer(&oy, (long)data.size());
  memcpy(buf, data.data(), data.size());
  ogg_sync_wrote(&oy, (long)data.size());
  ogg_stream_state os{};
  vorbis_info vi{};
  vorbis_comment vc{};
  vorbis_dsp_state vd{};
  vorbis_block vb{};
  bool open = false, synth = false;
  int packets = 0;
  auto close = [&] {
    if (synth)
    {
      vorbis_block_clear(&vb);
      vorbis_dsp_clear(&vd);
    }
    if (open)
    {
      ogg_stream_clear(&os);
      vorbis_comment_clear(&vc);
      vorbis_info_clear(&vi);
    }
    open = synth = false;
    packets = 0;
  };
  ogg_page og;
  int r;
  while ((r = ogg_sync_pageout(&oy, &og)) != 0)
  {
    if (r < 0) continue;
    if (!open || ogg_page_serialno(&og) != os.serialno)
    {
      close();
      ogg_stream_init(&os, ogg_page_serialno(&og));
      vorbis_info_init(&vi);
      vorbis_comment_init(&vc);
      open = true;
    }
    if (ogg_stream_pagein(&os, &og) != 0) continue;
    ogg_packet op;
    int pr;
    while ((pr = ogg_stream_packetout(&os, &op)) != 0)
    {
      if (pr < 0) continue;
      if (packets < 3)
      {
        EXPECT_EQ(vorbis_synthesis_headerin(&vi, &vc, &op), 0);
        if (++packets == 3)
        {
          vorbis_synthesis_init(&vd, &vi);
          vorbis_block_init(&vd, &vb);
          synth = true;
        }
        continue;
      }
      if (vorbis_synthesis(&vb, &op) == 0) vorbis_synthesis_blockin(&vd, &vb);
      float** pcm;
      int n;
      while ((n = vorbis_synthesis_pcmout(&vd, &pcm)) > 0)
      {
        for (int i = 0; i < n; i++)
          for (int c = 0; c < vi.channels; c++) out.push_back(pcm[c][i]);
        vorbis_synthesis_read(&vd, n);
      }
    }
  }
  close();
  ogg_sync_clear(&oy);
  return out;
}

// Reads a stream the way the mixer does: takes `block` frames at a time and
// feeds 256 more bytes only while short, asking on while the output grows.
// `mostPerCall` is the most frames one call yielded, `lead` (optional) how
// far the input fed ran ahead of the share of the stream played, in bytes.
std::vector<float> PullLikeTheMixer(VorbisDecoder* dec, const Bytes& data, int block, int* mostPerCall,
                                    long* lead = nullptr, size_t totalValues = 0)
{
  std::vector<float> out;
  size_t pos = 0;
  *mostPerCall = 0;
  if (lead) *lead = 0;
  for (;;)
  {
    const int nch = dec->GetNumChannels();
    while (dec->Available() < block * nch)
    {
      const int before = dec->Available();
      const int n = (int)std::min<size_t>(256, data.size() - pos);
      void* dst = dec->DecodeGetSrcBuffer(n > 0 ? n : 1);
      if (!dst) break;
      if (n > 0) memcpy(dst, data.data() + pos, (size_t)n);
      dec->DecodeWrote(n);
      pos += (size_t)n;
      *mostPerCall = std::max(*mostPerCall, (dec->Available() - before) / dec->GetNumChannels());
      if (n == 0 && dec->Available() <= before) break;
    }
    const int take = std::min(dec->Available(), block * dec->GetNumChannels());
    if (take <= 0) break;
    out.insert(out.end(), dec->Get(), dec->Get() + take);
    dec->Skip(take);
    if (lead && totalValues && out.size() > totalValues / 4) // past the headers and first pages
      *lead = std::max(*lead, (long)pos - (long)((double)data.size() * (double)out.size() / (double)totalValues));
  }
  return out;
}

struct FeedCase
{
  const char* name;
  int piece;      // bytes per write; 0 = read like the mixer
  bool nudge;     // an empty write after every piece, as a reader that asks again
  int mixerBlock; // frames per read when piece is 0
};

class VorbisFeedTest : public ::testing::TestWithParam<FeedCase>
{
protected:
  // A multi-page stereo stream, a mono one at 44.1 kHz, a half-rate one, two
  // chained logical streams and a stream with a page missing.
  static const std::vector<Bytes>& Streams()
  {
    static const std::vector<Bytes> s = [] {
      std::vector<Bytes> v;
      VorbisEncoder a(48000, 2, 128, 10, nullptr);
      v.push_back(EncodeAll(&a, MakeSignal(150000, 2, 48000), 2));
      VorbisEncoder b(44100, 1, 64, 20, nullptr);
      v.push_back(EncodeAll(&b, MakeSignal(50000, 1, 44100), 1));
      VorbisEncoder c(48000, 1, 32, 30, nullptr);
      v.push_back(EncodeAll(&c, MakeSignal(60000, 1, 48000), 1));
      VorbisEncoder d(44100, 2, 96, 40, nullptr);
      Bytes chained = v[0];
      const Bytes second = EncodeAll(&d, MakeSignal(30000, 2, 44100), 2);
      chained.insert(chained.end(), second.begin(), second.end());
      v.push_back(chained);
      // A page lost in the middle: the stream goes on after the gap.
      std::vector<size_t> starts;
      for (size_t i = 0; i + 4 <= v[0].size(); i++)
        if (memcmp(v[0].data() + i, "OggS", 4) == 0) starts.push_back(i);
      EXPECT_GE(starts.size(), 5u);
      Bytes gap(v[0].begin(), v[0].begin() + (long)starts[3]);
      gap.insert(gap.end(), v[0].begin() + (long)starts[4], v[0].end());
      v.push_back(gap);
      return v;
    }();
    return s;
  }
};

TEST_P(VorbisFeedTest, SameSamplesAsDecodingEveryPageAtOnce)
{
  const FeedCase& fc = GetParam();
  for (size_t k = 0; k < Streams().size(); k++)
  {
    const Bytes& data = Streams()[k];
    const std::vector<float> want = BareVorbisDecode(data);
    ASSERT_GT(want.size(), 20000u);
    VorbisDecoder dec;
    std::vector<float> got;
    if (fc.piece == 0)
    {
      int most = 0;
      got = PullLikeTheMixer(&dec, data, fc.mixerBlock, &most);
    }
    else
    {
      size_t pos = 0;
      auto drain = [&] {
        got.insert(got.end(), dec.Get(), dec.Get() + dec.Available());
        dec.Skip(dec.Available());
      };
      while (pos < data.size())
      {
        const int n = (int)std::min<size_t>((size_t)fc.piece, data.size() - pos);
        memcpy(dec.DecodeGetSrcBuffer(n), data.data() + pos, (size_t)n);
        dec.DecodeWrote(n);
        pos += (size_t)n;
        if (dec.Available() > 0) drain();
        if (fc.nudge && dec.DecodeGetSrcBuffer(1)) dec.DecodeWrote(0);
        if (dec.Available() > 0) drain();
      }
      while (dec.DecodeGetSrcBuffer(1))
      {
        dec.DecodeWrote(0);
        if (dec.Available() <= 0) break;
        drain();
      }
    }
    EXPECT_FALSE(dec.IsBad()) << "stream " << k;
    ASSERT_EQ(got.size(), want.size()) << "stream " << k;
    EXPECT_TRUE(got == want) << "stream " << k; // bit for bit
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, VorbisFeedTest,
                         ::testing::Values(FeedCase{"WholeStreamInOneWrite", 1 << 30, false, 0},
                                           FeedCase{"OneByteAtATime", 1, false, 0},
                                           FeedCase{"Pieces256WithEmptyWrites", 256, true, 0},
                                           FeedCase{"Pieces4096", 4096, false, 0},
                                           FeedCase{"MixerBlocksOf64", 0, false, 64},
                                           FeedCase{"MixerBlocksOf2048", 0, false, 2048}),
                         [](const ::testing::TestParamInfo<FeedCase>& i) { return std::string(i.param.name); });

// A page holds many packets; a reader that asks for little gets little, so
// no single call pays for a whole page.
TEST(VorbisCodecTest, DecodesAboutAsMuchAsEachCallAsksFor)
{
  VorbisEncoder enc(48000, 2, 128, 3, nullptr);
  const Bytes data = EncodeAll(&enc, MakeSignal(96000, 2, 48000), 2);

  // How many frames the stream's largest page spans.
  long long widest = 0, last = 0;
  {
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    memcpy(ogg_sync_buffer(&oy, (long)data.size()), data.data(), data.size());
    ogg_sync_wrote(&oy, (long)data.size());
    ogg_page og;
    while (ogg_sync_pageout(&oy, &og) == 1)
    {
      const long long g = ogg_page_granulepos(&og);
      if (g > 0)
      {
        widest = std::max(widest, g - last);
        last = g;
      }
    }
    ogg_sync_clear(&oy);
  }
  ASSERT_GT(widest, 16384); // else this test could not tell packets from pages

  for (int block : {64, 512, 2048})
  {
    VorbisDecoder dec;
    int most = 0;
    const std::vector<float> got = PullLikeTheMixer(&dec, data, block, &most);
    EXPECT_EQ(got.size(), BareVorbisDecode(data).size()) << block;
    // A few packets at most (about 256 bytes of this very compressible
    // signal), never a page.
    EXPECT_LE(most, 4096) << "block " << block;
    EXPECT_LT(most * 4, widest) << "block " << block;
  }

  // Packets far smaller than the reader's pieces: decoding keeps level with
  // the input, which never runs much more than a page ahead of playback
  // (reading packet by packet would pile up most of the stream).
  {
    std::vector<float> noise(480000);
    std::mt19937 rng(5);
    for (float& x : noise) x = (float)((double)rng() / 4294967296.0 - 0.5) * 0.5f;
    VorbisEncoder low(48000, 1, 32, 4, nullptr);
    const Bytes small = EncodeAll(&low, noise, 1);
    const size_t total = BareVorbisDecode(small).size();
    ASSERT_GT(small.size(), 30000u);
    VorbisDecoder dec;
    int most = 0;
    long lead = 0;
    EXPECT_EQ(PullLikeTheMixer(&dec, small, 64, &most, &lead, total).size(), total);
    EXPECT_LT(lead, 12288) << "of " << small.size() << " bytes"; // headers and about a page
  }

  // A single write of the whole stream still decodes all of it.
  VorbisDecoder whole;
  memcpy(whole.DecodeGetSrcBuffer((int)data.size()), data.data(), data.size());
  whole.DecodeWrote((int)data.size());
  EXPECT_EQ((size_t)whole.Available(), BareVorbisDecode(data).size());
}

// ---------------------------------------------------------------- FLAC rules

TEST(FlacCodecTest, SixteenBitSamplesSurviveExactly)
{
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> dist(-32767, 32767);
  const int frames = 10000, nch = 2;
  std::vector<int> ints((size_t)frames * nch);
  std::vector<float> in(ints.size());
  for (size_t i = 0; i < ints.size(); i++)
  {
    ints[i] = dist(rng);
    in[i] = (float)ints[i] / 32767.0f;
  }
  ints[0] = 32767;
  in[0] = 1.5f; // clipped to full scale
  ints[1] = -32767;
  in[1] = -3.0f;

  FlacEncoder enc(nch, 48000);
  const Bytes data = EncodeAll(&enc, in, nch, 300);
  FlacDecoder dec;
  const Decoded d = DecodeAll(&dec, data, 777);
  ASSERT_EQ(d.samples.size(), ints.size());
  for (size_t i = 0; i < ints.size(); i++)
    ASSERT_EQ((int)lrintf(d.samples[i] * 32767.0f), ints[i]) << "sample " << i;
}

TEST(FlacCodecTest, ReinitAfterStreamEndGivesACompleteNewStream)
{
  FlacEncoder enc(1, 48000);
  const Bytes one = EncodeAll(&enc, MakeSignal(5000, 1, 48000), 1);
  enc.Encode(nullptr, 0); // a second end does nothing
  EXPECT_EQ(enc.Available(), 0);
  enc.reinit(1); // only meaningful for a fresh encoder: changes nothing
  EXPECT_EQ(enc.Available(), 0);
  enc.reinit(0);
  const Bytes two = EncodeAll(&enc, MakeSignal(7000, 1, 48000), 1);
  ASSERT_GE(two.size(), 4u);
  EXPECT_EQ(memcmp(two.data(), "fLaC", 4), 0);
  FlacDecoder dec;
  EXPECT_EQ(DecodeAll(&dec, two, 256).samples.size(), 7000u);
  EXPECT_EQ(dec.GenerateLappingSamples(), 0);
}

TEST(FlacCodecTest, InitEncoderAgainNeverDoublesTheHeader)
{
  auto count = [](const Bytes& b) {
    int n = 0;
    for (size_t i = 0; i + 4 <= b.size(); i++) n += memcmp(b.data() + i, "fLaC", 4) == 0;
    return n;
  };
  FlacEncoder enc(2, 48000);
  enc.initEncoder(); // as the upload does right after building it
  const Bytes one = EncodeAll(&enc, MakeSignal(3000, 2, 48000), 2);
  EXPECT_EQ(count(one), 1);
  FlacDecoder dec;
  EXPECT_EQ(DecodeAll(&dec, one, 512).samples.size(), 6000u);

  // After samples went in, initEncoder starts a new stream.
  FlacEncoder enc2(1, 48000);
  std::vector<float> half(500, 0.1f);
  enc2.Encode(half.data(), 500);
  enc2.initEncoder();
  const Bytes two = EncodeAll(&enc2, MakeSignal(2000, 1, 48000), 1);
  EXPECT_EQ(count(two), 1);
  FlacDecoder dec2;
  EXPECT_EQ(DecodeAll(&dec2, two, 512).samples.size(), 2000u);
}

// The read callback must stop (not spin) when input runs out mid-frame and
// keep the partial frame, whatever the feed pattern.
TEST(FlacCodecTest, ResumesAfterRunningDryAtAnyPoint)
{
  const int frames = 20000;
  FlacEncoder enc(2, 48000);
  const std::vector<float> in = MakeSignal(frames, 2, 48000);
  const Bytes data = EncodeAll(&enc, in, 2);
  FlacDecoder whole;
  const Decoded ref = DecodeAll(&whole, data, (int)data.size());
  ASSERT_EQ(ref.samples.size(), (size_t)frames * 2);

  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++)
  {
    FlacDecoder dec;
    std::vector<float> got;
    size_t pos = 0;
    while (pos < data.size())
    {
      const int n = (int)std::min<size_t>(1 + rng() % 3000, data.size() - pos);
      void* dst = dec.DecodeGetSrcBuffer(n);
      ASSERT_NE(dst, nullptr);
      memcpy(dst, data.data() + pos, (size_t)n);
      dec.DecodeWrote(n);
      pos += (size_t)n;
      if (rng() % 2)
      {
        // Sometimes the reader asks again with nothing new, as the mixer does.
        if (dec.DecodeGetSrcBuffer(256)) dec.DecodeWrote(0);
      }
      while (dec.Available() > 0)
      {
        got.insert(got.end(), dec.Get(), dec.Get() + dec.Available());
        dec.Skip(dec.Available());
      }
    }
    if (dec.DecodeGetSrcBuffer(1)) dec.DecodeWrote(0);
    while (dec.Available() > 0)
    {
      got.insert(got.end(), dec.Get(), dec.Get() + dec.Available());
      dec.Skip(dec.Available());
    }
    ASSERT_EQ(got, ref.samples) << "round " << round;
  }
}

// Inserts a padding metadata block of `len` bytes right after the stream info.
Bytes WithPadding(const Bytes& flac, int len)
{
  Bytes b(flac.begin(), flac.begin() + 42);
  const unsigned char last = b[4] & 0x80; // the new block takes over the last-block flag
  b[4] &= 0x7f;
  b.push_back((unsigned char)(last | 1));
  b.push_back((unsigned char)(len >> 16));
  b.push_back((unsigned char)(len >> 8));
  b.push_back((unsigned char)len);
  b.insert(b.end(), (size_t)len, 0);
  b.insert(b.end(), flac.begin() + 42, flac.end());
  return b;
}

// The metadata limit is on the blocks before the first frame, not on how
// much of the stream one write carries.
TEST(FlacCodecTest, MetadataLimitIsOnTheBlocksNotTheWriteSize)
{
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  const int frames = 144000, nch = 2; // noise barely compresses: ~560 KB
  std::vector<float> in((size_t)frames * nch);
  for (float& v : in) v = dist(rng);
  FlacEncoder enc(nch, 48000);
  const Bytes plain = EncodeAll(&enc, in, nch);
  ASSERT_GT(plain.size(), 400000u);
  ASSERT_EQ(memcmp(plain.data(), "fLaC", 4), 0);

  struct Case
  {
    const char* name;
    int padding; // -1: none added
    int piece;   // 0: the whole stream in one write
    bool refused;
  } cases[] = {
    {"whole stream in one write", -1, 0, false},
    {"padded below the limit, one write", 60000, 0, false},
    {"padded below the limit, small writes", 60000, 1000, false},
    {"padded past the limit, one write", 70000, 0, true},
    {"padded past the limit, small writes", 70000, 1000, true},
  };
  for (const Case& c : cases)
  {
    const Bytes data = c.padding < 0 ? plain : WithPadding(plain, c.padding);
    const unsigned long long before = NJ_GetBadStreamCount();
    FlacDecoder dec;
    const Decoded d = DecodeAll(&dec, data, c.piece > 0 ? c.piece : (int)data.size());
    EXPECT_EQ(dec.IsBad(), c.refused) << c.name;
    EXPECT_EQ(NJ_GetBadStreamCount(), before + (c.refused ? 1 : 0)) << c.name;
    if (c.refused)
    {
      EXPECT_TRUE(d.samples.empty()) << c.name;
      EXPECT_EQ(d.rate, 0) << c.name;
    }
    else
    {
      EXPECT_EQ(d.rate, 48000) << c.name;
      ASSERT_EQ(d.samples.size(), in.size()) << c.name;
      for (size_t i = 0; i < in.size(); i++) ASSERT_NEAR(d.samples[i], in[i], 1.0 / 32767.0) << c.name << " " << i;
    }
  }
}

// ---------------------------------------------------------------- peer-controlled formats

struct BadFormatCase
{
  const char* name;
  unsigned codec;
  int nch;
  int srate;
};

class CodecBadFormatTest : public ::testing::TestWithParam<BadFormatCase>
{
};

TEST_P(CodecBadFormatTest, RefusedAsSilenceAndCounted)
{
  const BadFormatCase& tc = GetParam();
  auto enc = MakeEncoder(tc.codec, tc.nch, tc.srate, 128);
  ASSERT_FALSE(enc->isError()) << "the library should be able to make this stream";
  const Bytes data = EncodeAll(enc.get(), MakeSignal(tc.srate / 2, tc.nch, tc.srate), tc.nch);

  const unsigned long long before = NJ_GetBadStreamCount();
  auto dec = MakeDecoder(tc.codec);
  const Decoded d = DecodeAll(dec.get(), data, 1024);
  EXPECT_TRUE(d.samples.empty());
  EXPECT_EQ(d.rate, 0);
  EXPECT_EQ(d.nch, 1);
  EXPECT_EQ(NJ_GetBadStreamCount(), before + 1);
  EXPECT_EQ(dec->DecodeGetSrcBuffer(100), nullptr); // takes no more input
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecBadFormatTest,
                         ::testing::Values(BadFormatCase{"FlacThreeChannels", NJ_CODEC_FLAC, 3, 48000},
                                           BadFormatCase{"FlacRateTooLow", NJ_CODEC_FLAC, 1, 2000},
                                           BadFormatCase{"FlacRateTooHigh", NJ_CODEC_FLAC, 1, 384000},
                                           BadFormatCase{"VorbisThreeChannels", NJ_CODEC_VORBIS, 3, 48000}),
                         [](const ::testing::TestParamInfo<BadFormatCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- garbage

TEST(CodecGarbageTest, GarbageDecodesToSilenceAndIsCounted)
{
  std::mt19937 rng(99);
  Bytes noise(200000);
  for (auto& b : noise) b = (unsigned char)rng();

  FlacEncoder fe(2, 48000);
  const Bytes flac = EncodeAll(&fe, MakeSignal(4800, 2, 48000), 2);
  VorbisEncoder ve(48000, 2, 128, 3, nullptr);
  const Bytes vorbis = EncodeAll(&ve, MakeSignal(4800, 2, 48000), 2);

  // Valid headers followed by noise, noise after the magic, plain noise.
  auto withTail = [&](const Bytes& head, size_t keep) {
    Bytes b(head.begin(), head.begin() + (long)std::min(keep, head.size()));
    b.insert(b.end(), noise.begin(), noise.end());
    return b;
  };
  struct Case
  {
    const char* name;
    unsigned codec;
    Bytes data;
    bool expectCounted;
  } cases[] = {
    {"flac noise", NJ_CODEC_FLAC, noise, true},
    {"flac magic then noise", NJ_CODEC_FLAC, withTail(Bytes{'f', 'L', 'a', 'C'}, 4), true},
    {"flac stream info then noise", NJ_CODEC_FLAC, withTail(flac, 42), true},
    {"flac header then noise", NJ_CODEC_FLAC, withTail(flac, 60), true},
    {"vorbis noise", NJ_CODEC_VORBIS, noise, true},
    {"vorbis headers then noise", NJ_CODEC_VORBIS, withTail(vorbis, 4000), true},
  };
  for (const Case& c : cases)
  {
    for (int piece : {1, 256, 5000})
    {
      if (piece == 1 && c.data.size() > 50000) continue; // same paths, just slow
      const unsigned long long before = NJ_GetBadStreamCount();
      auto dec = MakeDecoder(c.codec);
      const Decoded d = DecodeAll(dec.get(), c.data, piece);
      // Noise may contain a stray frame, but never more than a sliver.
      EXPECT_LT(d.samples.size(), 9600u * 2) << c.name << " piece " << piece;
      for (float s : d.samples) ASSERT_TRUE(std::isfinite(s)) << c.name;
      if (c.expectCounted)
      {
        EXPECT_GT(NJ_GetBadStreamCount(), before) << c.name << " piece " << piece;
      }
    }
  }
}

// The stream info block is 34 bytes by definition: a first block of any
// other length or type is a broken stream, refused before the library reads
// a stream info from the wrong bytes.
TEST(CodecGarbageTest, FlacFirstBlockThatIsNot34ByteStreamInfoIsABadStream)
{
  FlacEncoder fe(2, 48000);
  const Bytes flac = EncodeAll(&fe, MakeSignal(4800, 2, 48000), 2);
  ASSERT_GE(flac.size(), 8u);
  ASSERT_EQ(flac[7], 34);
  struct Case
  {
    const char* what;
    size_t index;
    unsigned char value;
  } cases[] = {
    {"33 bytes", 7, 33},       {"35 bytes", 7, 35},          {"0 bytes", 7, 0},
    {"256 + 34 bytes", 6, 1},  {"65536 + 34 bytes", 5, 1},   {"first block padding", 4, 1},
  };
  for (const Case& c : cases)
  {
    for (int piece : {7, 4096})
    {
      Bytes b = flac;
      b[c.index] = c.index == 4 ? (unsigned char)((b[4] & 0x80) | c.value) : c.value;
      const unsigned long long before = NJ_GetBadStreamCount();
      auto dec = MakeDecoder(NJ_CODEC_FLAC);
      const Decoded d = DecodeAll(dec.get(), b, piece);
      EXPECT_TRUE(d.samples.empty()) << c.what << " piece " << piece;
      EXPECT_EQ(NJ_GetBadStreamCount(), before + 1) << c.what << " piece " << piece;
    }
  }
}

// Damaged copies of valid streams: whatever survives decodes to finite
// samples of the stream's format, and nothing reads out of bounds.
TEST(CodecGarbageTest, DamagedStreamsNeverCrash)
{
  FlacEncoder fe(2, 48000);
  const Bytes flac = EncodeAll(&fe, MakeSignal(24000, 2, 48000), 2);
  VorbisEncoder ve(44100, 1, 96, 5, nullptr);
  const Bytes vorbis = EncodeAll(&ve, MakeSignal(22050, 1, 44100), 1);
  std::mt19937 rng(2024);
  for (unsigned codec : {NJ_CODEC_FLAC, NJ_CODEC_VORBIS})
  {
    const Bytes& orig = codec == NJ_CODEC_FLAC ? flac : vorbis;
    for (int round = 0; round < 40; round++)
    {
      Bytes b = orig;
      const int hits = 1 + (int)(rng() % 20);
      for (int h = 0; h < hits; h++)
      {
        const size_t at = rng() % b.size();
        switch (rng() % 3)
        {
          case 0: b[at] ^= (unsigned char)(1u << (rng() % 8)); break;
          case 1: b[at] = (unsigned char)rng(); break;
          default: b.erase(b.begin() + (long)at, b.begin() + (long)std::min(b.size(), at + 1 + rng() % 64)); break;
        }
      }
      auto dec = MakeDecoder(codec);
      const Decoded d = DecodeAll(dec.get(), b, 1 + (int)(rng() % 3000));
      for (float x : d.samples) ASSERT_TRUE(std::isfinite(x)) << round;
      EXPECT_LE(d.samples.size(), orig.size() * 64) << round;
    }
  }
}

TEST(CodecGarbageTest, CorruptVorbisHeaderIsRefused)
{
  VorbisEncoder ve(48000, 1, 64, 3, nullptr);
  Bytes data = EncodeAll(&ve, MakeSignal(4800, 1, 48000), 1);
  // Rebuild the first page with a damaged identification packet and a valid
  // checksum, so libogg hands the packet over.
  ASSERT_GT(data.size(), 58u);
  const int segs = data[26];
  const size_t body = 27 + (size_t)segs;
  data[body + 1] = 'X'; // "vorbis" -> "Xorbis"
  data[22] = data[23] = data[24] = data[25] = 0;
  ogg_page og;
  og.header = data.data();
  og.header_len = (long)body;
  og.body = data.data() + body;
  og.body_len = 0;
  for (int i = 0; i < segs; i++) og.body_len += data[27 + i];
  ogg_page_checksum_set(&og);

  const unsigned long long before = NJ_GetBadStreamCount();
  VorbisDecoder dec;
  const Decoded d = DecodeAll(&dec, data, 512);
  EXPECT_TRUE(d.samples.empty());
  EXPECT_TRUE(dec.IsBad());
  EXPECT_EQ(NJ_GetBadStreamCount(), before + 1);
}

// ---------------------------------------------------------------- buffers and errors

TEST(CodecBufferTest, EncoderOutputTakesAdvancesAndCompacts)
{
  FlacEncoder enc(1, 48000);
  const int header = enc.Available();
  ASSERT_GT(header, 4);
  const void* start = enc.Get();
  enc.Advance(-10); // clamped at the start
  EXPECT_EQ(enc.Get(), start);
  enc.Advance(2);
  EXPECT_EQ(enc.Available(), header - 2);
  EXPECT_EQ(static_cast<const char*>(enc.Get()), static_cast<const char*>(start) + 2);
  enc.Advance(1 << 20); // clamped at the end
  EXPECT_EQ(enc.Available(), 0);
  EXPECT_EQ(enc.Get(), nullptr);
  enc.Compact();
  EXPECT_EQ(enc.Available(), 0);
}

TEST(CodecBufferTest, DecoderSkipKeepsTheUnreadRest)
{
  FlacEncoder enc(2, 48000);
  const std::vector<float> in = MakeSignal(3000, 2, 48000);
  const Bytes data = EncodeAll(&enc, in, 2);
  FlacDecoder dec;
  void* dst = dec.DecodeGetSrcBuffer((int)data.size());
  memcpy(dst, data.data(), data.size());
  dec.DecodeWrote((int)data.size());
  dec.DecodeWrote(0);
  ASSERT_EQ(dec.Available(), 6000);
  dec.Skip(3001); // past half: the rest stays readable
  ASSERT_EQ(dec.Available(), 2999);
  EXPECT_NEAR(dec.Get()[0], in[3001], 1.0 / 32767);
  dec.Skip(-5); // nothing to unread
  EXPECT_EQ(dec.Available(), 2999);
  dec.Skip(100000);
  EXPECT_EQ(dec.Available(), 0);
  EXPECT_EQ(dec.Get(), nullptr);
}

// Decoded samples come out in the order they went in, whatever the pattern
// of appends and reads: the decoder's frame read a block at a time, a
// backlog read in pieces, reads of single values, appends into a buffer
// read nearly to its end.
TEST(CodecBufferTest, SampleBufferKeepsOrderAcrossAppendsAndReads)
{
  struct Case
  {
    const char* name;
    int append, read; // values per step
    int readsPerAppend;
  } cases[] = {
    {"a frame read in blocks", 8192, 128, 64},
    {"a frame read in odd blocks", 8192, 1000, 9},
    {"a backlog read slowly", 2048, 512, 3},
    {"single values", 7, 1, 7},
    {"more read than there is", 100, 300, 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NJSampleBuffer b;
    float next = 0.0f, expected = 0.0f;
    for (int step = 0; step < 50; step++)
    {
      float* out = b.Append(c.append);
      ASSERT_NE(out, nullptr);
      for (int i = 0; i < c.append; i++) out[i] = next++;
      for (int r = 0; r < c.readsPerAppend && b.Available() > 0; r++)
      {
        const int n = std::min(c.read, b.Available());
        const float* x = b.Get();
        ASSERT_NE(x, nullptr);
        for (int i = 0; i < n; i++) ASSERT_EQ(x[i], expected + (float)i) << "step " << step;
        b.Skip(c.read);
        expected += (float)n;
      }
      ASSERT_EQ(b.Available(), (int)(next - expected));
    }
  }
}

TEST(CodecBufferTest, FailedEncodersReportAndProduceNothing)
{
  std::vector<float> buf(1024, 0.25f);
  std::unique_ptr<I_NJEncoder> encs[] = {
    std::make_unique<VorbisEncoder>(48000, 0, 64, 1, nullptr),
    std::make_unique<VorbisEncoder>(0, 2, 64, 1, nullptr),
    std::make_unique<FlacEncoder>(0, 48000),
    std::make_unique<FlacEncoder>(2, 0),
  };
  for (auto& e : encs)
  {
    EXPECT_TRUE(e->isError());
    e->Encode(buf.data(), 512, 1, 512);
    e->Encode(nullptr, 0);
    e->reinit(0);
    EXPECT_EQ(e->Available(), 0);
  }
}

TEST(CodecBufferTest, NanAndInfinityAreSafeToEncode)
{
  std::vector<float> in(2048, std::nanf(""));
  for (size_t i = 0; i < in.size(); i += 3) in[i] = INFINITY;
  FlacEncoder enc(1, 48000);
  const Bytes data = EncodeAll(&enc, in, 1);
  FlacDecoder dec;
  const Decoded d = DecodeAll(&dec, data, 256);
  ASSERT_EQ(d.samples.size(), in.size());
  for (size_t i = 0; i < in.size(); i++) EXPECT_FLOAT_EQ(d.samples[i], (i % 3 == 0) ? 1.0f : 0.0f);
}

} // namespace
