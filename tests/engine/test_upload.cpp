// Block queue, WAV writer, and the interval upload as the server sees it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "engine/buffer_queue.h"
#include "engine/wavwrite.h"

namespace
{

// ---------------------------------------------------------------- BufferQueue

TEST(BufferQueueTest, KeepsOrderSamplesAndAttributes)
{
  BufferQueue q;
  const float l[3] = {0.1f, 0.2f, 0.3f};
  const float r[3] = {-0.1f, -0.2f, -0.3f};
  q.AddBlock(2, 1.5, l, 3, r);
  q.AddBlock(1, 0.0, l, 2, nullptr);
  q.AddBlock(0, 0.0, nullptr, 0, nullptr);
  q.AddBlock(0, -1.0, nullptr, -1, nullptr);
  EXPECT_EQ(q.GetQueuedCount(), 4);

  WDL_HeapBuf* b = nullptr;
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
  ASSERT_EQ(q.GetBlock(&first, nullptr, nullptr), 0);
  q.DisposeBlock(first);
  q.AddBlock(1, 0, l.data(), 256, nullptr);
  WDL_HeapBuf* second = nullptr;
  ASSERT_EQ(q.GetBlock(&second, nullptr, nullptr), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->GetSize(), 256 * (int)sizeof(float));
  q.DisposeBlock(second);
}

TEST(BufferQueueTest, DropsSamplesBeyond513EntriesButKeepsMarkers)
{
  BufferQueue q;
  const float l[4] = {1, 2, 3, 4};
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
  if (!f) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

uint32_t le32(const unsigned char* p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const unsigned char* p)
{
  return (uint16_t)(p[0] | (p[1] << 8));
}
int32_t sample24(const unsigned char* p)
{
  int32_t v = (int32_t)(p[0] | (p[1] << 8) | (p[2] << 16));
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

class WaveWriterTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/sorvane_wav_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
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
      WaveWriter w;
      ASSERT_EQ(w.Open(p.c_str(), c.bits, c.channels, c.rate, 0), 1);
      w.WriteFloatsNI(ch, 0, 10, c.channels);
    }
    std::vector<unsigned char> f = readFile(p);
    const uint32_t dataBytes = 10u * c.expectChannels * c.bits / 8;
    ASSERT_EQ(f.size(), 44u + dataBytes);
    EXPECT_EQ(memcmp(f.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(&f[4]), f.size() - 8);
    EXPECT_EQ(memcmp(&f[8], "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(&f[16]), 16u);
    EXPECT_EQ(le16(&f[20]), 1);
    EXPECT_EQ(le16(&f[22]), c.expectChannels);
    EXPECT_EQ(le32(&f[24]), (uint32_t)c.rate);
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
  EXPECT_EQ(bad.Open((dir_ + "/missing/x.wav").c_str(), 16, 2, 48000, 0), 0);
  float l[1] = {0.5f};
  float* ch[1] = {l};
  bad.WriteFloatsNI(ch, 0, 1, 1); // no file: nothing happens

  std::string p = path("b8.wav");
  {
    WaveWriter w;
    ASSERT_EQ(w.Open(p.c_str(), 8, 1, 48000, 0), 1);
    w.WriteFloatsNI(ch, 0, 1, 1);
  }
  EXPECT_EQ(readFile(p).size(), 44u);
}

} // namespace
