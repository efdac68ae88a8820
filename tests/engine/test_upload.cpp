// Block queue, WAV writer, and the interval upload as the server sees it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "engine/buffer_queue.h"
#include "engine/flac_codec.h"
#include "engine/njclient.h"
#include "engine/wavwrite.h"
#include "net/mpb.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"
#include "support/temp_dir.h"

using sorvane_test::NinjamBytes;
using sorvane_test::NinjamFrame;
using sorvane_test::NinjamServer;
using sorvane_test::SessionDriver;

namespace
{

// ---------------------------------------------------------------- BufferQueue

TEST(BufferQueueTest, KeepsOrderSamplesAndAttributes)
{
  BufferQueue q;
  const float l[3] = {0.1f, 0.2f, 0.3f};
  const float r[3] = {-0.1f, -0.2f, -0.3f};
  // A stereo block stores the channels one after the other, not interleaved: three left floats and
  // then three right ones, so s[3] below is r[0].
  q.AddBlock(2, 1.5, l, 3, r);
  q.AddBlock(1, 0.0, l, 2, nullptr);
  // Null samples with length 0 queue the end marker, and length -1 queues the stop marker. Both
  // take a place in the queue and come out in order with the sample blocks, hence the count of 4.
  q.AddBlock(0, 0.0, nullptr, 0, nullptr);
  q.AddBlock(0, -1.0, nullptr, -1, nullptr);
  EXPECT_EQ(q.GetQueuedCount(), 4);

  WDL_HeapBuf* b = nullptr;
  // No block queued here carries -7, so a GetBlock that left its outputs untouched would be
  // noticed.
  int ch = -7;
  double st = -7;
  ASSERT_EQ(q.GetBlock(&b, &ch, &st), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(st, 1.5);
  ASSERT_EQ(b->GetSize(), 6 * (int)sizeof(float));
  const float* s = static_cast<const float*>(b->Get());
  EXPECT_EQ(s[0], 0.1f);
  EXPECT_EQ(s[2], 0.3f);
  EXPECT_EQ(s[3], -0.1f);
  EXPECT_EQ(s[5], -0.3f);
  q.DisposeBlock(b);

  ASSERT_EQ(q.GetBlock(&b, &ch, &st), 0);
  EXPECT_EQ(ch, 1);
  ASSERT_EQ(b->GetSize(), 2 * (int)sizeof(float));
  q.DisposeBlock(b);

  ASSERT_EQ(q.GetBlock(&b, &ch, &st), 0);
  EXPECT_EQ(b, BufferQueue::kEndMarker);
  ASSERT_EQ(q.GetBlock(&b, &ch, &st), 0);
  EXPECT_EQ(b, BufferQueue::kStopMarker);
  EXPECT_EQ(st, -1.0);
  q.DisposeBlock(b); // markers are ignored

  EXPECT_EQ(q.GetBlock(&b, &ch, &st), 1);
}

TEST(BufferQueueTest, RecyclesBlocksInsteadOfAllocating)
{
  BufferQueue q;
  std::vector<float> l(512, 0.25f);
  q.AddBlock(1, 0, l.data(), 512, nullptr);
  WDL_HeapBuf* first = nullptr;
  // The attribute and start outputs may be null when the caller does not want them.
  ASSERT_EQ(q.GetBlock(&first, nullptr, nullptr), 0);
  q.DisposeBlock(first);
  q.AddBlock(1, 0, l.data(), 256, nullptr);
  WDL_HeapBuf* second = nullptr;
  ASSERT_EQ(q.GetBlock(&second, nullptr, nullptr), 0);
  // The same buffer comes back for the shorter block, and its size is then the new length, 256
  // floats, not the 512 it held before.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->GetSize(), 256 * (int)sizeof(float));
  q.DisposeBlock(second);
}

TEST(BufferQueueTest, DropsSamplesBeyond513EntriesButKeepsMarkers)
{
  BufferQueue q;
  const float l[4] = {1, 2, 3, 4};
  // Of the 600 blocks 513 stay and 87 are dropped. The marker added afterwards still gets in,
  // because without it the end of an interval would be lost.
  for (int i = 0; i < 600; i++) q.AddBlock(1, 0, l, 4, nullptr);
  EXPECT_EQ(q.GetQueuedCount(), 513);
  q.AddBlock(0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(q.GetQueuedCount(), 514);

  WDL_HeapBuf* b = nullptr;
  int samples = 0;
  WDL_HeapBuf* last = reinterpret_cast<WDL_HeapBuf*>(1);
  while (q.GetBlock(&b, nullptr, nullptr) == 0)
  {
    if (!BufferQueue::IsMarker(b)) samples++;
    last = b;
    // The block goes back to the queue here; last keeps only its address, which is compared with
    // the marker and not read through.
    q.DisposeBlock(b);
  }
  EXPECT_EQ(samples, 513);
  EXPECT_EQ(last, BufferQueue::kEndMarker);
}

TEST(BufferQueueTest, ClearFreesQueuedAndSpareBlocks)
{
  BufferQueue q;
  const float l[4] = {1, 2, 3, 4};
  for (int i = 0; i < 10; i++) q.AddBlock(1, 0, l, 4, l);
  WDL_HeapBuf* b = nullptr;
  ASSERT_EQ(q.GetBlock(&b, nullptr, nullptr), 0);
  // Handing one block back leaves a spare, so Clear meets spare blocks, queued blocks and a marker
  // all at once.
  q.DisposeBlock(b);
  q.AddBlock(0, -1.0, nullptr, -1, nullptr);
  q.Clear();
  EXPECT_EQ(q.GetQueuedCount(), 0);
  EXPECT_EQ(q.GetBlock(&b, nullptr, nullptr), 1);
  // Still usable after a clear (leaks would show under ASan).
  q.AddBlock(1, 0, l, 4, nullptr);
  EXPECT_EQ(q.GetQueuedCount(), 1);
}

// ---------------------------------------------------------------- WaveWriter

std::vector<unsigned char> readFile(const std::string& path)
{
  std::vector<unsigned char> out;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty, so callers notice it through their size checks.
  if (!f) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

uint32_t le32(const unsigned char* p)
{
  // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
  // not fit in a signed int. Working byte by byte also makes the result independent of alignment
  // and host byte order.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const unsigned char* p)
{
  return (uint16_t)(p[0] | (p[1] << 8));
}
int32_t sample24(const unsigned char* p)
{
  int32_t v = (int32_t)(p[0] | (p[1] << 8) | (p[2] << 16));
  // Extends the sign from bit 23: the bytes 00 00 80 give 0x800000, and taking away 0x1000000
  // leaves -8388608.
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

// Gives each test a directory of its own. Files have to be named through path(), which records
// them for TearDown: rmdir succeeds only on an empty directory, so an unrecorded file would leave
// it behind.
class WaveWriterTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sorvane_wav_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    // Names that were never created just make remove fail, which does not matter here. For a
    // symbolic link it deletes the link and not its target.
    for (auto& f : files_) remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const char* name)
  {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(WaveWriterTest, HeaderDescribesFormatAndLength)
{
  struct Case
  {
    // The requested channel count is brought into the range 1 to 2: 0 becomes mono and 5 becomes
    // stereo.
    int bits, channels, expectChannels, rate;
  } cases[] = {{16, 2, 2, 48000}, {24, 1, 1, 44100}, {24, 0, 1, 8000}, {16, 5, 2, 96000}};
  int n = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(n);
    std::string p = path(("h" + std::to_string(n++) + ".wav").c_str());
    float l[10], r[10];
    for (int i = 0; i < 10; i++) l[i] = r[i] = 0.0f;
    float* ch[2] = {l, r};
    {
      // The inner scope destroys the writer before the file is read back, so the sizes below are
      // those of a finished file.
      WaveWriter w;
      ASSERT_EQ(w.Open(p.c_str(), c.bits, c.channels, c.rate, 0), 1);
      w.WriteFloatsNI(ch, 0, 10, c.channels);
    }
    std::vector<unsigned char> f = readFile(p);
    // For 24-bit mono this is 10 * 1 * 24 / 8 = 30 bytes, so the file has 74 bytes and the RIFF
    // length field, which leaves out its own first 8 bytes, says 66.
    const uint32_t dataBytes = 10u * c.expectChannels * c.bits / 8;
    ASSERT_EQ(f.size(), 44u + dataBytes);
    EXPECT_EQ(memcmp(f.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(&f[4]), f.size() - 8);
    EXPECT_EQ(memcmp(&f[8], "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(&f[16]), 16u);
    EXPECT_EQ(le16(&f[20]), 1);
    EXPECT_EQ(le16(&f[22]), c.expectChannels);
    EXPECT_EQ(le32(&f[24]), (uint32_t)c.rate);
    // Bytes per second, for example 2 * 48000 * 16 / 8 = 192000 in the first case. The block align
    // field after it is the same product without the rate, 4 bytes per frame.
    EXPECT_EQ(le32(&f[28]), (uint32_t)(c.expectChannels * c.rate * c.bits / 8));
    EXPECT_EQ(le16(&f[32]), c.expectChannels * c.bits / 8);
    EXPECT_EQ(le16(&f[34]), c.bits);
    EXPECT_EQ(memcmp(&f[36], "data", 4), 0);
    EXPECT_EQ(le32(&f[40]), dataBytes);
  }
}

TEST_F(WaveWriterTest, QuantisesRoundsAndClamps)
{
  const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 1.0f / 65536.0f};
  const int n = (int)(sizeof(in) / sizeof(in[0]));
  float l[n];
  memcpy(l, in, sizeof(in));
  float* ch[1] = {l};

  std::string p16 = path("q16.wav"), p24 = path("q24.wav");
  {
    WaveWriter w16, w24;
    ASSERT_EQ(w16.Open(p16.c_str(), 16, 1, 48000, 0), 1);
    ASSERT_EQ(w24.Open(p24.c_str(), 24, 1, 48000, 0), 1);
    w16.WriteFloatsNI(ch, 0, n, 1);
    w24.WriteFloatsNI(ch, 0, n, 1);
  }
  // Samples are scaled by 32768 or 8388608. Plus one would give 32768, which does not fit, so it
  // is clamped to 32767, while minus one fits exactly. The last input, 1/65536, scales to 0.5 and
  // rounds up to 1 in 16 bits, but is exactly 128 in 24 bits.
  const int16_t want16[] = {0, 16384, -16384, 32767, -32768, 32767, -32768, 1};
  const int32_t want24[] = {0, 4194304, -4194304, 8388607, -8388608, 8388607, -8388608, 128};
  std::vector<unsigned char> f16 = readFile(p16), f24 = readFile(p24);
  ASSERT_EQ(f16.size(), 44u + 2 * n);
  ASSERT_EQ(f24.size(), 44u + 3 * n);
  for (int i = 0; i < n; i++)
  {
    EXPECT_EQ((int16_t)le16(&f16[44 + 2 * i]), want16[i]) << i;
    EXPECT_EQ(sample24(&f24[44 + 3 * i]), want24[i]) << i;
  }
}

TEST_F(WaveWriterTest, StereoTakesSecondChannelOnlyFromStereoSource)
{
  float l[2] = {0.25f, 0.25f}, r[2] = {-0.25f, -0.25f};
  float* ch[2] = {l, r};
  struct Case
  {
    int srcch;
    // A source count of 2 or 0 takes the right side from the second array, -0.25 * 32768 = -8192.
    // Only a count of 1 repeats the left sample on both sides.
    int16_t right;
  } cases[] = {{2, -8192}, {0, -8192}, {1, 8192}};
  int n = 0;
  for (const Case& c : cases)
  {
    std::string p = path(("s" + std::to_string(n++) + ".wav").c_str());
    {
      WaveWriter w;
      ASSERT_EQ(w.Open(p.c_str(), 16, 2, 48000, 0), 1);
      w.WriteFloatsNI(ch, 1, 1, c.srcch); // offset 1 into each array
    }
    std::vector<unsigned char> f = readFile(p);
    ASSERT_EQ(f.size(), 48u);
    EXPECT_EQ((int16_t)le16(&f[44]), 8192);
    EXPECT_EQ((int16_t)le16(&f[46]), c.right) << c.srcch;
  }
}

TEST_F(WaveWriterTest, AppendContinuesAnExistingFile)
{
  std::string p = path("a.wav");
  float l[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  float* ch[1] = {l};
  {
    WaveWriter w;
    ASSERT_EQ(w.Open(p.c_str(), 16, 1, 48000, 1), 1); // creates it
    w.WriteFloatsNI(ch, 0, 4, 1);
  }
  {
    WaveWriter w;
    // The second open keeps the four frames already there, and the header's data length then
    // covers both runs: (4 + 2) * 2 = 12 bytes.
    ASSERT_EQ(w.Open(p.c_str(), 16, 1, 48000, 1), 1);
    w.WriteFloatsNI(ch, 0, 2, 1);
  }
  std::vector<unsigned char> f = readFile(p);
  ASSERT_EQ(f.size(), 44u + 12u);
  EXPECT_EQ(le32(&f[40]), 12u);
}

TEST_F(WaveWriterTest, UnwritablePathAndOddBitDepthWriteNothing)
{
  WaveWriter bad;
  // Open does not create the missing parent directory; it returns 0 and leaves a writer that can
  // still be called without effect.
  EXPECT_EQ(bad.Open((dir_ + "/missing/x.wav").c_str(), 16, 2, 48000, 0), 0);
  float l[1] = {0.5f};
  float* ch[1] = {l};
  bad.WriteFloatsNI(ch, 0, 1, 1); // no file: nothing happens

  std::string p = path("b8.wav");
  {
    WaveWriter w;
    // A depth of 8 is accepted by Open, but no samples are stored for it, so only the 44-byte
    // header remains.
    ASSERT_EQ(w.Open(p.c_str(), 8, 1, 48000, 0), 1);
    w.WriteFloatsNI(ch, 0, 1, 1);
  }
  EXPECT_EQ(readFile(p).size(), 44u);
}

// Interval files live in a directory others may reach: a planted link must
// never redirect a write, and an existing file is never clobbered.
TEST_F(WaveWriterTest, RefusesLinksAndExistingFiles)
{
  std::string target = path("victim.txt");
  {
    FILE* f = fopen(target.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("keep", f);
    fclose(f);
  }
  std::string link = path("link.wav");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Append mode is tried too, because it is the mode that accepts an existing file; a link has to
  // be refused there as well.
  for (int append : {0, 1})
  {
    WaveWriter w;
    EXPECT_EQ(w.Open(link.c_str(), 16, 2, 48000, append), 0) << "append " << append;
  }
  WaveWriter again;
  EXPECT_EQ(again.Open(target.c_str(), 16, 2, 48000, 0), 0);
  const std::vector<unsigned char> kept = readFile(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

// ---------------------------------------------------------------- upload

struct Begin
{
  NinjamBytes guid;
  uint32_t estsize = 0, fourcc = 0;
  int channel = -1;
  size_t index = 0; // position among all frames received
};
struct Write
{
  NinjamBytes guid;
  // Bit 0 marks the last piece of an interval.
  int flags = 0;
  NinjamBytes data;
  size_t index = 0;
};

// Runs a real client against the loopback server, with the test thread playing both the audio and
// the session side. Start logs in, PushSamples and PushMarker fill a channel's ring, passes of the
// driver encode and send, and Parse turns the frames the server recorded into begins and writes.
// As the driver's own thread is not started, nothing moves between pushes unless the test pumps.
class UploadTest : public ::testing::Test
{
protected:
  void Start(int max_channels = 32)
  {
    NinjamServer::Options o;
    o.auth = NinjamServer::Auth::AcceptAll;
    o.max_channels = max_channels;
    server = std::make_unique<NinjamServer>(o);
    ASSERT_TRUE(server->ok());
    client->Connect(server->address().c_str(), "up", "");
    ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
    // Selects whose frames the helpers read. A test that connects again has to set it anew.
    id = server->ClientIds().at(0);
  }
  void TearDown() override { client->Disconnect(); }

  void Channel(int ch, bool stereo, int bitrate, int flags)
  {
    client->SetLocalChannelInfo(ch, "ch", true, stereo ? 0x400 : 0, true, bitrate, true, true, false, 0, true,
                                flags);
  }
  // Plays the audio thread's part: a block into the channel's ring.
  void Push(int ch, const larkspan::BroadcastBlock& b)
  {
    // When the ring is full a session pass is run on this same thread to make room, as no other
    // thread empties it.
    auto& ring = client->m_locchan_mirror[ch].bcast_ring;
    while (!ring.try_push(b)) driver.Pass();
  }
  void PushSamples(int ch, const std::vector<float>& l, const std::vector<float>* r = nullptr)
  {
    auto b = std::make_unique<larkspan::BroadcastBlock>();
    b->frames = (int)l.size();
    b->nch = b->attr = r ? 2 : 1;
    memcpy(b->samples, l.data(), l.size() * sizeof(float));
    // The right channel follows directly after the left one, at the block's own length: with 512
    // frames it starts at index 512. The caller must keep all channels within the samples array.
    if (r) memcpy(b->samples + l.size(), r->data(), l.size() * sizeof(float));
    Push(ch, *b);
  }
  // A marker is a block to which no frames are given. Its start value tells the kind: 0.0 ends the
  // interval and -1.0 stops the channel.
  void PushMarker(int ch, double start)
  {
    auto b = std::make_unique<larkspan::BroadcastBlock>();
    b->start = start;
    Push(ch, *b);
  }
  // Repeatable noise between -0.5 and just under 0.5, made from the top 16 bits of a running seed.
  // The seed carries over between calls, so successive blocks differ. Noise compresses badly,
  // which lets a few blocks reach the send thresholds.
  std::vector<float> Noise(int frames)
  {
    std::vector<float> v((size_t)frames);
    for (float& x : v)
    {
      seed = seed * 1664525u + 1013904223u;
      x = ((int)(seed >> 16) - 32768) / 65536.0f;
    }
    return v;
  }
  // Pumps until the server has n frames of type from the client.
  bool PumpFor(int type, size_t n)
  {
    // The count covers the whole connection and not just what arrived since the last call, so
    // callers pass a running total.
    return driver.PumpUntil([&] { return server->CountReceived(id, type) >= n; });
  }

  // Pumps until the newest write from the client ends an interval.
  bool PumpForLastPiece()
  {
    return driver.PumpUntil([&] {
      auto w = server->Received(id, MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE);
      // Byte 16 is the flags byte, straight after the 16-byte GUID.
      return !w.empty() && (w.back().payload[16] & 1);
    });
  }

  // Appends to both lists, so a caller that parses twice clears them first. The index counts
  // frames of every type, which lets tests compare the order of begins, writes and chat messages.
  void Parse(std::vector<Begin>* begins, std::vector<Write>* writes)
  {
    auto frames = server->Received(id);
    for (size_t i = 0; i < frames.size(); i++)
    {
      const NinjamFrame& f = frames[i];
      if (f.type == MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN)
      {
        // 16 bytes of GUID, 4 of estimated size, 4 of codec code and 1 of channel number.
        ASSERT_EQ(f.payload.size(), 25u);
        Begin b;
        b.guid.assign(f.payload.begin(), f.payload.begin() + 16);
        b.estsize = le32(&f.payload[16]);
        b.fourcc = le32(&f.payload[20]);
        b.channel = f.payload[24];
        b.index = i;
        begins->push_back(b);
      }
      else if (f.type == MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE)
      {
        // GUID and flags make 17 bytes; a write may have no data after them.
        ASSERT_GE(f.payload.size(), 17u);
        Write w;
        w.guid.assign(f.payload.begin(), f.payload.begin() + 16);
        w.flags = f.payload[16];
        w.data.assign(f.payload.begin() + 17, f.payload.end());
        w.index = i;
        writes->push_back(w);
      }
    }
  }

  std::unique_ptr<NinjamServer> server;
  std::unique_ptr<NJClient> client = std::make_unique<NJClient>();
  SessionDriver driver{client.get()};
  int id = -1;
  uint32_t seed = 12345;
};

TEST_F(UploadTest, IntervalIsBeginThenWritesOfBoundedSizeMatchingTheBareEncoder)
{
  Start();
  client->SetEncoderFormat(NJ_CODEC_FLAC);
  Channel(0, false, 64, 0);
  client->m_verbose_level = 2;
  // Capturing starts before the first block so that the trace holds the header line as well as the
  // end line.
  testing::internal::CaptureStdout();

  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < 24; i++) blocks.push_back(Noise(2048));

  // One block encodes to less than 8192 bytes: nothing leaves yet.
  PushSamples(0, blocks[0]);
  driver.PumpFor(30);
  EXPECT_EQ(server->CountReceived(id, MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN), 0u);
  EXPECT_EQ(server->CountReceived(id, MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE), 0u);

  for (size_t i = 1; i < blocks.size(); i++)
  {
    PushSamples(0, blocks[i]);
    // One pass per block lets encoded data leave in several pieces instead of piling up until the
    // marker.
    driver.Pass();
  }
  PushMarker(0, 0.0);
  ASSERT_TRUE(driver.PumpUntil([&] {
    for (const auto& f : server->Received(id, MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE))
      if (f.payload.size() >= 17 && (f.payload[16] & 1)) return true;
    return false;
  }));
  const std::string trace = testing::internal::GetCapturedStdout();

  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(begins[0].fourcc, NJ_CODEC_FLAC);
  EXPECT_EQ(begins[0].estsize, 0u);
  EXPECT_EQ(begins[0].channel, 0);
  EXPECT_NE(begins[0].guid, NinjamBytes(16, 0));
  // The begin leaves just before the first data.
  EXPECT_EQ(writes[0].index, begins[0].index + 1);

  NinjamBytes all;
  for (size_t i = 0; i < writes.size(); i++)
  {
    SCOPED_TRACE(i);
    const Write& w = writes[i];
    EXPECT_EQ(w.guid, begins[0].guid);
    EXPECT_LE(w.data.size(), 9216u);
    // The first piece waits for 8192 bytes and later ones for 2048. The last is whatever remains
    // when the interval ends, so it has no lower bound, but the upper one of 9216 still holds.
    const bool last = i + 1 == writes.size();
    EXPECT_EQ(w.flags, last ? 1 : 0);
    if (i == 0)
    {
      EXPECT_GE(w.data.size(), 8192u);
    }
    else if (!last)
    {
      EXPECT_GE(w.data.size(), 2048u);
    }
    all.insert(all.end(), w.data.begin(), w.data.end());
  }

  // A second encoder gets the same blocks with the same settings. If the joined pieces equal its
  // output, the upload lost, repeated and reordered nothing.
  FlacEncoder bare(1, 48000);
  bare.initEncoder();
  NinjamBytes want;
  for (auto& b : blocks)
  {
    bare.Encode(b.data(), (int)b.size(), 1, 0);
    const unsigned char* p = (const unsigned char*)bare.Get();
    if (bare.Available() > 0) want.insert(want.end(), p, p + bare.Available());
    // Advance discards what was read, so the bytes must have been copied out before it.
    bare.Advance(bare.Available());
  }
  // A call without samples ends the stream, and the encoder may then release bytes it was still
  // holding; leaving them out would make the expected stream too short.
  bare.Encode(nullptr, 0);
  const unsigned char* p = (const unsigned char*)bare.Get();
  if (bare.Available() > 0) want.insert(want.end(), p, p + bare.Available());
  EXPECT_EQ(all.size(), want.size());
  EXPECT_TRUE(all == want);

  // 32 characters of text for the 16 GUID bytes and one for the terminator.
  char g[33];
  guidtostr(begins[0].guid.data(), g);
  EXPECT_NE(trace.find(std::string("SEND BLOCK HEADER ") + g + "\n"), std::string::npos);
  EXPECT_NE(trace.find(std::string("SEND BLOCK ") + g + "end " + std::to_string(writes.back().data.size()) +
                       " bytes\n"),
            std::string::npos);

  // The next interval has a GUID of its own.
  PushSamples(0, Noise(2048));
  PushMarker(0, 0.0);
  ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, 2));
  begins.clear();
  writes.clear();
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_NE(begins[1].guid, begins[0].guid);
}

TEST_F(UploadTest, ShortIntervalSendsBeginWithItsFinalWrite)
{
  Start();
  Channel(0, false, 64, 0);
  PushSamples(0, Noise(512));
  // 512 frames stay below the first send threshold, so it is the end of the interval that releases
  // both the held begin and the data. No format was set, so the codec is the default, Vorbis.
  PushMarker(0, 0.0);
  ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE, 1));
  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(begins[0].fourcc, NJ_CODEC_OGGV);
  EXPECT_EQ(writes.back().flags, 1);
  EXPECT_EQ(writes[0].index, begins[0].index + 1);

  // An end marker with no interval running sends nothing.
  PushMarker(0, 0.0);
  // Runs on without a condition to wait for, because the point is that no further begin turns up.
  driver.PumpFor(30);
  EXPECT_EQ(server->CountReceived(id, MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN), 1u);
}

TEST_F(UploadTest, LowLatencyChannelSendsFromSmallerAmounts)
{
  Start();
  client->SetEncoderFormat(NJ_CODEC_FLAC);
  Channel(0, false, 64, CHANNEL_FLAG_LOWLATENCY);
  for (int i = 0; i < 40; i++)
  {
    PushSamples(0, Noise(256));
    driver.Pass();
  }
  PushMarker(0, 0.0);
  ASSERT_TRUE(PumpForLastPiece());
  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_GE(writes.size(), 3u);
  // With the low-latency flag the first piece needs 2048 bytes instead of 8192, and later ones 64
  // instead of 2048. The upper bound shows that the lower threshold was really the one used.
  EXPECT_GE(writes[0].data.size(), 2048u);
  EXPECT_LT(writes[0].data.size(), 8192u);
  bool small = false;
  // Leaves out the first piece, which has its own threshold, and the last, which may have any
  // size. At least one of those between must be under 2048, or the normal limits would have passed
  // too.
  for (size_t i = 1; i + 1 < writes.size(); i++)
  {
    EXPECT_GE(writes[i].data.size(), 64u);
    if (writes[i].data.size() < 2048) small = true;
  }
  EXPECT_TRUE(small);
}

TEST_F(UploadTest, CodecSwitchTakesEffectNextIntervalAndIsAnnouncedOnce)
{
  Start();
  Channel(0, false, 64, 0);
  for (int interval = 0; interval < 3; interval++)
  {
    for (int i = 0; i < 6; i++)
    {
      PushSamples(0, Noise(2048));
      driver.Pass();
      // The change comes in the middle of the first interval, whose stream has already begun as
      // Vorbis and has to end that way; the encoder can only be replaced at the next start.
      if (interval == 0 && i == 2) client->SetEncoderFormat(NJ_CODEC_FLAC);
    }
    PushMarker(0, 0.0);
    ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, (size_t)interval + 1));
  }
  ASSERT_TRUE(PumpForLastPiece());
  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_EQ(begins[0].fourcc, NJ_CODEC_OGGV);
  EXPECT_EQ(begins[1].fourcc, NJ_CODEC_FLAC);
  EXPECT_EQ(begins[2].fourcc, NJ_CODEC_FLAC);

  auto frames = server->Received(id);
  std::vector<size_t> announcements;
  for (size_t i = 0; i < frames.size(); i++)
    if (frames[i].type == MESSAGE_CHAT_MESSAGE) announcements.push_back(i);
  auto chat = server->ReceivedChat(id);
  // Two intervals went out as FLAC, but only the change itself is announced.
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0][0], "MSG");
  EXPECT_EQ(chat[0][1], "/me switched to FLAC lossless");
  // Sent when the FLAC interval starts, before its first message.
  EXPECT_LT(announcements[0], begins[1].index);
  EXPECT_GT(announcements[0], begins[0].index);
}

TEST_F(UploadTest, ChannelsBeyondTheServersAllowanceSendOnlyWhenLowLatency)
{
  // With an allowance of 2, channels 0 and 1 are within it. Channel 2 is held back, and channel 3,
  // though further out, gets through because of its low-latency flag.
  Start(2);
  Channel(1, false, 64, 0);
  Channel(2, false, 64, 0);
  Channel(3, false, 64, CHANNEL_FLAG_LOWLATENCY);
  for (int ch : {1, 2, 3})
  {
    PushSamples(ch, Noise(1024));
    PushMarker(ch, 0.0);
  }
  ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, 2));
  // Two begins have arrived by now; running on gives an unwanted third the chance to show.
  driver.PumpFor(30);
  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(begins[0].channel, 1);
  EXPECT_EQ(begins[1].channel, 3);
}

TEST_F(UploadTest, StopMarkerSendsAnAllZeroBegin)
{
  Start();
  Channel(4, false, 64, 0);
  // No samples came before it, so there is no interval to finish: the channel sends a begin whose
  // GUID is all zero, and no write follows. Normal intervals are told apart from it by their
  // non-zero GUID.
  PushMarker(4, -1.0);
  ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, 1));
  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].guid, NinjamBytes(16, 0));
  EXPECT_EQ(begins[0].estsize, 0u);
  EXPECT_EQ(begins[0].fourcc, 0u);
  EXPECT_EQ(begins[0].channel, 4);
  EXPECT_TRUE(writes.empty());
}

TEST_F(UploadTest, EncoderKeptForMonoRebuiltForStereo)
{
  Start();
  Channel(0, false, 64, 0);
  Channel(1, true, 64, 0);
  PushSamples(0, Noise(1024));
  auto l = Noise(1024), r = Noise(1024);
  PushSamples(1, l, &r);
  driver.Pass();
  Local_Channel* mono = client->findLocalChannel(0);
  Local_Channel* stereo = client->findLocalChannel(1);
  ASSERT_NE(mono->m_enc, nullptr);
  ASSERT_NE(stereo->m_enc, nullptr);
  EXPECT_EQ(mono->m_enc_bitrate_used, 64);
  EXPECT_EQ(mono->m_enc_nch_used, 1);
  // Stereo gets a third more than the set rate, in integer arithmetic: 64 + 21 = 85.
  EXPECT_EQ(stereo->m_enc_bitrate_used, 64 + 64 / 3);
  EXPECT_EQ(stereo->m_enc_nch_used, 2);
  I_NJEncoder* kept = mono->m_enc;
  PushMarker(0, 0.0);
  PushMarker(1, 0.0);
  // This pass handles both end markers. The mono encoder stays for the next interval, while the
  // stereo one is deleted and will be made again when samples arrive. The header flag makes the
  // next mono block start an interval with a new begin.
  driver.Pass();
  EXPECT_EQ(mono->m_enc, kept);
  EXPECT_EQ(stereo->m_enc, nullptr);
  EXPECT_TRUE(mono->m_need_header);
}

TEST_F(UploadTest, KeptFilesHoldTheUploadedStreamAndA24BitWav)
{
  sorvane_test::TempDir dir{"sorvane_keep"};
  ASSERT_FALSE(dir.path().empty());
  // Directory and keep level are set before the first interval, as its files are named after the
  // GUID chosen when it starts.
  ASSERT_TRUE(client->SetWorkDir(dir.path().c_str()));
  client->m_keep_files_level = 2;
  Start();
  Channel(0, false, 64, 0);
  const int frames = 4096;
  PushSamples(0, Noise(frames / 2));
  PushSamples(0, Noise(frames / 2));
  PushMarker(0, 0.0);
  ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE, 1));
  driver.PumpFor(20);
  std::vector<Begin> begins;
  std::vector<Write> writes;
  Parse(&begins, &writes);
  ASSERT_EQ(begins.size(), 1u);
  NinjamBytes sent;
  for (auto& w : writes) sent.insert(sent.end(), w.data.begin(), w.data.end());

  char g[33];
  guidtostr(begins[0].guid.data(), g);
  // Kept files are spread over subdirectories named after the first character of the GUID text:
  // one starting with a goes into the directory a, under its full 32-character name.
  const std::string base = dir.path() + "/" + g[0] + "/" + g;
  EXPECT_EQ(readFile(base + ".OGG"), sent);
  std::vector<unsigned char> wav = readFile(base + ".wav");
  // Two mono halves of 2048 frames at 3 bytes each make 12288 bytes of data after the 44-byte
  // header.
  ASSERT_EQ(wav.size(), 44u + 3u * frames);
  EXPECT_EQ(le16(&wav[22]), 1);
  EXPECT_EQ(le16(&wav[34]), 24);
  EXPECT_EQ(le32(&wav[24]), 48000u);

  client->Disconnect(); // closes the kept files before the directory goes
}

TEST_F(UploadTest, DisconnectMidIntervalDropsEncoderHeldBeginAndBlocks)
{
  Start();
  client->SetEncoderFormat(NJ_CODEC_FLAC);
  Channel(0, false, 64, 0);
  PushSamples(0, Noise(2048)); // less than the first send threshold: begin held
  driver.Pass();
  PushSamples(0, Noise(2048));
  // Moves the block from the ring to the channel's queue without encoding it. Disconnect then
  // meets an open encoder, a held begin and a waiting block together.
  client->drainBroadcastBlocks(); // queued, not yet encoded
  Local_Channel* lc = client->findLocalChannel(0);
  ASSERT_NE(lc->m_enc, nullptr);
  ASSERT_NE(lc->m_enc_header_needsend, nullptr);
  ASSERT_GT(lc->m_bq.GetQueuedCount(), 0);

  client->Disconnect();
  // The channel itself survives the disconnect, so lc can still be read; only its upload state is
  // reset.
  EXPECT_EQ(lc->m_enc, nullptr);
  EXPECT_EQ(lc->m_enc_header_needsend, nullptr);
  EXPECT_EQ(lc->m_bq.GetQueuedCount(), 0);
  EXPECT_TRUE(lc->m_need_header);

  // The next connection starts a fresh interval.
  client->Connect(server->address().c_str(), "up", "");
  ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
  // The new connection has its own id, so the frames counted from here on do not include those of
  // the first one.
  id = server->ClientIds().back();
  PushSamples(0, Noise(2048));
  PushMarker(0, 0.0);
  ASSERT_TRUE(PumpFor(MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, 1));
  std::vector<Begin> begins;
  std::vector<Write> writes;
  ASSERT_TRUE(PumpForLastPiece());
  Parse(&begins, &writes);
  // A second begin here would mean that the one held before the disconnect had leaked into the new
  // connection.
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].fourcc, NJ_CODEC_FLAC);
}

TEST_F(UploadTest, BlocksWhileNotConnectedAreDroppedAndCounted)
{
  Channel(0, false, 64, 0);
  const uint64_t before = client->bq_drops.load();
  PushSamples(0, Noise(256));
  PushSamples(0, Noise(256));
  PushMarker(0, 0.0);
  client->drainBroadcastBlocks();
  // Two sample blocks and the marker make three; markers count as drops too. The ring is emptied
  // all the same, so the audio side does not run into a full ring while offline.
  EXPECT_EQ(client->bq_drops.load(), before + 3);
  EXPECT_EQ(client->findLocalChannel(0)->m_bq.GetQueuedCount(), 0);
  EXPECT_EQ(client->m_locchan_mirror[0].bcast_ring.peek(), nullptr);
}

} // namespace
