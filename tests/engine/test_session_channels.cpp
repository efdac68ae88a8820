// Session-mode channels: the session-info timeline of a remote channel, the
// per-user session position, the session-thread file readers, and what the
// engine does with session channels on both sides given the processor's
// call (no host session position).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/decode_buffer.h"
#include "engine/flac_codec.h"
#include "engine/guid.h"
#include "engine/njclient.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "support/temp_dir.h"

namespace
{

using Piece = RemoteUser_Channel::SessionInfo;

// Fills all 16 GUID bytes with n, so the tests can tell pieces apart by comparing guid[0] alone.
std::vector<unsigned char> G(int n) { return std::vector<unsigned char>(16, (unsigned char)n); }

// One expected timeline entry. The offset is how far into its own audio the entry begins: it is 0
// for an untouched piece and grows when the front is cut away.
struct Expect
{
  double start, length, offset;
  int guid;
};

// The size check guards the indexed reads below. As a fatal assertion inside a helper it leaves
// only this function, so the calling test carries on with its next case.
void ExpectPieces(RemoteUser_Channel& ch, const std::vector<Expect>& want, const char* name)
{
  ASSERT_EQ(ch.sessioninfo.GetSize(), (int)want.size()) << name;
  for (size_t i = 0; i < want.size(); i++)
  {
    const Piece* p = ch.sessioninfo.Get((int)i);
    EXPECT_NEAR(p->start, want[i].start, 1e-9) << name << " entry " << i;
    EXPECT_NEAR(p->length, want[i].length, 1e-9) << name << " entry " << i;
    EXPECT_NEAR(p->offset, want[i].offset, 1e-9) << name << " entry " << i;
    EXPECT_EQ(p->guid[0], want[i].guid) << name << " entry " << i;
  }
}

TEST(SessionInfoTest, PiecesSplitTrimAndReplaceEachOther)
{
  struct Add
  {
    double start, length;
    int guid;
  };
  // A later piece wins wherever it overlaps an earlier one. In the first case 0..10 is cut by
  // 4..6: the front keeps 0..4 with offset 0, and the rest becomes a new entry at 6 with length 4
  // and offset 6, so its audio stays aligned. Remainders of 0.03, as in the two 'too short' cases,
  // are dropped rather than kept. A new piece of 0.19 is refused while 0.2 is accepted.
  struct Case
  {
    const char* name;
    std::vector<Add> adds;
    std::vector<Expect> result;
  } cases[] = {
    {"inside splits", {{0, 10, 1}, {4, 2, 2}}, {{0, 4, 0, 1}, {4, 2, 0, 2}, {6, 4, 6, 1}}},
    {"over the end shortens", {{0, 10, 1}, {9, 3, 2}}, {{0, 9, 0, 1}, {9, 3, 0, 2}}},
    {"tail too short to keep", {{0, 10, 1}, {4, 5.97, 2}}, {{0, 4, 0, 1}, {4, 5.97, 0, 2}}},
    {"before trims the next", {{5, 5, 1}, {0, 7, 2}}, {{0, 7, 0, 2}, {7, 3, 2, 1}}},
    {"next left too short", {{5, 5, 1}, {0, 9.97, 2}}, {{0, 9.97, 0, 2}}},
    {"same start replaces the front", {{0, 10, 1}, {0, 2, 2}}, {{0, 2, 0, 2}, {2, 8, 2, 1}}},
    {"sorted by start", {{20, 1, 1}, {0, 1, 2}, {10, 1, 3}}, {{0, 1, 0, 2}, {10, 1, 0, 3}, {20, 1, 0, 1}}},
    {"bad ones ignored",
     {{-1, 5, 1}, {3, 0.19, 2}, {NAN, 1, 3}, {1, NAN, 4}, {2, 0.2, 5}},
     {{2, 0.2, 0, 5}}},
  };
  for (const Case& c : cases)
  {
    RemoteUser_Channel ch;
    for (const Add& a : c.adds) ch.AddSessionInfo(G(a.guid).data(), a.start, a.length);
    ExpectPieces(ch, c.result, c.name);
    ch.ClearSessionInfo();
    EXPECT_EQ(ch.sessioninfo.GetSize(), 0) << c.name;
  }
}

TEST(SessionInfoTest, LookupByTimelinePosition)
{
  // The three calls leave four entries: 0..4 and 6..10 from piece 1, 4..6 from piece 2, and 20..25
  // from piece 3. The expected values below are read off this layout.
  RemoteUser_Channel ch;
  ch.AddSessionInfo(G(1).data(), 0, 10);
  ch.AddSessionInfo(G(2).data(), 4, 2);
  ch.AddSessionInfo(G(3).data(), 20, 5);
  struct Case
  {
    // In a gap the result is 0 and the length is the distance to the next entry, capped at 1: 19.5
    // gives 0.5, while 15 gives 1. With mindist 0.1, a position of -0.15 already yields the entry
    // at 0, with offset 0 and length 4.15 counted from the position to 4. At 9.85, with only 0.15
    // of the entry left, the lookup reports a gap.
    double pos, mindist;
    int result, guid;
    double offset, length;
  } cases[] = {
    {-2, 0, 0, 0, 0, 1},       {-0.5, 0, 0, 0, 0, 0.5}, {0, 0, 1, 1, 0, 4},     {5, 0, 1, 2, 1, 1},
    {7, 0, 1, 1, 7, 3},        {15, 0, 0, 0, 0, 1},     {19.5, 0, 0, 0, 0, 0.5}, {30, 0, 0, 0, 0, 1},
    {-0.15, 0.1, 1, 1, 0, 4.15}, {9.85, 0.1, 0, 0, 0, 1},
  };
  for (const Case& c : cases)
  {
    unsigned char guid[16] = {};
    // The -99 values show whether the call wrote its outputs. Length is checked on a miss too,
    // whereas guid and offset are checked only on a hit.
    double offset = -99, length = -99;
    EXPECT_EQ(ch.GetSessionInfo(c.pos, guid, &offset, &length, c.mindist), c.result) << c.pos;
    EXPECT_NEAR(length, c.length, 1e-9) << c.pos;
    if (c.result)
    {
      EXPECT_EQ(guid[0], c.guid) << c.pos;
      EXPECT_NEAR(offset, c.offset, 1e-9) << c.pos;
    }
  }
}

// Drives the client directly, with no server or connection: records and download messages go
// straight into its handlers. The member order matters, because dir is initialised from tmp.
class SessionChannelTest : public ::testing::Test
{
protected:
  sorvane_test::TempDir tmp{"sorvane-sess"}; // outlives the client
  std::unique_ptr<NJClient> c = std::make_unique<NJClient>();
  const std::string dir = tmp.path();

  void SetUp() override
  {
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(c->SetWorkDir(dir.c_str()));
  }
  void TearDown() override { c.reset(); }
  void addUser(const char* user, int ch, int flags)
  {
    WDL_MutexLock lock(&c->m_user_info_mutex);
    c->handleUserInfoRecord(user, 1, ch, flags, "ch");
  }
  // Takes the place of the audio side by emptying the update queue. Decode states carried by an
  // update are retired and then released by the deferred delete, so they don't leak. The count is
  // added to nextDs, which the caller must set to zero first.
  void drainUpdates(int* nextDs = nullptr)
  {
    while (auto u = c->m_remoteuser_update_q.try_pop())
    {
      if (auto* n = std::get_if<larkspan::PeerNextDsUpdate>(&*u))
      {
        if (nextDs) (*nextDs)++;
        c->retireDecodeState(n->ds);
      }
    }
    c->drainDeferredDelete();
  }
  // A FLAC interval file of the given frames in the work directory.
  size_t putFlacFile(const unsigned char* guid, int frames)
  {
    // The fixed seed gives the same file on every run. Noise compresses poorly, which keeps the
    // file large enough to need several refill passes.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    FlacEncoder enc(1, 48000);
    std::vector<unsigned char> data;
    std::vector<float> block(1024);
    auto take = [&] {
      const int n = enc.Available();
      if (n > 0) data.insert(data.end(), (const unsigned char*)enc.Get(), (const unsigned char*)enc.Get() + n);
      enc.Advance(n);
    };
    // Collects whatever the encoder has produced before the first block, so that the file starts
    // with it.
    take();
    for (int pos = 0; pos < frames; pos += 1024)
    {
      for (auto& s : block) s = d(rng);
      // The last block may be short: 48000 frames are 46 blocks of 1024 and one of 896.
      enc.Encode(block.data(), std::min(1024, frames - pos));
      take();
    }
    // A call without samples finishes the stream; the take after it picks up the final bytes.
    enc.Encode(nullptr, 0);
    take();
    WDL_String name;
    c->makeFilenameFromGuid(&name, const_cast<unsigned char*>(guid));
    name.Append(".FLA");
    FILE* f = fopen(name.Get(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return data.size();
  }
};

TEST_F(SessionChannelTest, UserSessionPositionAndLongestPiece)
{
  time_t t = 1;
  // Starts at 5 so that the -1.0 below proves the call overwrites it even when there is no such
  // user.
  double maxlen = 5;
  EXPECT_EQ(c->GetUserSessionPos(0, &t, &maxlen), -1.0);
  EXPECT_EQ(maxlen, -1.0);

  addUser("ann", 1, 4);
  addUser("ann", 2, 4);
  addUser("ann", 3, 0);
  RemoteUser* u = c->m_remote_user_list.Get(0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(c->GetUserSessionPos(0, &t, &maxlen), -1.0); // nothing announced yet
  EXPECT_EQ(maxlen, -1.0);

  // The maximum is the furthest end of a piece, not the longest length: channel 1 ends at 0 + 30 =
  // 30 and channel 2 at 10 + 5 = 15. That is why it falls to 15 once channel 1 is unsubscribed.
  u->channels[1].AddSessionInfo(G(1).data(), 0, 30);
  u->channels[2].AddSessionInfo(G(2).data(), 10, 5);
  u->channels[3].AddSessionInfo(G(3).data(), 0, 99); // not a session channel
  u->last_session_pos = 15.0;
  u->last_session_time = 1234;
  EXPECT_EQ(c->GetUserSessionPos(0, &t, &maxlen), 15.0);
  EXPECT_EQ(t, 1234);
  EXPECT_EQ(maxlen, 30.0);

  // An unsubscribed channel does not count.
  c->SetUserChannelState(0, 1, true, false, false, 0, false, 0, false, false, false, false);
  EXPECT_EQ(c->GetUserSessionPos(0, nullptr, &maxlen), 15.0);
  EXPECT_EQ(maxlen, 15.0);
  drainUpdates();
}

TEST_F(SessionChannelTest, RemoteSessionChannelIsNeverHandedToTheMixer)
{
  addUser("ann", 0, 4);
  drainUpdates();
  std::vector<unsigned char> data(20000, 0x11);
  for (int i = 0; i < 5; i++)
  {
    unsigned char g[16];
    // Each interval gets its own GUID, so each one writes its own file.
    for (int k = 0; k < 16; k++) g[k] = (unsigned char)(i * 16 + k + 1);
    mpb_server_download_interval_begin b;
    memcpy(b.guid, g, 16);
    b.fourcc = NJ_CODEC_VORBIS;
    b.chidx = 0;
    b.username = "ann";
    Net_Message* m = b.build();
    m->addRef();
    c->handleDownloadBegin(m);
    m->releaseRef();
    for (int piece = 0; piece < 3; piece++)
    {
      mpb_server_download_interval_write w;
      memcpy(w.guid, g, 16);
      // Flag 1 on the third piece marks the end of the interval.
      w.flags = piece == 2 ? 1 : 0;
      w.audio_data = data.data();
      w.audio_data_len = (int)data.size();
      Net_Message* wm = w.build();
      wm->addRef();
      c->handleDownloadWrite(wm);
      wm->releaseRef();
    }
    // Codec 0 (a file already here) is no different for a session channel.
    b.fourcc = 0;
    Net_Message* z = b.build();
    z->addRef();
    c->handleDownloadBegin(z);
    z->releaseRef();

    char text[33];
    guidtostr(g, text);
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + text[0] + "/" + text + ".OGG")) << i;
  }
  int nextDs = 0;
  drainUpdates(&nextDs);
  EXPECT_EQ(nextDs, 0);
  EXPECT_TRUE(c->m_sessionmode_readers.empty());
}

TEST_F(SessionChannelTest, FileReadersFeedTheirBufferAndCloseAfterTheStateIsFreed)
{
  unsigned char g[16];
  for (int k = 0; k < 16; k++) g[k] = (unsigned char)(0xa0 + k);
  const size_t size = putFlacFile(g, 48000 * 2);
  ASSERT_GT(size, 100000u);

  DecodeState* ds = c->start_decode(g, 0, 0, nullptr);
  ASSERT_NE(ds, nullptr);
  ASSERT_NE(ds->decode_fp, nullptr);
  ASSERT_GT(ds->decode_codec->Available(), 0);
  // Opening the state has already read part of the file to prime the codec. The reader continues
  // from this position, so the buffer can receive at most size - primed bytes.
  const long primed = ftell(ds->decode_fp);

  // Attaching moves the file handle from the decode state to a reader entry and reads the first
  // 4096 bytes at once. The buffer then has two references, one for the state and one for the
  // reader.
  EXPECT_EQ(c->inversionAttachSessionmodeReader(ds), 1);
  EXPECT_EQ(ds->decode_fp, nullptr);
  ASSERT_NE(ds->decode_buf, nullptr);
  ASSERT_EQ(c->m_sessionmode_readers.size(), 1u);
  DecodeMediaBuffer* buf = ds->decode_buf;
  EXPECT_EQ(buf->m_refcnt.load(), 2);
  EXPECT_EQ(buf->BytesWritten(), 4096);

  // Four reads of 4096 bytes per pass, until the file is done.
  int64_t expect = 4096;
  for (int pass = 0; pass < 100 && !c->m_sessionmode_readers[0].eof; pass++)
  {
    c->refillSessionmodeBuffers();
    // The first pass brings the total to 4096 + 16384 = 20480; the minimum covers the pass that
    // reaches the end of the file.
    expect = std::min<int64_t>(expect + 4 * 4096, (int64_t)size - primed);
    ASSERT_EQ(buf->BytesWritten(), expect) << pass;
  }
  EXPECT_TRUE(c->m_sessionmode_readers[0].eof);
  EXPECT_EQ(buf->BytesWritten(), (int64_t)size - primed);

  // Nothing for a state without a file (or none at all).
  EXPECT_EQ(c->inversionAttachSessionmodeReader(ds), 1);
  EXPECT_EQ(c->inversionAttachSessionmodeReader(nullptr), 1);
  EXPECT_EQ(c->m_sessionmode_readers.size(), 1u);

  // Once the decode state is gone the next pass lets go of the file.
  c->disposeUnsentDecodeState(ds);
  // The remaining reference is the reader's. The next refill drops it, so buf must not be used
  // after that call.
  EXPECT_EQ(buf->m_refcnt.load(), 1);
  c->refillSessionmodeBuffers();
  EXPECT_TRUE(c->m_sessionmode_readers.empty());
}

TEST_F(SessionChannelTest, ReadersStillOpenAtDestructionAreClosed)
{
  unsigned char g[16];
  for (int k = 0; k < 16; k++) g[k] = (unsigned char)(0x30 + k);
  putFlacFile(g, 48000);
  for (int i = 0; i < 3; i++)
  {
    DecodeState* ds = c->start_decode(g, 0, 0, nullptr);
    c->inversionAttachSessionmodeReader(ds);
    // The states go, but no refill pass follows, so all three readers still hold their files when
    // the client is destroyed.
    c->disposeUnsentDecodeState(ds);
  }
  EXPECT_EQ(c->m_sessionmode_readers.size(), 3u);
  c.reset(); // the sanitizers report any file or buffer left behind
}

// The processor passes isSeek false and cursessionpos -1.0: a local session
// channel is cut into pieces of about two seconds, each opened by a marker
// whose start is -1.0, and ends with an end marker when playing stops.
TEST_F(SessionChannelTest, LocalSessionChannelIsCutIntoTwoSecondPieces)
{
  c->m_room_config_received = 1;
  c->SetLocalChannelInfo(0, "s", true, 0, true, 64, true, true, false, 0, true, 4);
  std::vector<float> in(512, 0.25f), out0(512), out1(512);
  float* inbuf[2] = {in.data(), in.data()};
  float* outbuf[2] = {out0.data(), out1.data()};

  std::vector<std::string> seen;
  // Empties the ring after each audio call and records the order of events. Consecutive audio
  // blocks collapse into one entry. A block without frames is a marker: start -1.0 with attr 0
  // opens a piece, anything else counts as an end. The block is examined before consume gives its
  // slot back.
  auto pump = [&] {
    while (auto* b = c->m_locchan_mirror[0].bcast_ring.peek())
    {
      if (b->frames > 0)
      {
        if (seen.empty() || seen.back() != "audio") seen.push_back("audio");
      }
      else if (b->start == -1.0 && b->attr == 0)
        seen.push_back("start");
      else
        seen.push_back("end");
      c->m_locchan_mirror[0].bcast_ring.consume();
    }
  };
  // Just over 4 seconds while playing, then stopped.
  for (int i = 0; i < 48000 * 4 / 512 + 3; i++)
  {
    c->AudioProc(inbuf, 2, outbuf, 2, 512, 48000, false, true, false, -1.0);
    pump();
  }
  // Stopping must close that piece exactly once; the further stopped blocks may add nothing to the
  // list.
  for (int i = 0; i < 10; i++)
  {
    c->AudioProc(inbuf, 2, outbuf, 2, 512, 48000, false, false, false, -1.0);
    pump();
  }
  const std::vector<std::string> want = {"start", "audio", "end", "start", "audio",
                                         "end",   "start", "audio", "end"};
  EXPECT_EQ(seen, want);
}

} // namespace
