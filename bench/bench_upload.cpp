// The session thread's upload path for one interval beside the bare encoder
// doing the same encoding. The upload path is everything NJClient::Run does
// with a local channel's blocks: taking them from the audio thread's ring,
// the block queue, the encoder (rebuilt per interval for a stereo channel, as
// the engine does), the upload messages and their framing on the protocol
// connection. The connection writes into a socket stand-in that discards the
// bytes, so the kernel is left out. The summary prints upload / bare;
// BM_UploadVsBare alternates the two in one loop and reports the ratio of
// their fastest runs, which load on the machine disturbs least.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/flac_codec.h"
#include "engine/njclient.h"
#include "engine/vorbis_codec.h"
#include "net/connection.h"
#include "net/netmsg.h"
#include "net/rng.h"
#include "bench_main.h"

namespace
{

constexpr int kRate = 48000;
constexpr int kSeconds = 4; // one interval
constexpr int kFrames = kRate * kSeconds;
constexpr int kBlock = 512; // frames per audio block, as the audio path pushes them
constexpr int kChannelKbps = 256; // the plug-in's channel

// Left then right, a busy signal (chords and a little noise).
const std::vector<float>& Signal()
{
  static std::vector<float> s = [] {
    std::vector<float> v((size_t)kFrames * 2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (int c = 0; c < 2; c++)
      for (int i = 0; i < kFrames; i++)
      {
        const double t = (double)i / kRate;
        v[(size_t)c * kFrames + i] = (float)(0.2 * std::sin(2 * M_PI * (220.0 + c) * t) +
                                             0.15 * std::sin(2 * M_PI * 277.2 * t) +
                                             0.1 * std::sin(2 * M_PI * 329.6 * t)) +
                                     noise(rng);
      }
    return v;
  }();
  return s;
}

// A connected socket that takes every byte and keeps none.
class DiscardConnection : public JNL_IConnection
{
public:
  void connect(const char*, int) override {}
  void connect(int, sockaddr_in*) override {}
  void run(int, int, int* sent, int* rcvd) override
  {
    if (sent) *sent = 0;
    if (rcvd) *rcvd = 0;
  }
  int get_state() override { return STATE_CONNECTED; }
  const char* get_errstr() override { return ""; }
  void close(int) override {}
  void flush_send() override {}
  int send_bytes_in_queue() override { return 0; }
  int send_bytes_available() override { return 1 << 20; }
  int send(const void*, int length) override
  {
    bytes += length;
    return 0;
  }
  int send_bytes(const void* d, int l) override { return send(d, l); }
  int send_string(const char* line) override { return send(line, (int)strlen(line)); }
  int recv_bytes_available() override { return 0; }
  int recv_bytes(void*, int) override { return 0; }
  int recv_lines_available() override { return 0; }
  int recv_line(char*, int) override { return 1; }
  int recv_get_linelen() override { return 0; }
  int peek_bytes(void*, int) override { return 0; }
  unsigned int get_interface() override { return 0; }
  unsigned int get_remote() override { return 0; }
  int get_remote_port() override { return 0; }
  void set_interface(int) override {}
  int get_socket() override { return -1; }

  long long bytes = 0;
};

void Record(benchmark::State& state, long long bytes)
{
  state.SetItemsProcessed(state.iterations() * (int64_t)kFrames);
  state.counters["bytes"] = (double)bytes;
  state.counters["rtf"] =
    benchmark::Counter((double)kSeconds * (double)state.iterations(), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- bare encoder

template <class MakeEncoder>
long long EncodeInterval(MakeEncoder make)
{
  const std::vector<float>& s = Signal();
  std::vector<float> block((size_t)kBlock * 2);
  std::unique_ptr<I_NJEncoder> enc(make());
  long long bytes = 0;
  for (int pos = 0; pos < kFrames; pos += kBlock)
  {
    const int n = std::min(kBlock, kFrames - pos);
    memcpy(block.data(), &s[(size_t)pos], (size_t)n * sizeof(float));
    memcpy(block.data() + n, &s[(size_t)kFrames + pos], (size_t)n * sizeof(float));
    enc->Encode(block.data(), n, 1, n);
    bytes += enc->Available();
    enc->Advance(enc->Available());
    enc->Compact();
  }
  enc->Encode(nullptr, 0);
  bytes += enc->Available();
  enc->Advance(enc->Available());
  return bytes;
}

I_NJEncoder* MakeBare(bool flac)
{
  if (flac)
  {
    auto* f = new FlacEncoder(2, kRate);
    f->initEncoder();
    return f;
  }
  return new VorbisEncoder(kRate, 2, kChannelKbps + kChannelKbps / 3, WDL_RNG_int32(), nullptr);
}

void BM_BareEncoder(benchmark::State& state)
{
  const bool flac = state.range(0) != 0;
  long long bytes = 0;
  for (auto _ : state)
  {
    bytes = EncodeInterval([&] { return MakeBare(flac); });
    benchmark::DoNotOptimize(bytes);
  }
  Record(state, bytes);
}

// ---------------------------------------------------------------- upload path

// An engine with one stereo channel on a discarding connection.
class UploadRig
{
public:
  explicit UploadRig(bool flac)
  {
    client = std::make_unique<NJClient>();
    sock = new DiscardConnection;
    client->m_netcon = new Net_Connection(sock);
    client->m_status = 2;
    client->SetEncoderFormat(flac ? NJ_CODEC_FLAC : NJ_CODEC_OGGV);
    client->SetLocalChannelInfo(0, "Ch1", true, 1024, true, kChannelKbps, true, true);
    client->m_sample_rate = kRate;
  }
  ~UploadRig() { client->Disconnect(); }

  // Blocks into the ring as the audio thread pushes them, Run as the session
  // thread calls it; returns the bytes handed to the socket.
  long long Interval()
  {
    const std::vector<float>& s = Signal();
    auto& ring = client->m_locchan_mirror[0].bcast_ring;
    const long long before = sock->bytes;
    for (int pos = 0; pos < kFrames; pos += kBlock)
    {
      const int n = std::min(kBlock, kFrames - pos);
      larkspan::BroadcastBlock* b;
      while (!(b = ring.producer_slot())) client->Run();
      b->attr = b->nch = 2;
      b->start = 0.0;
      b->frames = n;
      memcpy(b->samples, &s[(size_t)pos], (size_t)n * sizeof(float));
      memcpy(b->samples + n, &s[(size_t)kFrames + pos], (size_t)n * sizeof(float));
      ring.commit();
    }
    larkspan::BroadcastBlock* end;
    while (!(end = ring.producer_slot())) client->Run();
    end->attr = end->nch = end->frames = 0;
    end->start = 0.0;
    ring.commit();
    while (client->Run() == 0) {}
    client->Run(); // everything queued is framed and handed to the socket
    return sock->bytes - before;
  }

  std::unique_ptr<NJClient> client;
  DiscardConnection* sock; // owned by the connection
};

void BM_UploadInterval(benchmark::State& state)
{
  UploadRig rig(state.range(0) != 0);
  long long bytes = 0;
  for (auto _ : state) bytes = rig.Interval();
  Record(state, bytes);
}

// Both in one loop, alternating, so load on the machine hits them alike;
// the ratio is taken from the fastest run of each.
void BM_UploadVsBare(benchmark::State& state)
{
  const bool flac = state.range(0) != 0;
  UploadRig rig(flac);
  double best_up = 1e30, best_bare = 1e30;
  for (auto _ : state)
  {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(EncodeInterval([&] { return MakeBare(flac); }));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.Interval());
    auto t2 = std::chrono::steady_clock::now();
    best_bare = std::min(best_bare, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best_up = std::min(best_up, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["bare_ms"] = best_bare;
  state.counters["upload_ms"] = best_up;
  state.counters["ratio"] = best_up / best_bare;
}

BENCHMARK(BM_BareEncoder)->Arg(0)->Arg(1)->ArgName("flac")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadInterval)->Arg(0)->Arg(1)->ArgName("flac")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadVsBare)->Arg(0)->Arg(1)->ArgName("flac")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints upload / bare per codec after the normal report.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark.
    for (const Run& r : runs)
    {
      if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.str()))
        times[r.run_name.str()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
      {
        medians.insert(r.run_name.str());
        times[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    for (const char* codec : {"0", "1"})
    {
      const double bare = times[std::string("BM_BareEncoder/flac:") + codec];
      const double up = times[std::string("BM_UploadInterval/flac:") + codec];
      if (bare > 0)
        printf("upload/bare %s: %.3f (upload %.2f ms, bare encoder %.2f ms per %d s interval)\n",
               codec[0] == '1' ? "FLAC  " : "Vorbis", up / bare, up, bare, kSeconds);
    }
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

} // namespace

int main(int argc, char** argv)
{
  RatioReporter reporter;
  return bench::runBenchmarks(argc, argv, &reporter);
}
