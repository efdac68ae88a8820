// Cost of the engine's audio callback per host block with 0..64 remote
// stereo channels playing (Vorbis or FLAC, 48 kHz), against a baseline that
// only decodes the same streams with the bare libraries and sums them.
//
// Each iteration is one block, timed on its own (manual time); the session
// work between blocks (queueing the next interval's streams, freeing the old
// ones) is not timed, for the engine and the baseline alike. Counters:
//   mean_rt, worst_rt: mean and worst block time as a fraction of the
//                      block's real-time budget (block / 48000 s).
// The console table prints counters with SI suffixes (655u is 0.000655,
// 3.07m is 0.00307), so a summary at the end repeats them as plain numbers
// beside the engine / baseline cost ratio of each case. Engine and baseline
// run far apart in time; on a shared machine compare them with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true,
// and the summary takes the median of each case. BM_PairedRatio runs both
// sides block for block in one loop (16 and 64 channels of each codec) and
// is the steadier figure there; the summary's last column.

#include <benchmark/benchmark.h>

#include <FLAC/stream_decoder.h>
#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/paired_timing.h"
#include "engine/audio_test_util.h"
#include "bench_main.h"

namespace
{

constexpr int kRate = 48000;
constexpr int kBpm = 120;
constexpr int kBpi = 4; // 2-second intervals
constexpr int kIntervalFrames = kRate * kBpi * 60 / kBpm;
constexpr int kDistinctStreams = 16;

using Clock = std::chrono::steady_clock;

// Encoded intervals (a little longer than one interval, as real streams are).
const std::vector<unsigned char>& stream(unsigned codec, int which)
{
  static std::map<std::pair<unsigned, int>, std::vector<unsigned char>> cache;
  auto key = std::make_pair(codec, which);
  auto it = cache.find(key);
  if (it == cache.end())
  {
    const std::vector<float> sig = audiotest::musicSignal(kIntervalFrames + 2048, 2, kRate, (unsigned)which + 1);
    it = cache.emplace(key, audiotest::encodeStream(codec, sig, 2, kRate, 128)).first;
  }
  return it->second;
}

unsigned codecArg(int64_t a) { return a ? NJ_CODEC_FLAC : NJ_CODEC_VORBIS; }

struct BlockStats
{
  double sum = 0.0, worst = 0.0;
  int64_t n = 0, silent = 0;
  void add(double s, float probe)
  {
    sum += s;
    worst = std::max(worst, s);
    ++n;
    if (probe == 0.0f) ++silent;
  }
  void report(benchmark::State& state, int block) const
  {
    const double budget = (double)block / kRate;
    state.counters["mean_rt"] = n ? sum / n / budget : 0.0;
    state.counters["worst_rt"] = worst / budget;
    // Share of blocks whose main output was silent at mid-block: a sanity check
    // that every channel really played.
    state.counters["silent"] = n ? (double)silent / n : 0.0;
  }
};

// ---------------------------------------------------------------- engine

// The engine in a room of nchan remote musicians, one stereo channel each,
// with the next interval's streams queued ahead as the download side does.
struct EngineRoom
{
  audiotest::Room r;
  int nchan;
  unsigned codec;
  int fedThrough = 2;

  EngineRoom(int nchan, unsigned codec, int block) : nchan(nchan), codec(codec)
  {
    r.tempo(kBpm, kBpi);
    for (int i = 0; i < nchan; ++i) r.addPeer(i, 1);
    queueAll();
    queueAll();
    // Touch the engine's memory once before timing: the first callback of a
    // fresh engine pays for page faults that a running plug-in never sees.
    for (int i = 0; i < 4; ++i) run(block);
  }
  void queueAll()
  {
    for (int i = 0; i < nchan; ++i)
      r.queueStream(i, 0, audiotest::makeDecodeState(*r.c, stream(codec, i % kDistinctStreams), codec));
  }
  // Off the clock: the streams of the interval after the one begun.
  void feed()
  {
    const int count = r.c->m_interval_count;
    if (fedThrough >= count + 1) return;
    r.c->drainDeferredDelete();
    queueAll();
    fedThrough = count + 1;
  }
  void run(int block) { r.run(block, kRate); }
};

void BM_AudioProc(benchmark::State& state)
{
  const int nchan = (int)state.range(0);
  const unsigned codec = codecArg(state.range(1));
  const int block = (int)state.range(2);
  EngineRoom e(nchan, codec, block);

  BlockStats st;
  for (auto _ : state)
  {
    e.feed();
    const auto t0 = Clock::now();
    e.run(block);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    st.add(s, e.r.out[0][block / 2]);
  }
  st.report(state, block);
  state.SetLabel(nchan ? (codec == NJ_CODEC_FLAC ? "FLAC" : "Vorbis") : "no channels");
}

// ---------------------------------------------------------------- baseline

// One stream decoded straight with libvorbis, summed from its PCM pointers.
struct BareVorbis
{
  const std::vector<unsigned char>* bytes = nullptr;
  size_t pos = 0;
  int played = 0;
  ogg_sync_state oy{};
  ogg_stream_state os{};
  vorbis_info vi{};
  vorbis_comment vc{};
  vorbis_dsp_state vd{};
  vorbis_block vb{};
  bool live = false;

  void close()
  {
    if (!live) return;
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    live = false;
  }
  ~BareVorbis() { close(); }

  bool feed()
  {
    if (pos >= bytes->size()) return false;
    const size_t n = std::min<size_t>(4096, bytes->size() - pos);
    char* b = ogg_sync_buffer(&oy, (long)n);
    memcpy(b, bytes->data() + pos, n);
    ogg_sync_wrote(&oy, (long)n);
    pos += n;
    return true;
  }
  // Next packet of the stream; false at its end.
  bool packet(ogg_packet* op)
  {
    for (;;)
    {
      if (ogg_stream_packetout(&os, op) == 1) return true;
      ogg_page og;
      while (ogg_sync_pageout(&oy, &og) != 1)
        if (!feed()) return false;
      ogg_stream_pagein(&os, &og);
    }
  }
  void open(const std::vector<unsigned char>* b)
  {
    close();
    bytes = b;
    pos = 0;
    played = 0;
    ogg_sync_init(&oy);
    ogg_page og;
    while (ogg_sync_pageout(&oy, &og) != 1) feed();
    ogg_stream_init(&os, ogg_page_serialno(&og));
    ogg_stream_pagein(&os, &og);
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    ogg_packet op;
    for (int h = 0; h < 3; ++h)
    {
      packet(&op);
      vorbis_synthesis_headerin(&vi, &vc, &op);
    }
    vorbis_synthesis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    live = true;
  }
  void mix(float* l, float* r, int len)
  {
    int done = 0;
    while (done < len)
    {
      float** pcm;
      const int n = vorbis_synthesis_pcmout(&vd, &pcm);
      if (n > 0)
      {
        const int take = std::min(n, len - done);
        const float* a = pcm[0];
        const float* b = vi.channels > 1 ? pcm[1] : pcm[0];
        for (int i = 0; i < take; ++i)
        {
          l[done + i] += a[i];
          r[done + i] += b[i];
        }
        vorbis_synthesis_read(&vd, take);
        done += take;
        continue;
      }
      ogg_packet op;
      if (!packet(&op)) break;
      if (vorbis_synthesis(&vb, &op) == 0) vorbis_synthesis_blockin(&vd, &vb);
    }
    played += len;
  }
};

// One stream decoded straight with libFLAC; its frames land in a small
// interleaved buffer that the sum reads.
struct BareFlac
{
  const std::vector<unsigned char>* bytes = nullptr;
  size_t pos = 0;
  int played = 0;
  FLAC__StreamDecoder* dec = nullptr;
  std::vector<float> pcm; // interleaved stereo
  size_t rd = 0;

  ~BareFlac()
  {
    if (dec) FLAC__stream_decoder_delete(dec);
  }
  static FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n, void* ud)
  {
    BareFlac* f = (BareFlac*)ud;
    const size_t left = f->bytes->size() - f->pos;
    if (!left)
    {
      *n = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    *n = std::min(*n, left);
    memcpy(buf, f->bytes->data() + f->pos, *n);
    f->pos += *n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder*, const FLAC__Frame* fr,
                                                const FLAC__int32* const ch[], void* ud)
  {
    BareFlac* f = (BareFlac*)ud;
    const unsigned n = fr->header.blocksize;
    const unsigned nch = fr->header.channels;
    if (f->rd > 0)
    {
      f->pcm.erase(f->pcm.begin(), f->pcm.begin() + (long)f->rd);
      f->rd = 0;
    }
    const size_t at = f->pcm.size();
    f->pcm.resize(at + 2 * (size_t)n);
    const float k = 1.0f / 32767.0f;
    for (unsigned i = 0; i < n; ++i)
    {
      f->pcm[at + 2 * i] = ch[0][i] * k;
      f->pcm[at + 2 * i + 1] = ch[nch > 1 ? 1 : 0][i] * k;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void errorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

  void open(const std::vector<unsigned char>* b)
  {
    bytes = b;
    pos = 0;
    played = 0;
    pcm.clear();
    pcm.reserve(16384);
    rd = 0;
    if (dec) FLAC__stream_decoder_delete(dec);
    dec = FLAC__stream_decoder_new();
    FLAC__stream_decoder_init_stream(dec, readCb, nullptr, nullptr, nullptr, nullptr, writeCb, nullptr, errorCb,
                                     this);
    FLAC__stream_decoder_process_until_end_of_metadata(dec);
  }
  void mix(float* l, float* r, int len)
  {
    while ((pcm.size() - rd) / 2 < (size_t)len)
    {
      if (FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
      if (!FLAC__stream_decoder_process_single(dec)) break;
    }
    const int have = (int)std::min<size_t>((pcm.size() - rd) / 2, (size_t)len);
    const float* p = pcm.data() + rd;
    for (int i = 0; i < have; ++i)
    {
      l[i] += p[2 * i];
      r[i] += p[2 * i + 1];
    }
    rd += 2 * (size_t)have;
    played += len;
  }
};

// The same streams decoded with the bare libraries and summed, each
// interval's opened off the clock as the engine's are.
template <class Bare>
struct BareRoom
{
  std::vector<Bare> dec;
  unsigned codec;
  int block;
  std::vector<float> l, r;
  int pos = 0;

  BareRoom(int nchan, unsigned codec, int block) : dec(nchan), codec(codec), block(block), l(block), r(block)
  {
    open();
  }
  void open()
  {
    for (size_t i = 0; i < dec.size(); ++i) dec[i].open(&stream(codec, (int)i % kDistinctStreams));
  }
  // Off the clock: the next interval's streams once this one is played.
  void feed()
  {
    if (pos < kIntervalFrames) return;
    open();
    pos -= kIntervalFrames;
  }
  void run()
  {
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    for (auto& d : dec) d.mix(l.data(), r.data(), block);
    pos += block;
  }
};

template <class Bare>
void runBaseline(benchmark::State& state, unsigned codec)
{
  const int block = (int)state.range(2);
  BareRoom<Bare> b((int)state.range(0), codec, block);
  BlockStats st;
  for (auto _ : state)
  {
    b.feed();
    const auto t0 = Clock::now();
    b.run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    st.add(s, b.l[block / 2]);
  }
  st.report(state, block);
  state.SetLabel(codec == NJ_CODEC_FLAC ? "FLAC bare" : "Vorbis bare");
}

void BM_BareDecodeSum(benchmark::State& state)
{
  const unsigned codec = codecArg(state.range(1));
  if (codec == NJ_CODEC_FLAC)
    runBaseline<BareFlac>(state, codec);
  else
    runBaseline<BareVorbis>(state, codec);
}

// Both sides in one loop, block for block (bench/paired_timing.h): the ratio
// of their mean block times, AudioProc / bare, is the figure to read on a
// shared machine.
template <class Bare>
void runPaired(benchmark::State& state, unsigned codec)
{
  const int nchan = (int)state.range(0);
  const int block = (int)state.range(2);
  EngineRoom e(nchan, codec, block);
  BareRoom<Bare> b(nchan, codec, block);
  for (int i = 0; i < 4; ++i) b.run();

  int64_t silent = 0, blocks = 0;
  bench::PairedTimes times; // first the bare side, second the engine
  for (auto _ : state)
  {
    if (blocks++ > 0 && (e.r.out[0][block / 2] == 0.0f || b.l[block / 2] == 0.0f)) ++silent;
    e.feed();
    b.feed();
    state.SetIterationTime(times.run([&] { b.run(); }, [&] { e.run(block); }));
  }
  // Plain means over every block: the blocks that decode a frame or packet
  // are few and heavy (one in 64 at 64 frames for FLAC), so trimming the
  // slowest blocks would drop the decoding and compare the light blocks
  // alone.
  const double te = bench::mean(times.second), tb = bench::mean(times.first);
  const double budget = (double)block / kRate;
  state.counters["ratio"] = tb > 0 ? te / tb : 0.0;
  state.counters["engine_rt"] = te / budget;
  state.counters["bare_rt"] = tb / budget;
  state.counters["silent"] = blocks > 1 ? (double)silent / (double)(blocks - 1) : 0.0;
  state.SetLabel(codec == NJ_CODEC_FLAC ? "FLAC paired" : "Vorbis paired");
}

void BM_PairedRatio(benchmark::State& state)
{
  const unsigned codec = codecArg(state.range(1));
  if (codec == NJ_CODEC_FLAC)
    runPaired<BareFlac>(state, codec);
  else
    runPaired<BareVorbis>(state, codec);
}

void pairedArgs(benchmark::internal::Benchmark* b)
{
  for (int block : {64, 512, 2048})
    for (int codec : {0, 1})
      for (int n : {16, 64}) b->Args({n, codec, block});
}

void engineArgs(benchmark::internal::Benchmark* b)
{
  for (int block : {64, 512, 2048})
  {
    b->Args({0, 0, block});
    for (int codec : {0, 1})
      for (int n : {1, 4, 16, 64}) b->Args({n, codec, block});
  }
}

void baselineArgs(benchmark::internal::Benchmark* b)
{
  for (int block : {64, 512, 2048})
    for (int codec : {0, 1})
      for (int n : {1, 4, 16, 64}) b->Args({n, codec, block});
}

} // namespace

BENCHMARK(BM_AudioProc)->ArgNames({"channels", "flac", "block"})->Apply(engineArgs)->UseManualTime()->MinTime(0.4);
BENCHMARK(BM_BareDecodeSum)
  ->ArgNames({"channels", "flac", "block"})
  ->Apply(baselineArgs)
  ->UseManualTime()
  ->MinTime(0.4);
BENCHMARK(BM_PairedRatio)
  ->ArgNames({"channels", "flac", "block"})
  ->Apply(pairedArgs)
  ->UseManualTime()
  ->MinTime(0.8);

namespace
{
// Prints the usual table, then mean_rt and worst_rt of every case as plain
// numbers, each engine case beside its baseline and their mean_rt ratio.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
    {
      // With --benchmark_repetitions the median of the repetitions stands.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
      if (r.run_name.function_name == "BM_PairedRatio")
      {
        auto ratio = r.counters.find("ratio");
        if (ratio == r.counters.end()) continue;
        Figures& f = m_rows[r.run_name.args].paired;
        if (f.median && !median) continue;
        f = {true, median, ratio->second.value, 0.0};
        if (std::find(m_order.begin(), m_order.end(), r.run_name.args) == m_order.end())
          m_order.push_back(r.run_name.args);
        continue;
      }
      auto mean = r.counters.find("mean_rt"), worst = r.counters.find("worst_rt");
      if (mean == r.counters.end() || worst == r.counters.end()) continue;
      Row& row = m_rows[r.run_name.args];
      Figures& f = r.run_name.function_name == "BM_AudioProc" ? row.engine : row.bare;
      if (f.median && !median) continue;
      f = {true, median, mean->second.value, worst->second.value};
      if (std::find(m_order.begin(), m_order.end(), r.run_name.args) == m_order.end())
        m_order.push_back(r.run_name.args);
    }
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    // Block, codec, channels: the registration order, also when interleaved.
    auto key = [](const std::string& args) {
      int ch = 0, flac = 0, block = 0;
      std::sscanf(args.c_str(), "channels:%d/flac:%d/block:%d", &ch, &flac, &block);
      return std::make_tuple(block, flac, ch);
    };
    std::stable_sort(m_order.begin(), m_order.end(),
                     [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    std::printf("\nblock time / real-time budget (engine = AudioProc, bare = decode-and-sum baseline):\n");
    std::printf("  %-30s %12s %12s %12s %12s %12s %12s\n", "case", "engine mean", "engine worst", "bare mean",
                "bare worst", "engine/bare", "paired");
    auto cell = [](const Figures& f, double v) {
      char b[32];
      if (f.have)
        std::snprintf(b, sizeof b, "%12.6f", v);
      else
        std::snprintf(b, sizeof b, "%12s", "-");
      return std::string(b);
    };
    for (const std::string& args : m_order)
    {
      const Row& row = m_rows[args];
      char ratio[32];
      if (row.engine.have && row.bare.have && row.bare.mean > 0)
        std::snprintf(ratio, sizeof ratio, "%12.3f", row.engine.mean / row.bare.mean);
      else
        std::snprintf(ratio, sizeof ratio, "%12s", "-");
      std::printf("  %-30s %s %s %s %s %s %s\n", args.c_str(), cell(row.engine, row.engine.mean).c_str(),
                  cell(row.engine, row.engine.worst).c_str(), cell(row.bare, row.bare.mean).c_str(),
                  cell(row.bare, row.bare.worst).c_str(), ratio, cell(row.paired, row.paired.mean).c_str());
    }
  }

private:
  struct Figures
  {
    bool have = false;
    bool median = false;
    double mean = 0.0, worst = 0.0;
  };
  struct Row
  {
    Figures engine, bare, paired; // paired.mean holds the paired ratio
  };
  std::map<std::string, Row> m_rows;
  std::vector<std::string> m_order;
};
} // namespace

int main(int argc, char** argv)
{
  SummaryReporter reporter;
  return bench::runBenchmarks(argc, argv, &reporter);
}
