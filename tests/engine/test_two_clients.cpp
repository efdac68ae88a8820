// Two engines in one room on the loopback server, each driven by a session
// thread and an audio thread as the plug-in drives it: each must hear the
// other's intervals in order and in full (sample for sample with FLAC), each
// from its own first interval boundary after the other began playing it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/njclient.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"

using sorvane_test::AudioDriver;
using sorvane_test::NinjamServer;
using sorvane_test::SessionDriver;

namespace
{

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kBpm = 240;
constexpr int kBpi = 4;                          // one-second intervals
constexpr int kInterval = kBpi * 60 * kRate / kBpm; // 48000 frames
constexpr double kSpeed = 1.0;                   // real time
constexpr int kSkip = 256;                       // cross-fade region at each boundary

// A different 16-bit value at every absolute frame, so any stretch of audio
// tells which frames of which interval it came from.
float sampleAt(int64_t n, int channel, int seed)
{
  uint32_t h = (uint32_t)(n * 2654435761u) ^ (uint32_t)(seed * 40503u + channel * 9973u);
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  const int v = (int)(h % 40001u) - 20000; // well inside full scale
  return (float)v / 32767.0f;
}

// A slow chirp: lossy codecs keep it, and no two intervals look alike.
float chirpAt(int64_t n, int channel, int seed)
{
  const double t = (double)n / kRate;
  const double f0 = 300.0 + 120.0 * seed + 60.0 * channel;
  return (float)(0.4 * sin(2.0 * M_PI * (f0 * t + 15.0 * t * t)));
}

struct Peer
{
  std::string name;
  int seed = 0;
  bool exact = true;
  std::unique_ptr<NJClient> client = std::make_unique<NJClient>();
  std::unique_ptr<SessionDriver> session;
  int audio_index = 0;
  std::mutex out_mutex;
  std::vector<float> out[2]; // output channels 0 and 1, by absolute frame
  bool channel_set = false;

  float input(int64_t n, int c) const { return exact ? sampleAt(n, c, seed) : chirpAt(n, c, seed); }
};

struct Case
{
  const char* name;
  unsigned int codec;
  bool exact;
  // Upper bound of the distance from an interval's start at the sender to
  // its start at the listener. A stream plays from the listener's first
  // boundary after its first 8 KB arrived; FLAC has them within half an
  // interval, while the sparse Vorbis stream of a plain chirp needs longer
  // and so starts one boundary later.
  int max_lag_intervals;
};

void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}

class TwoClientsThreadTest : public ::testing::TestWithParam<Case>
{
protected:
  void SetUp() override
  {
    NinjamServer::Options o;
    o.auth = NinjamServer::Auth::AcceptAll;
    o.bpm = kBpm;
    o.bpi = kBpi;
    server = std::make_unique<NinjamServer>(o);
    ASSERT_TRUE(server->ok());
  }
  void TearDown() override
  {
    if (audio) audio->Stop();
    for (Peer* p : {&a, &b})
    {
      if (p->session) p->session->Stop();
      p->client->Disconnect();
    }
  }

  // One audio thread for both engines, block for block, the second entered
  // start_tick frames after the first.
  void Feed(Peer& p, int64_t start_tick)
  {
    NJClient* c = p.client.get();
    if (!audio)
      audio = std::make_unique<AudioDriver>(c, kRate, kBlock, 2, 34);
    else
      p.audio_index = audio->AddClient(c, start_tick);
    audio->SetGenerator(
      [&p](float** in, int nch, int frames, int64_t pos) {
        for (int ch = 0; ch < nch && ch < 2; ch++)
          for (int i = 0; i < frames; i++) in[ch][i] = p.input(pos + i, ch);
      },
      p.audio_index);
    audio->SetSink(
      [&p](float** out, int, int frames, int64_t pos) {
        std::lock_guard<std::mutex> lock(p.out_mutex);
        for (int ch = 0; ch < 2; ch++)
        {
          if ((int64_t)p.out[ch].size() < pos + frames) p.out[ch].resize((size_t)(pos + frames));
          std::copy(out[ch], out[ch] + frames, p.out[ch].begin() + pos);
        }
      },
      p.audio_index);
  }

  void Join(Peer& p, const char* name, int seed)
  {
    p.name = name;
    p.seed = seed;
    p.exact = GetParam().exact;
    NJClient* c = p.client.get();
    c->m_metro_mute = true;
    c->SetEncoderFormat(GetParam().codec);
    p.session = std::make_unique<SessionDriver>(c);
    // What the plug-in's session thread does once logged in: one stereo
    // channel from inputs 0 and 1, broadcasting; here its monitor is muted
    // so the output carries only the other musician.
    p.session->SetPassHook([&p](NJClient* cl) {
      if (p.channel_set || cl->GetStatus() != 0) return;
      p.channel_set = true;
      cl->SetLocalChannelInfo(0, "Ch1", true, 1024, true, 256, true, true);
      cl->SetLocalChannelMonitoring(0, false, 0, false, 0, true, true, false, false);
      cl->NotifyServerOfChannelChange();
    });
    p.session->Locked([&] { c->Connect(server->address().c_str(), name, ""); });

    p.session->Start();
  }

  // Which interval of `from` the interval of `to` starting at frame start
  // carries, or -1.
  int Identify(Peer& to, const Peer& from, const std::vector<AudioDriver::Boundary>& fb, int64_t start)
  {
    int best = -1;
    double best_err = 1e9;
    for (size_t k = 0; k < fb.size(); k++)
    {
      double err = 0, energy = 0;
      for (int i = kSkip; i < kInterval; i += 97)
      {
        for (int ch = 0; ch < 2; ch++)
        {
          const float want = from.input(fb[k].frame + i, ch);
          const float got = to.out[ch][(size_t)(start + i)];
          err += (got - want) * (got - want);
          energy += want * want;
        }
      }
      const double rel = energy > 0 ? err / energy : 1e9;
      if (rel < best_err)
      {
        best_err = rel;
        best = (int)k;
      }
    }
    // Lossless streams match exactly; lossy ones within a few percent.
    const double limit = from.exact ? 1e-10 : 0.05;
    return best_err <= limit ? best : -1;
  }

  // Checks that each of to's intervals carries from's intervals in order,
  // each from to's first boundary after from began playing it.
  void CheckHeard(Peer& to, Peer& from)
  {
    SCOPED_TRACE(to.name + " hears " + from.name);
    const auto tb = audio->Boundaries(to.audio_index);
    const auto fb = audio->Boundaries(from.audio_index);
    std::lock_guard<std::mutex> lock(to.out_mutex);

    int checked = 0, last_k = -1;
    int64_t first_lag = -1;
    // The first two intervals of a session may start streams early.
    for (size_t j = 2; j < tb.size(); j++)
    {
      const int64_t start = tb[j].frame;
      if (start + kInterval > (int64_t)to.out[0].size()) break;
      const int k = Identify(to, from, fb, start);
      ASSERT_GE(k, 0) << "interval " << j << " carries none of the other's intervals";
      if (last_k >= 0) { EXPECT_EQ(k, last_k + 1) << "interval " << j; }
      last_k = k;

      if (from.exact)
      {
        for (int i = kSkip; i < kInterval; i++)
          for (int ch = 0; ch < 2; ch++)
            ASSERT_NEAR(to.out[ch][(size_t)(start + i)], from.input(fb[(size_t)k].frame + i, ch), 2e-6f)
              << "interval " << j << " frame " << i << " channel " << ch;
      }

      // It started at to's first boundary once its first 8 KB had arrived:
      // after from began playing it, within the case's bound, and at the
      // same distance every interval.
      const int64_t lag = tb[j].tick - fb[(size_t)k].tick;
      EXPECT_GT(lag, 0) << "interval " << j;
      EXPECT_LE(lag, (int64_t)GetParam().max_lag_intervals * kInterval) << "interval " << j;
      if (first_lag < 0) first_lag = lag;
      EXPECT_NEAR((double)lag, (double)first_lag, kBlock) << "interval " << j;
      checked++;
    }
    EXPECT_GE(checked, 2);
  }

  std::unique_ptr<NinjamServer> server;
  std::unique_ptr<AudioDriver> audio;
  Peer a, b;
};

TEST_P(TwoClientsThreadTest, EachHearsTheOthersIntervalsAtItsNextBoundary)
{
  Join(a, "anna", 1);
  Join(b, "bert", 2);
  for (Peer* p : {&a, &b})
    ASSERT_TRUE(p->session->WaitFor(
      [&] { return p->client->GetStatus() == 0 && p->client->GetNumUsers() == 1 && p->client->m_room_config_received; },
      5000));

  // The two interval clocks run half an interval apart, as unaligned clocks
  // in a room do; that leaves each stream half an interval to arrive before
  // it is needed.
  Feed(a, 0);
  Feed(b, kInterval / 2);
  audio->Start(kSpeed);

  // Run until each side has played enough intervals with the other present.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (audio->Boundaries(a.audio_index).size() < 6 || audio->Boundaries(b.audio_index).size() < 6))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  audio->Stop();
  a.session->Stop();
  b.session->Stop();
  ASSERT_GE(audio->Boundaries(a.audio_index).size(), 6u);
  ASSERT_GE(audio->Boundaries(b.audio_index).size(), 6u);

  CheckHeard(b, a);
  CheckHeard(a, b);
  EXPECT_EQ(a.client->bq_drops.load(), 0u);
  EXPECT_EQ(b.client->bq_drops.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TwoClientsThreadTest,
                         ::testing::Values(Case{"FlacExact", NJ_CODEC_FLAC, true, 1},
                                           Case{"VorbisClose", NJ_CODEC_OGGV, false, 2}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
