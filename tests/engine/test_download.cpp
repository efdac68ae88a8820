// Download side: download begin/write messages (as the server sends them),
// the hand-off thresholds, the decode start and its priming, interval files
// in the work directory, decode buffers and their pool, and the limits that
// keep a server from truncating streams or exhausting memory.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <chrono>
#include <atomic>
#include <string>
#include <vector>

#include "engine/decode_buffer.h"
#include "engine/flac_codec.h"
#include "engine/guid.h"
#include "engine/njclient.h"
#include "engine/vorbis_codec.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "support/encode_util.h"
#include "support/temp_dir.h"

namespace
{

using Bytes = std::vector<unsigned char>;
using larkspan::PeerCodecSwapUpdate;
using larkspan::PeerNextDsUpdate;
using larkspan::PeerUpdate;

Bytes Encode(I_NJEncoder* enc, const std::vector<float>& inter, int nch)
{
  return sorvane_test::EncodePlanar(enc, inter, nch, 1024);
}

// Interleaved sines with a peak of 0.4. Channel c advances c + 1 times as fast as channel 0, so
// swapped or mixed channels would differ.
std::vector<float> Tone(int frames, int nch, int srate)
{
  std::vector<float> s((size_t)frames * nch);
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < nch; c++) s[(size_t)i * nch + c] = 0.4f * (float)std::sin(0.03 * i * (c + 1));
  return s;
}

// Tone plus noise: close to what FLAC cannot shrink much.
std::vector<float> Noisy(int frames, int nch)
{
  // The fixed seed gives the same samples on each run. Sine and noise reach 0.3 each, so their sum
  // stays within 0.6 and does not clip.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> s((size_t)frames * nch);
  for (size_t i = 0; i < s.size(); i++) s[i] = 0.3f * (float)std::sin(0.01 * (double)i) + d(rng);
  return s;
}

// Three seconds of stereo, encoded on the first call and shared by the tests after that, which
// compare file sizes and byte counts against it.
const Bytes& VorbisStream()
{
  static Bytes b = [] {
    VorbisEncoder e(48000, 2, 128, 11, nullptr);
    return Encode(&e, Noisy(48000 * 3, 2), 2);
  }();
  return b;
}

// Two seconds of stereo tone. FLAC keeps the sample count, so a full decode gives exactly 96000
// frames.
const Bytes& FlacStream()
{
  static Bytes b = [] {
    FlacEncoder e(2, 48000);
    return Encode(&e, Tone(48000 * 2, 2, 48000), 2);
  }();
  return b;
}

// Every sample a decode state can still produce, as the mixer would pull it.
std::vector<float> DrainDecodeState(DecodeState* ds)
{
  std::vector<float> out;
  // A state without a decoder stands for silence and yields an empty result.
  if (!ds || !ds->decode_codec) return out;
  for (;;)
  {
    I_NJDecoder* d = ds->decode_codec;
    if (d->Available() > 0)
    {
      // The copy has to come before Skip, which gives up the samples that Get points to.
      out.insert(out.end(), d->Get(), d->Get() + d->Available());
      d->Skip(d->Available());
    }
    // A failed runDecode alone does not end the loop, because samples may still be waiting in the
    // decoder. It ends when there is neither new input nor output left.
    if (ds->runDecode(4096) != 0 && d->Available() == 0) break;
  }
  return out;
}

// Plays both ends of the client. begin and write build server messages and pass them straight to
// the handlers, while takeHanded pops the peer ring in place of the audio thread. The states it
// pops belong to the fixture until TearDown retires them.
class DownloadTest : public ::testing::Test
{
protected:
  sorvane_test::TempDir tmp{"sorvane-dl"}; // outlives the client
  std::unique_ptr<NJClient> c = std::make_unique<NJClient>();
  // Initialised from tmp, so it has to be declared after it.
  const std::string dir = tmp.path();
  std::vector<DecodeState*> taken; // freed through the audio side's retire path

  void SetUp() override
  {
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(c->SetWorkDir(dir.c_str()));
  }
  // The order matters: retiring and draining need a live client, so the states go back first and
  // the client goes last. The work directory is removed after that, when tmp is destroyed.
  void TearDown() override
  {
    for (DecodeState* ds : taken) c->retireDecodeState(ds);
    taken.clear();
    c->drainDeferredDelete();
    c->refillSessionmodeBuffers();
    c.reset();
  }

  // The user record is handled with the user list locked. In these tests flags 0 is a normal
  // channel, 2 a low latency one and 4 a session channel.
  void addUser(const char* user, int ch, int flags)
  {
    WDL_MutexLock lock(&c->m_user_info_mutex);
    c->handleUserInfoRecord(user, 1, ch, flags, "ch");
  }

  // Gives a repeatable GUID for each n. The first byte is n * 31 + 1 modulo 256, so the GUIDs
  // start to repeat after 256 values of n.
  static void guidFor(int n, unsigned char* g)
  {
    for (int i = 0; i < 16; i++) g[i] = (unsigned char)(n * 31 + i * 7 + 1);
  }

  // Sends a begin message through its real byte form. The result tells whether the message could
  // be parsed: a begin for an unknown user or channel returns true as well.
  bool begin(const unsigned char* guid, unsigned int fourcc, int ch, const char* user)
  {
    mpb_server_download_interval_begin b;
    memcpy(b.guid, guid, 16);
    b.fourcc = fourcc;
    b.chidx = ch;
    b.username = user;
    Net_Message* m = b.build();
    // Holds the message for the length of the handler call; releaseRef below lets it go.
    m->addRef();
    const bool ok = c->handleDownloadBegin(m);
    m->releaseRef();
    return ok;
  }
  bool write(const unsigned char* guid, const void* data, int len, bool last)
  {
    mpb_server_download_interval_write w;
    memcpy(w.guid, guid, 16);
    // Bit 0 of the flags marks the last piece of a stream.
    w.flags = last ? 1 : 0;
    w.audio_data = data;
    w.audio_data_len = len;
    Net_Message* m = w.build();
    m->addRef();
    const bool ok = c->handleDownloadWrite(m);
    m->releaseRef();
    return ok;
  }
  // Sends a stream in pieces of `piece` bytes, the last one flagged.
  void sendStream(const unsigned char* guid, const Bytes& data, int piece)
  {
    // An empty stream sends nothing, not even the flag for the last piece. With 10000 bytes and
    // pieces of 9216 the second write carries 784 bytes and the flag.
    for (size_t pos = 0; pos < data.size(); pos += (size_t)piece)
    {
      const int n = (int)std::min<size_t>((size_t)piece, data.size() - pos);
      write(guid, data.data() + pos, n, pos + (size_t)n >= data.size());
    }
  }

  // What one call of takeHanded found. A stream is announced by two updates, the codec swap and
  // the next stream, and they are counted apart.
  struct Handed
  {
    int nextDs = 0;        // next-stream updates
    int silent = 0;        // ... of them without a stream
    int codecSwaps = 0;
    unsigned int codec = 0;
    DecodeState* ds = nullptr; // the last stream handed on
  };
  // Takes what reached the audio side's peer ring (as the audio thread would).
  Handed takeHanded()
  {
    Handed h;
    // Empties the whole ring and drops other kinds of updates. Tests therefore call it once after
    // addUser to clear the setup, and each later call reports just what came since the one before.
    while (auto u = c->m_remoteuser_update_q.try_pop())
    {
      if (auto* n = std::get_if<PeerNextDsUpdate>(&*u))
      {
        h.nextDs++;
        // An update without a state is queued silence and leaves nothing to free.
        if (!n->ds)
          h.silent++;
        else
        {
          h.ds = n->ds;
          // Popping took the state out of the ring, so nobody else would free it. TearDown retires
          // what is listed here.
          taken.push_back(n->ds);
        }
      }
      else if (auto* s = std::get_if<PeerCodecSwapUpdate>(&*u))
      {
        h.codecSwaps++;
        h.codec = s->codec;
      }
    }
    return h;
  }

  std::string path(const std::string& rel) const { return dir + "/" + rel; }
};

// ---------------------------------------------------------------- text forms

TEST(GuidTextTest, GuidDigitsAndParse)
{
  unsigned char g[16];
  // Steps of 17 move both hex digits at once: 0a, 1b, 2c and so on. The last byte is 10 + 255 =
  // 265, which wraps to 09.
  for (int i = 0; i < 16; i++) g[i] = (unsigned char)(0x0A + i * 17);
  char text[33];
  guidtostr(g, text);
  EXPECT_STREQ(text, "0a1b2c3d4e5f708192a3b4c5d6e7f809");

  // Parsing wants exactly 32 hex digits in either case. The refused texts have 31 or 33
  // characters, a letter past f, nothing at all, or a leading space that a lenient number parser
  // would skip.
  struct Case
  {
    const char* text;
    int ok;
  } cases[] = {
    {"0a1b2c3d4e5f708192a3b4c5d6e7f809", 1}, {"0A1B2C3D4E5F708192A3B4C5D6E7F809", 1},
    {"0a1b2c3d4e5f708192a3b4c5d6e7f80", 0},  {"0a1b2c3d4e5f708192a3b4c5d6e7f8090", 0},
    {"0a1b2c3d4e5f708192a3b4c5d6e7f80g", 0}, {"", 0},
    {" a1b2c3d4e5f708192a3b4c5d6e7f809", 0},
  };
  for (const Case& c : cases)
  {
    unsigned char back[16];
    // The fill differs from the first byte 0x0a, so a parser that stores digits before it has
    // checked the whole text is noticed.
    memset(back, 0xee, sizeof(back));
    EXPECT_EQ(strtoguid(c.text, back), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(memcmp(back, g, 16), 0) << c.text;
    else
      EXPECT_EQ(back[0], 0xee) << c.text; // untouched on failure
  }
  EXPECT_EQ(strtoguid(nullptr, g), 0);
}

TEST(GuidTextTest, CodecExtensions)
{
  // At most three characters make up the extension, yet the fourth is checked too: '#' there
  // empties the result, while '.' is accepted and left out. Trailing spaces end the text early,
  // and a leading space or a slash gives an empty one.
  struct Case
  {
    unsigned int codec;
    const char* ext;
  } cases[] = {
    {NJ_CODEC_VORBIS, "OGG"},
    {NJ_CODEC_FLAC, "FLA"},
    {NJ_MakeFourCC('O', 'G', 'G', '#'), ""},
    {NJ_MakeFourCC(' ', 'A', 'B', 'C'), ""},
    {NJ_MakeFourCC('A', 'B', ' ', ' '), "AB"},
    {NJ_MakeFourCC('m', '-', '_', '.'), "m-_"},
    {NJ_MakeFourCC('A', '/', 'B', 'C'), ""},
    {0, ""},
  };
  for (const Case& c : cases)
  {
    // The x fill shows a result that was not written or not terminated, above all where an empty
    // extension is expected.
    char out[8] = "xxxxxxx";
    type_to_string(c.codec, out);
    EXPECT_STREQ(out, c.ext) << std::hex << c.codec;
  }
}

TEST_F(DownloadTest, IntervalFileNamesFollowTheGuid)
{
  // The other 14 bytes are zero. The subdirectory is the first hex digit of the GUID, here the 0
  // of 0a.
  unsigned char g[16] = {0x0a, 0xbc};
  WDL_String name;
  c->makeFilenameFromGuid(&name, g);
  // The base name has no extension yet; the download adds the one of its codec.
  EXPECT_EQ(std::string(name.Get()), dir + "/0/0abc0000000000000000000000000000");

  // A kept Vorbis download lands in subdirectory 0 with the extension OGG.
  c->m_keep_files_level = 1;
  addUser("ann", 0, 0);
  ASSERT_TRUE(begin(g, NJ_CODEC_VORBIS, 0, "ann"));
  sendStream(g, VorbisStream(), 9216);
  const std::string file = path("0/0abc0000000000000000000000000000.OGG");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), VorbisStream().size());
  EXPECT_EQ(takeHanded().nextDs, 1); // kept files do not change the playing
}

// ---------------------------------------------------------------- hand-off thresholds

struct ThresholdCase
{
  // Becomes part of the test name, so it may hold letters and digits but no spaces or punctuation.
  const char* name;
  int flags;
  std::vector<int> writes; // sizes; the last one is flagged last when `last`
  bool last;
  int handedAfter; // 1-based write after which the stream is handed on; 0 never
  bool keepFile = false; // a kept work file: its position decides
};

class DownloadThresholdTest : public DownloadTest, public ::testing::WithParamInterface<ThresholdCase>
{
};

TEST_P(DownloadThresholdTest, HandsOnOnceEnoughHasArrived)
{
  const ThresholdCase& tc = GetParam();
  if (tc.keepFile) c->m_keep_files_level = 1;
  addUser("ann", 3, tc.flags);
  // Clears what addUser queued, so that the loop below counts stream updates of this download
  // alone.
  takeHanded();
  unsigned char g[16];
  guidFor(1, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_VORBIS, 3, "ann"));
  const Bytes& data = VorbisStream();
  size_t total = 0;
  for (int w : tc.writes) total += (size_t)w;
  // The writes are cut from the shared stream by pointer, so it must be at least as long as their
  // sum.
  ASSERT_GE(data.size(), total);
  size_t pos = 0;
  int handedAt = 0;
  for (size_t i = 0; i < tc.writes.size(); i++)
  {
    const bool isLast = tc.last && i + 1 == tc.writes.size();
    write(g, data.data() + pos, tc.writes[i], isLast);
    pos += (size_t)tc.writes[i];
    // Looking after each write ties the hand-off to the write that caused it.
    const Handed h = takeHanded();
    EXPECT_LE(h.nextDs, 1);
    if (h.nextDs)
    {
      EXPECT_EQ(handedAt, 0) << "handed on twice";
      handedAt = (int)i + 1;
      ASSERT_NE(h.ds, nullptr);
      // The codec swap has to arrive together with the stream, once.
      EXPECT_EQ(h.codecSwaps, 1);
      EXPECT_EQ(h.codec, NJ_CODEC_VORBIS);
      // Catching up is asked for on low latency channels (flag 2) and on no other case in the
      // table.
      EXPECT_EQ(h.ds->catchup_pending, (tc.flags & 2) != 0);
    }
  }
  EXPECT_EQ(handedAt, tc.handedAfter);
  // The file holds each byte that was sent, whether or not the stream was handed on and whether or
  // not it ended.
  if (tc.keepFile)
  {
    char text[33];
    guidtostr(g, text);
    const std::string file = path(std::string(1, text[0]) + "/" + text + ".OGG");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), total);
  }
}

// A normal channel waits for more than 8192 bytes: 4096 + 4096 is not enough, one more byte is. A
// low latency channel needs more than 128, so 100 + 29 = 129 will do. A last flag hands on a
// shorter stream, as with 5000 bytes. The cases ending in true repeat the limits with a kept file,
// where the file position is what gets compared.
INSTANTIATE_TEST_SUITE_P(
  Download, DownloadThresholdTest,
  ::testing::Values(ThresholdCase{"ShortStreamAtItsEnd", 0, {4000, 1000}, true, 2},
                    ThresholdCase{"MoreThan8192", 0, {4500, 4500}, false, 2},
                    ThresholdCase{"Exactly8192Waits", 0, {4096, 4096, 1}, false, 3},
                    ThresholdCase{"NeverEnoughNeverEnded", 0, {4000, 4000}, false, 0},
                    ThresholdCase{"LowLatencyMoreThan128", 2, {100, 29}, false, 2},
                    ThresholdCase{"LowLatencyExactly128Waits", 2, {128, 1}, false, 2},
                    ThresholdCase{"SessionChannelNever", 4, {9000, 9000, 100}, true, 0},
                    ThresholdCase{"KeptFileExactly8192Waits", 0, {4096, 4096, 1}, false, 3, true},
                    ThresholdCase{"KeptFileMoreThan8192", 0, {4500, 4500}, false, 2, true},
                    ThresholdCase{"KeptFileLowLatencyExactly128Waits", 2, {128, 1}, false, 2, true},
                    ThresholdCase{"SessionChannelKeepsItsFileNeverHandsOn", 4, {8192, 1}, false, 0, true}),
  [](const ::testing::TestParamInfo<ThresholdCase>& i) { return std::string(i.param.name); });

TEST_F(DownloadTest, PrimesInPiecesOf1024UntilSamplesAppear)
{
  const Bytes& data = VorbisStream();
  // How many 1024-byte pieces a decoder needs before its first samples.
  int pieces = 0;
  {
    // This decoder stands beside the client and is fed the same way, so its count is the expected
    // one whatever the codec library needs for its headers.
    VorbisDecoder ref;
    for (size_t pos = 0; pos < data.size() && ref.Available() == 0; pos += 1024, pieces++)
    {
      const int n = (int)std::min<size_t>(1024, data.size() - pos);
      memcpy(ref.DecodeGetSrcBuffer(n), data.data() + pos, (size_t)n);
      ref.DecodeWrote(n);
    }
  }
  // With a single piece the test could not tell priming in steps from any other way of starting.
  ASSERT_GT(pieces, 1);

  addUser("ann", 0, 0);
  unsigned char g[16];
  guidFor(2, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_VORBIS, 0, "ann"));
  sendStream(g, data, 9216); // handed on after the first write (9216 > 8192)
  const Handed h = takeHanded();
  ASSERT_NE(h.ds, nullptr);
  ASSERT_NE(h.ds->decode_buf, nullptr);
  EXPECT_GT(h.ds->decode_codec->Available(), 0);
  // Priming stops at the piece that brings the first samples. If that took 5 pieces, 5120 bytes
  // are read. It runs during the first write and so has 9216 / 1024 = 9 pieces to work with.
  EXPECT_EQ(h.ds->decode_buf->BytesRead(), (int64_t)pieces * 1024);
  EXPECT_EQ(h.ds->decode_buf->BytesWritten(), (int64_t)data.size()); // later writes reach the same buffer

  // The audio side reads on from there and gets the whole stream.
  VorbisDecoder whole;
  memcpy(whole.DecodeGetSrcBuffer((int)data.size()), data.data(), data.size());
  whole.DecodeWrote((int)data.size());
  const size_t expect = (size_t)whole.Available();
  // Has to be taken before the drain, which uses up the primed samples.
  const size_t primed = (size_t)h.ds->decode_codec->Available();
  EXPECT_EQ(DrainDecodeState(h.ds).size(), expect);
  // Makes sure the drain really had to decode further and did not just return what priming had
  // left.
  EXPECT_GT(expect, primed);
}

TEST_F(DownloadTest, ZeroGuidQueuesSilenceOnNormalChannelsOnly)
{
  const unsigned char zero[16] = {};
  // Channel flags 0 gets one silent interval. Low latency (2), session (4) and both together (6)
  // get no update at all.
  struct Case
  {
    int ch, flags, silent;
  } cases[] = {{0, 0, 1}, {1, 2, 0}, {2, 4, 0}, {3, 6, 0}};
  for (const Case& k : cases) addUser("ann", k.ch, k.flags);
  takeHanded();
  for (const Case& k : cases)
  {
    ASSERT_TRUE(begin(zero, NJ_CODEC_VORBIS, k.ch, "ann"));
    const Handed h = takeHanded();
    EXPECT_EQ(h.nextDs, k.silent) << "flags " << k.flags;
    EXPECT_EQ(h.silent, k.silent) << "flags " << k.flags;
  }
  // A zero GUID announces that no data will follow, so it must not leave an open download behind.
  EXPECT_EQ(c->m_download_list.GetSize(), 0);
}

TEST_F(DownloadTest, IgnoresUnknownUsersChannelsAndBadMessages)
{
  addUser("ann", 0, 0);
  takeHanded();
  unsigned char g[16];
  guidFor(3, g);
  // Unknown name, first channel number past the end, and a name in the wrong case: user names are
  // compared exactly. The messages themselves are well formed, so the handler still returns true.
  EXPECT_TRUE(begin(g, NJ_CODEC_VORBIS, 0, "bob"));
  EXPECT_TRUE(begin(g, NJ_CODEC_VORBIS, 32, "ann"));
  EXPECT_TRUE(begin(g, NJ_CODEC_VORBIS, 0, "Ann"));
  EXPECT_EQ(c->m_download_list.GetSize(), 0);

  // Truncated payloads do not parse.
  mpb_server_download_interval_begin b;
  memcpy(b.guid, g, 16);
  b.username = "ann";
  Net_Message* m = b.build();
  m->addRef();
  // 20 bytes hold the 16-byte GUID but not all the fields behind it.
  m->set_size(20);
  EXPECT_FALSE(c->handleDownloadBegin(m));
  // The same message is reused as a write. Its 10 bytes do not even hold a GUID.
  m->set_type(MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE);
  m->set_size(10);
  EXPECT_FALSE(c->handleDownloadWrite(m));
  m->releaseRef();

  // A write for a GUID without a download is dropped.
  EXPECT_TRUE(write(g, "abc", 3, true));
  EXPECT_EQ(takeHanded().nextDs, 0);
}

// ---------------------------------------------------------------- files and codec 0

TEST_F(DownloadTest, CodecZeroPlaysTheWorkFileFlacFirst)
{
  addUser("ann", 0, 0);
  takeHanded();
  // Codec 0 brings no data and names a file that may already lie in the work directory. When both
  // kinds exist the FLAC file is taken.
  struct Case
  {
    const char* name;
    bool flac, vorbis;
    unsigned int expect; // 0: no decoder (silence)
  } cases[] = {
    {"both", true, true, NJ_CODEC_FLAC},
    {"vorbis only", false, true, NJ_CODEC_VORBIS},
    {"flac only", true, false, NJ_CODEC_FLAC},
    {"none", false, false, 0},
  };
  int n = 10;
  for (const Case& k : cases)
  {
    unsigned char g[16];
    // A new GUID for each case keeps the files of the previous one from being found again.
    guidFor(n++, g);
    WDL_String base;
    c->makeFilenameFromGuid(&base, g);
    // ASSERT_NE returns from this lambda and not from the test: a file that cannot be created is
    // reported, and the case then goes on without it.
    auto put = [&](const char* ext, const Bytes& data) {
      FILE* f = fopen((std::string(base.Get()) + ext).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
    };
    if (k.flac) put(".FLA", FlacStream());
    if (k.vorbis) put(".OGG", VorbisStream());

    // No write follows, so the hand-off has to happen inside the begin itself.
    ASSERT_TRUE(begin(g, 0, 0, "ann"));
    const Handed h = takeHanded();
    ASSERT_EQ(h.nextDs, 1) << k.name;
    ASSERT_NE(h.ds, nullptr) << k.name;
    EXPECT_EQ(h.ds->decode_fp, nullptr) << k.name << ": the audio side never reads files";
    if (!k.expect)
    {
      // Unlike the zero GUID, a missing file still hands on a state. It just has no decoder, which
      // plays as silence.
      EXPECT_EQ(h.ds->decode_codec, nullptr) << k.name;
      continue;
    }
    ASSERT_NE(h.ds->decode_buf, nullptr) << k.name;
    if (k.expect == NJ_CODEC_FLAC)
      EXPECT_NE(dynamic_cast<FlacDecoder*>(h.ds->decode_codec), nullptr) << k.name;
    else
      EXPECT_NE(dynamic_cast<VorbisDecoder*>(h.ds->decode_codec), nullptr) << k.name;
    EXPECT_GT(h.ds->decode_codec->Available(), 0) << k.name;

    // The session thread's reader brings in the rest of the file.
    for (int pass = 0; pass < 200; pass++) c->refillSessionmodeBuffers();
    // The drain returns interleaved stereo samples, so half of them is the number of frames.
    const size_t frames = DrainDecodeState(h.ds).size() / 2;
    // FLAC gives back the exact length. For Vorbis the count may be off by up to 2048 frames.
    if (k.expect == NJ_CODEC_FLAC)
      EXPECT_EQ(frames, 48000u * 2) << k.name;
    else
      EXPECT_NEAR((double)frames, 48000.0 * 3, 2048) << k.name;
  }
}

TEST_F(DownloadTest, SessionChannelKeepsItsStreamAsAFileAndStaysSilent)
{
  addUser("ann", 5, 4);
  takeHanded();
  unsigned char g[16];
  guidFor(20, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_FLAC, 5, "ann"));
  sendStream(g, FlacStream(), 4000);
  EXPECT_EQ(takeHanded().nextDs, 0);
  char text[33];
  guidtostr(g, text);
  const std::string file = path(std::string(1, text[0]) + "/" + text + ".FLA");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), FlacStream().size());
  // The last write has closed the download and removed it from the list.
  EXPECT_EQ(c->m_download_list.GetSize(), 0);
}

// ---------------------------------------------------------------- streams are never cut short

TEST_F(DownloadTest, LongFlacIntervalArrivesWhole)
{
  // 30 s of noisy 48 kHz stereo: several MB, far beyond a 1 MB buffer.
  const int frames = 48000 * 30;
  const std::vector<float> in = Noisy(frames, 2);
  FlacEncoder enc(2, 48000);
  const Bytes data = Encode(&enc, in, 2);
  // At two bytes a sample the input is 5,760,000 bytes. This checks that the encoder left more
  // than 4,194,304 of them, otherwise the test would not cover long streams.
  ASSERT_GT(data.size(), 4u * 1024 * 1024);

  addUser("ann", 0, 0);
  takeHanded();
  // The drop counter is shared by all buffers in the process, so only its change says something
  // about this stream.
  const int64_t dropsBefore = DecodeMediaBuffer::s_total_write_drops.load();
  unsigned char g[16];
  guidFor(30, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_FLAC, 0, "ann"));
  sendStream(g, data, 9216);
  const Handed h = takeHanded();
  ASSERT_NE(h.ds, nullptr);
  EXPECT_EQ(h.ds->decode_buf->BytesWritten(), (int64_t)data.size());
  EXPECT_EQ(h.ds->decode_buf->WriteDrops(), 0);
  EXPECT_EQ(DecodeMediaBuffer::s_total_write_drops.load(), dropsBefore);

  const std::vector<float> out = DrainDecodeState(h.ds);
  ASSERT_EQ(out.size(), in.size());
  // The odd step of 997 lands on left and right samples in turn. The tolerance is one 16-bit step,
  // and the last sample is checked apart because the steps do not hit it.
  for (size_t i = 0; i < in.size(); i += 997) ASSERT_NEAR(out[i], in[i], 1.0 / 32767.0) << i;
  EXPECT_NEAR(out.back(), in.back(), 1.0 / 32767.0);
}

// ---------------------------------------------------------------- bad streams

// Streams a decoder must refuse: random bytes, FLAC with three channels, and
// each codec's stream under the other's label. `noise` outlives the table.
struct BadStreamCase
{
  const char* name;
  unsigned int codec;
  const Bytes* data;
};

std::vector<BadStreamCase> BadStreamCases(const Bytes& noise)
{
  // Static, because the table keeps a pointer to it after the function has returned.
  static const Bytes threeCh = [] {
    FlacEncoder three(3, 48000);
    return Encode(&three, Tone(9600, 3, 48000), 3);
  }();
  return {
    {"flac noise", NJ_CODEC_FLAC, &noise},
    {"flac three channels", NJ_CODEC_FLAC, &threeCh},
    {"vorbis labelled flac", NJ_CODEC_FLAC, &VorbisStream()},
    {"flac labelled vorbis", NJ_CODEC_VORBIS, &FlacStream()},
  };
}

TEST_F(DownloadTest, GarbageAndUnplayableStreamsAreSilentAndCounted)
{
  std::mt19937 rng(3);
  Bytes noise(30000);
  for (auto& b : noise) b = (unsigned char)rng();
  addUser("ann", 0, 0);
  takeHanded();
  int n = 40;
  for (const BadStreamCase& k : BadStreamCases(noise))
  {
    // The count covers the whole process, so each case compares with its own starting value.
    const unsigned long long before = NJ_GetBadStreamCount();
    unsigned char g[16];
    guidFor(n++, g);
    ASSERT_TRUE(begin(g, k.codec, 0, "ann"));
    sendStream(g, *k.data, 9216);
    const Handed h = takeHanded();
    // A refused stream is still handed on, as a state that yields no samples.
    ASSERT_NE(h.ds, nullptr) << k.name;
    EXPECT_TRUE(DrainDecodeState(h.ds).empty()) << k.name;
    EXPECT_GT(NJ_GetBadStreamCount(), before) << k.name;
  }
}

// Once its decoder refused a stream, the rest of it is not kept: the buffer
// gives its memory back and stores nothing more.
TEST_F(DownloadTest, RefusedStreamsAreNoLongerBuffered)
{
  std::mt19937 rng(4);
  // Each stream in the table needs at least this many bytes, since 9216 of them are sent from its
  // start below.
  Bytes noise(9216);
  for (auto& b : noise) b = (unsigned char)rng();
  addUser("ann", 0, 0);
  takeHanded();
  int n = 70;
  for (const BadStreamCase& k : BadStreamCases(noise))
  {
    SCOPED_TRACE(k.name);
    unsigned char g[16];
    guidFor(n++, g);
    ASSERT_TRUE(begin(g, k.codec, 0, "ann"));
    // Past the prebuffer threshold: the stream starts and its priming refuses it.
    ASSERT_TRUE(write(g, k.data->data(), 9216, false));
    const Handed h = takeHanded();
    ASSERT_NE(h.ds, nullptr);
    DecodeMediaBuffer* b = h.ds->decode_buf;
    ASSERT_NE(b, nullptr);
    // These 40 writes offer 368,640 bytes more. They still return true: the message is fine, its
    // data is just not stored.
    for (int i = 0; i < 40; i++) ASSERT_TRUE(write(g, noise.data(), (int)noise.size(), false));
    EXPECT_TRUE(b->Refused());
    EXPECT_EQ(b->SegmentsHeld(), 0);
    // At most the first write was stored, before the decoder refused it.
    EXPECT_LE(b->BytesWritten(), 9216);
    ASSERT_TRUE(write(g, noise.data(), 100, true));
  }
}

// One musician sending without end takes at most its share of the decode
// budget; another one's stream still arrives whole.
TEST_F(DownloadTest, OnePeerFloodingCannotStarveTheOthers)
{
  // The budget is shared by the whole process. The destructor puts it back even when an ASSERT
  // leaves the test early.
  struct BudgetGuard
  {
    const int64_t saved = DecodeMediaBuffer::s_total_budget.load();
    ~BudgetGuard() { DecodeMediaBuffer::s_total_budget.store(saved); }
  } guard;
  const int64_t room = 48ll << 20;
  // The room is added to what is allocated already, because buffers parked by earlier tests count
  // against the budget too.
  DecodeMediaBuffer::s_total_budget.store(DecodeMediaBuffer::s_total_bytes.load() + room);

  addUser("hog", 0, 0);
  addUser("hog", 1, 0);
  addUser("ann", 0, 0);
  takeHanded();
  // The hog was added first and is therefore entry 0. Its slot is the key under which the memory
  // of its streams is counted.
  const int hogSlot = c->findRemoteUserSlot(c->m_remote_user_list.Get(0));
  ASSERT_GE(hogSlot, 0);

  // Two streams that start like real ones and then never end, more than the
  // whole room together.
  const Bytes& flac = FlacStream();
  Bytes junk(16000, 0x5a);
  const int64_t dropsBefore = DecodeMediaBuffer::s_total_write_drops.load();
  for (int ch = 0; ch < 2; ch++)
  {
    unsigned char g[16];
    guidFor(200 + ch, g);
    ASSERT_TRUE(begin(g, NJ_CODEC_FLAC, ch, "hog"));
    // Starting with real FLAC data keeps the decoder from refusing the stream. A refused buffer
    // would store nothing and put no load on the budget.
    for (size_t pos = 0; pos < flac.size(); pos += 16000)
      ASSERT_TRUE(write(g, flac.data() + pos, (int)std::min<size_t>(16000, flac.size() - pos), false));
    // Each stream sends 36 MiB of junk, so both together offer 72 MiB for 48 MiB of room. The
    // writes return true although part of the data is dropped.
    for (int64_t sent = 0; sent < room * 3 / 4; sent += (int64_t)junk.size())
      ASSERT_TRUE(write(g, junk.data(), (int)junk.size(), false));
  }
  EXPECT_GT(DecodeMediaBuffer::s_total_write_drops.load(), dropsBefore);
  EXPECT_GT(DecodeMediaBuffer::OwnerBytes(hogSlot), 0);
  EXPECT_LE(DecodeMediaBuffer::OwnerBytes(hogSlot), DecodeMediaBuffer::OwnerLimitBytes());
  // Moves the hog's streams to taken without retiring them, so that their memory stays in use
  // while ann's stream arrives.
  takeHanded();

  // Larger than what a recycled buffer keeps, so it needs new segments.
  Bytes stream = flac;
  // The real start is padded to 4 MiB. Its decoder gets through priming and the rest is there for
  // its size.
  stream.resize(4u << 20, 0x33);
  unsigned char g[16];
  guidFor(300, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_FLAC, 0, "ann"));
  sendStream(g, stream, 16000);
  const Handed h = takeHanded();
  ASSERT_NE(h.ds, nullptr);
  ASSERT_NE(h.ds->decode_buf, nullptr);
  // All of it is stored without a drop, since the hog is held to its own limit and cannot use up
  // the shared room.
  EXPECT_EQ(h.ds->decode_buf->BytesWritten(), (int64_t)stream.size());
  EXPECT_EQ(h.ds->decode_buf->WriteDrops(), 0);

  // The hog's share is given back with its streams.
  c->Disconnect();
  for (DecodeState* ds : taken) c->retireDecodeState(ds);
  // Cleared so that TearDown does not retire the same states a second time.
  taken.clear();
  c->drainDeferredDelete();
  // The share falls to zero only after the states are deleted, which is why the drain comes first.
  EXPECT_EQ(DecodeMediaBuffer::OwnerBytes(hogSlot), 0);
}

// ---------------------------------------------------------------- open downloads

TEST_F(DownloadTest, IdleDownloadsAreDroppedByLaterWritesAndByThePass)
{
  addUser("ann", 0, 0);
  addUser("ann", 1, 0);
  takeHanded();
  unsigned char a[16], b[16], d[16];
  guidFor(50, a);
  guidFor(51, b);
  guidFor(52, d);
  ASSERT_TRUE(begin(a, NJ_CODEC_VORBIS, 0, "ann"));
  ASSERT_TRUE(begin(b, NJ_CODEC_VORBIS, 1, "ann"));
  ASSERT_EQ(c->m_download_list.GetSize(), 2);

  // a idle for 9 s, b for 8: a write for b drops a on the way, keeps b.
  const time_t now = time(nullptr);
  // The list keeps the order of the begins: entry 0 is a, entry 1 is b. The limit lies between the
  // two ages, so 8 seconds stay and 9 go.
  c->m_download_list.Get(0)->last_time = now - 9;
  c->m_download_list.Get(1)->last_time = now - 8;
  // 100 bytes are far below the hand-off limit, so this write cleans up without starting b's
  // stream.
  write(b, VorbisStream().data(), 100, false);
  ASSERT_EQ(c->m_download_list.GetSize(), 1);
  EXPECT_EQ(memcmp(c->m_download_list.Get(0)->guid, b, 16), 0);

  // With no write at all the session pass reaps what went stale.
  ASSERT_TRUE(begin(d, NJ_CODEC_VORBIS, 0, "ann"));
  c->m_download_list.Get(0)->last_time = now - 20;
  c->m_download_list.Get(1)->last_time = now - 20;
  // Clears the time kept for the reaping, so that the pass below does it right away.
  c->m_download_reap_time = 0;
  c->refillSessionmodeBuffers();
  EXPECT_EQ(c->m_download_list.GetSize(), 0);
  EXPECT_EQ(takeHanded().nextDs, 0); // dropped streams are never played
}

TEST_F(DownloadTest, ABeginFloodIsCapped)
{
  addUser("ann", 0, 0);
  takeHanded();
  const int64_t bytesBefore = DecodeMediaBuffer::s_total_bytes.load();
  const int extra = 10;
  for (int i = 0; i < NJClient::kMaxOpenDownloads + extra; i++)
  {
    unsigned char g[16];
    // guidFor repeats after 256 values, so the last two bytes are replaced with i to keep the
    // GUIDs distinct.
    guidFor(1000 + i, g);
    g[15] = (unsigned char)i;
    g[14] = (unsigned char)(i >> 8);
    ASSERT_TRUE(begin(g, NJ_CODEC_VORBIS, 0, "ann"));
  }
  EXPECT_EQ(c->m_download_list.GetSize(), NJClient::kMaxOpenDownloads);
  // The begins past the limit are counted here and nowhere else: they returned true like the
  // others.
  EXPECT_EQ(c->m_download_refused.load(), (uint64_t)extra);
  // Buffers only take memory for what is written to them (recycled ones keep theirs).
  EXPECT_LE(DecodeMediaBuffer::s_total_bytes.load() - bytesBefore, 0);

  // Once stale, they make room again.
  const time_t now = time(nullptr);
  for (int i = 0; i < c->m_download_list.GetSize(); i++) c->m_download_list.Get(i)->last_time = now - 60;
  unsigned char g[16];
  guidFor(7, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_VORBIS, 0, "ann"));
  // The stale entries are removed before the limit is tested. Otherwise this begin would be
  // refused by a full list; instead it is the one entry left.
  EXPECT_EQ(c->m_download_list.GetSize(), 1);
}

// ---------------------------------------------------------------- decode buffers

TEST(DecodeBufferTest, KeepsEveryByteInOrderAcrossSegments)
{
  DecodeMediaBuffer* b = DecodeMediaBufferPool::acquire();
  ASSERT_NE(b, nullptr);
  // A buffer comes from the pool with one reference, which belongs to the caller.
  EXPECT_EQ(b->m_refcnt.load(), 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
  std::mt19937 rng(9);
  Bytes all;
  Bytes got;
  // Writes average about 4500 bytes and reads at most 2500, so the unread part grows and runs
  // across several segments while both sides move on.
  for (int i = 0; i < 400; i++)
  {
    Bytes piece(1 + rng() % 9000);
    for (auto& x : piece) x = (unsigned char)rng();
    EXPECT_EQ(b->Write(piece.data(), (int)piece.size()), (int)piece.size());
    all.insert(all.end(), piece.begin(), piece.end());
    unsigned char tmp[5000];
    // Read returns how many bytes it really had, which may be fewer than were asked for.
    const int n = b->Read(tmp, 1 + (int)(rng() % sizeof(tmp)));
    got.insert(got.end(), tmp, tmp + n);
  }
  unsigned char tmp[4096];
  int n;
  while ((n = b->Read(tmp, sizeof(tmp))) > 0) got.insert(got.end(), tmp, tmp + n);
  EXPECT_EQ(got, all);
  EXPECT_EQ(b->Unread(), 0);
  // Missing data and a length of zero both store nothing and return 0.
  EXPECT_EQ(b->Write(nullptr, 5), 0);
  EXPECT_EQ(b->Write(tmp, 0), 0);
  DecodeMediaBuffer_ReleaseRef(b);
}

TEST(DecodeBufferTest, OverTheStreamLimitIsDroppedAndCounted)
{
  DecodeMediaBuffer* b = DecodeMediaBufferPool::acquire();
  std::vector<unsigned char> chunk(1 << 20, 0x5a);
  const int64_t before = DecodeMediaBuffer::s_total_write_drops.load();
  int64_t stored = 0;
  // Fills the buffer in chunks of 1 MiB right up to the limit; the next check wants each of them
  // stored in full.
  for (int64_t i = 0; i < DecodeMediaBuffer::kMaxStreamBytes / (int64_t)chunk.size(); i++)
    stored += b->Write(chunk.data(), (int)chunk.size());
  EXPECT_EQ(stored, DecodeMediaBuffer::kMaxStreamBytes);
  EXPECT_EQ(b->Write(chunk.data(), 10000), 0);
  // A started unit counts as a whole one: 4096 + 4096 + 1808 bytes make 3 drops.
  EXPECT_EQ(b->WriteDrops(), 3); // 10000 bytes in 4096-byte units
  EXPECT_EQ(DecodeMediaBuffer::s_total_write_drops.load(), before + 3);
  EXPECT_EQ(b->BytesWritten(), DecodeMediaBuffer::kMaxStreamBytes);
  DecodeMediaBuffer_ReleaseRef(b); // trimmed back when parked
  // Reading b after the release relies on it being parked in the pool and not deleted.
  EXPECT_LE(b->SegmentsHeld(), DecodeMediaBuffer::kKeepSegments);
}

TEST(DecodeBufferTest, AllBuffersTogetherStayWithinTheBudget)
{
  const int64_t budget = DecodeMediaBuffer::s_total_budget.load();
  const int64_t dropsBefore = DecodeMediaBuffer::s_total_write_drops.load();
  // Room for 8 more segments than are allocated now.
  DecodeMediaBuffer::s_total_budget.store(DecodeMediaBuffer::s_total_bytes.load() +
                                          8 * DecodeMediaBuffer::kSegmentBytes);
  std::vector<DecodeMediaBuffer*> bufs;
  // Made directly and not taken from the pool, because a recycled buffer may bring segments along
  // and the count would no longer be exact.
  for (int i = 0; i < 4; i++) bufs.push_back(new DecodeMediaBuffer());
  std::vector<unsigned char> seg(DecodeMediaBuffer::kSegmentBytes, 1);
  int64_t stored = 0;
  // 4 rounds over 4 buffers ask for 16 segments. 8 of them fit into the budget and the other 8 are
  // dropped.
  for (int round = 0; round < 4; round++)
    for (DecodeMediaBuffer* b : bufs) stored += b->Write(seg.data(), (int)seg.size());
  EXPECT_EQ(stored, 8 * DecodeMediaBuffer::kSegmentBytes);
  EXPECT_EQ(DecodeMediaBuffer::s_total_write_drops.load() - dropsBefore,
            8 * DecodeMediaBuffer::kSegmentBytes / DecodeMediaBuffer::kDropUnit);
  for (DecodeMediaBuffer* b : bufs) delete b; // gives the segments back
  DecodeMediaBuffer* again = new DecodeMediaBuffer();
  // This write succeeds only if the deleted buffers have given their segments back to the budget.
  EXPECT_EQ(again->Write(seg.data(), (int)seg.size()), (int)seg.size());
  delete again;
  DecodeMediaBuffer::s_total_budget.store(budget);
}

TEST(DecodeBufferTest, PoolRecyclesUpTo64AndResetsWhatItHandsOut)
{
  // Empty the pool first so counts are exact.
  std::vector<DecodeMediaBuffer*> drained;
  while (DecodeMediaBufferPool::freeCount() > 0) drained.push_back(DecodeMediaBufferPool::acquire());
  // Deleted directly, since releasing them would fill the pool again.
  for (DecodeMediaBuffer* b : drained) delete b;

  DecodeMediaBuffer* fresh = DecodeMediaBufferPool::acquire(); // empty pool: allocates
  ASSERT_NE(fresh, nullptr);
  fresh->Write("hello", 5);
  // Leaves the buffer with data and a wrong reference count, to show that the pool resets both
  // before it hands the buffer out again.
  fresh->m_refcnt.store(3);
  DecodeMediaBufferPool::release(fresh);
  EXPECT_EQ(DecodeMediaBufferPool::freeCount(), 1);
  DecodeMediaBuffer* again = DecodeMediaBufferPool::acquire();
  // It was the one buffer in the pool, so the same address has to come back.
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(again->m_refcnt.load(), 1);
  EXPECT_EQ(again->BytesWritten(), 0);
  EXPECT_EQ(again->BytesRead(), 0);
  EXPECT_EQ(again->WriteDrops(), 0);

  std::vector<DecodeMediaBuffer*> many{again};
  // With the one in hand this makes 64 + 1 = 65 buffers, one more than the pool keeps.
  for (int i = 0; i < DecodeMediaBufferPool::kMaxFree; i++) many.push_back(DecodeMediaBufferPool::acquire());
  for (DecodeMediaBuffer* b : many) DecodeMediaBufferPool::release(b); // the 65th is deleted
  EXPECT_EQ(DecodeMediaBufferPool::freeCount(), DecodeMediaBufferPool::kMaxFree);
  DecodeMediaBufferPool::release(nullptr);

  // References: the last one parks the buffer.
  DecodeMediaBuffer* r = DecodeMediaBufferPool::acquire();
  DecodeMediaBuffer_AddRef(r);
  // Goes from 2 references to 1, so the buffer stays out and the pool holds 63. The second release
  // reaches 0 and parks it as the 64th.
  DecodeMediaBuffer_ReleaseRef(r);
  EXPECT_EQ(DecodeMediaBufferPool::freeCount(), DecodeMediaBufferPool::kMaxFree - 1);
  DecodeMediaBuffer_ReleaseRef(r);
  EXPECT_EQ(DecodeMediaBufferPool::freeCount(), DecodeMediaBufferPool::kMaxFree);
}

} // namespace

namespace
{
// One thread writes a stream while another reads it, as the session thread
// and the audio thread share a buffer after the hand-off.
TEST(DecodeBufferThreadTest, ReaderSeesEveryByteWhileTheWriterGrowsTheBuffer)
{
  DecodeMediaBuffer* b = DecodeMediaBufferPool::acquire();
  // The 17 extra bytes keep the total from being a multiple of the 256-byte reads.
  const int total = 3 * 1024 * 1024 + 17;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<unsigned char> piece(9216);
    int sent = 0;
    while (sent < total)
    {
      const int n = std::min((int)piece.size(), total - sent);
      // Each byte follows from its position in the stream, so the reader can check it without
      // sharing data with the writer. Position 20 gives 260, stored as 4.
      for (int i = 0; i < n; i++) piece[(size_t)i] = (unsigned char)((sent + i) * 13);
      ASSERT_EQ(b->Write(piece.data(), n), n);
      sent += n;
    }
    // Not reached when a write came up short: the ASSERT then returns from this lambda, done stays
    // false and the check after the join reports it.
    done.store(true);
  });
  int got = 0;
  bool ok = true;
  unsigned char tmp[256];
  // Without a deadline a lost byte would keep the loop waiting forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got < total && std::chrono::steady_clock::now() < deadline)
  {
    const int n = b->Read(tmp, sizeof(tmp));
    for (int i = 0; i < n; i++) ok = ok && tmp[i] == (unsigned char)((got + i) * 13);
    got += n;
    // Zero bytes mean that the writer is behind, not that the stream has ended.
    if (n == 0) std::this_thread::yield();
  }
  // The writer uses b until it returns, so the join has to come before the reference is released.
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, total);
  EXPECT_TRUE(ok);
  DecodeMediaBuffer_ReleaseRef(b);
}
} // namespace

namespace
{
// The same fixture under a suite name of its own, so that a test filter can pick the threaded
// tests.
class DownloadThreadTest : public DownloadTest
{
};

// The session thread keeps writing a stream after handing it on while the
// audio side decodes it on demand, as the mixer does, in small pieces.
TEST_F(DownloadThreadTest, AudioSideDecodesWhileTheStreamArrives)
{
  addUser("ann", 0, 0);
  const Bytes& data = FlacStream();
  unsigned char g[16];
  guidFor(70, g);
  ASSERT_TRUE(begin(g, NJ_CODEC_FLAC, 0, "ann"));

  std::atomic<bool> sent{false};
  // samples and finite are changed by the audio thread alone and read after the join, so they need
  // no atomics.
  size_t samples = 0;
  bool finite = true;
  std::thread audio([&] {
    DecodeState* ds = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (!ds)
      {
        // Other updates, such as the ones from addUser and the codec swap, are popped and ignored
        // until the stream itself turns up.
        if (auto u = c->m_remoteuser_update_q.try_pop())
          if (auto* n = std::get_if<PeerNextDsUpdate>(&*u)) ds = n->ds;
        if (!ds) std::this_thread::yield();
        continue;
      }
      I_NJDecoder* d = ds->decode_codec;
      const bool fed = ds->runDecode(256) == 0;
      // Checked even when nothing could be fed, because priming may already have left samples in
      // the decoder.
      if (d->Available() > 0)
      {
        for (int i = 0; i < d->Available(); i++) finite = finite && std::isfinite(d->Get()[i]);
        samples += (size_t)d->Available();
        d->Skip(d->Available());
      }
      if (!fed)
      {
        // sent must be read before Unread. Once it is set no more bytes can come, so an empty
        // buffer is the real end; the other way round a last write could slip in between the two
        // checks.
        if (sent.load() && ds->decode_buf->Unread() == 0) break;
        std::this_thread::yield();
      }
    }
    // Retiring only hands the state back. It is deleted by the drain on the main thread after the
    // join.
    if (ds) c->retireDecodeState(ds);
  });
  for (size_t pos = 0; pos < data.size(); pos += 1000)
  {
    const int n = (int)std::min<size_t>(1000, data.size() - pos);
    write(g, data.data() + pos, n, pos + (size_t)n >= data.size());
    // Giving way at every eighth piece lets the reader catch up and run dry now and then.
    if ((pos / 1000) % 8 == 0) std::this_thread::yield();
  }
  sent.store(true);
  audio.join();
  c->drainDeferredDelete();
  // 2 seconds at 48000 frames with 2 channels make 192000 samples, so not one was lost or decoded
  // twice.
  EXPECT_EQ(samples, 48000u * 2 * 2);
  EXPECT_TRUE(finite);
}
} // namespace
