// Cost of the processor's whole audio path (processBlock) against the
// engine's audio callback alone (NJClient::AudioProc) on the same remote
// streams: 16 stereo Vorbis channels at 48 kHz, host blocks of 64, 512 and
// 2048 frames. The difference is what the processor adds around the engine:
// parameters, input and dry copies, block timing, the fold of the output
// pairs, output buses and peaks. BM_MidiMappedRatio gives the MIDI mapper's
// share in the same way: 512-frame blocks with and without 85 mappings and
// 32 mapped controllers a block.
//
// Each iteration is one block, timed on its own (manual time); feeding the
// next interval's streams between blocks is not timed, for either side.
// On a shared machine run it pinned (taskset -c 3 ...) with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true;
// the summary then takes the median of each case. BM_PairedRatio runs both
// sides block for block in one loop and is the steadier figure there.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "bench/paired_timing.h"
#include "engine/audio_test_util.h"
#include "plugin/processor.h"
#include "bench_main.h"

namespace
{

constexpr int kRate = 48000;
constexpr int kBpm = 120;
constexpr int kBpi = 4; // 2-second intervals
constexpr int kIntervalFrames = kRate * kBpi * 60 / kBpm;
constexpr int kChannels = 16;

using Clock = std::chrono::steady_clock;

const std::vector<unsigned char>& stream(int which)
{
  static std::map<int, std::vector<unsigned char>> cache;
  auto it = cache.find(which);
  if (it == cache.end())
  {
    const std::vector<float> sig = audiotest::musicSignal(kIntervalFrames + 2048, 2, kRate, (unsigned)which + 1);
    it = cache.emplace(which, audiotest::encodeStream(NJ_CODEC_VORBIS, sig, 2, kRate, 128)).first;
  }
  return it->second;
}

// Puts an engine into a room with kChannels remote musicians, one stereo
// Vorbis channel each, through its hand-off rings; drain(0) runs a callback
// of 0 frames that empties a full ring without moving the clock.
template <class Drain>
void enterRoom(NJClient& c, Drain drain)
{
  c.SetMaxAudioBlockSize(2048);
  c.m_metro_output = 32;
  c.updateBPMinfo(kBpm, kBpi);
  c.m_room_config_received = 1;
  auto push = [&](larkspan::PeerUpdate&& u) {
    while (!c.m_remoteuser_update_q.try_push(larkspan::PeerUpdate(u))) drain();
  };
  for (int s = 0; s < kChannels; ++s)
  {
    push(larkspan::PeerAddedUpdate{s, s});
    push(larkspan::PeerChannelMaskUpdate{s, 1u, 1u, 0, 0});
    push(larkspan::PeerChannelInfoUpdate{s, 0, 0, 1.0f, 0.0f, 0});
  }
}

// Queues the next interval's streams whenever the engine has begun the
// interval before them, as the download side does.
struct Feeder
{
  NJClient& c;
  int fedThrough = 0;
  template <class Drain>
  void feed(Drain drain)
  {
    while (fedThrough < c.m_interval_count + 2)
    {
      c.drainDeferredDelete();
      for (int s = 0; s < kChannels; ++s)
      {
        DecodeState* ds = audiotest::makeDecodeState(c, stream(s), NJ_CODEC_VORBIS);
        while (!c.m_remoteuser_update_q.try_push(larkspan::PeerNextDsUpdate{s, 0, 0, ds})) drain();
      }
      ++fedThrough;
    }
  }
};

struct Stats
{
  double sum = 0.0;
  int64_t n = 0, silent = 0;
  void add(double s, float probe)
  {
    sum += s;
    ++n;
    if (probe == 0.0f) ++silent;
  }
  void report(benchmark::State& state, int block) const
  {
    state.counters["mean_rt"] = n ? sum / n / ((double)block / kRate) : 0.0;
    state.counters["silent"] = n ? (double)silent / n : 0.0; // every channel really played
  }
};

void BM_AudioProc(benchmark::State& state)
{
  const int block = (int)state.range(0);
  audiotest::Room r;
  enterRoom(*r.c, [&] { r.run(0); });
  Feeder f{*r.c};
  f.feed([&] { r.run(0); });
  for (int i = 0; i < 4; ++i) r.run(block, kRate); // page in the engine's memory before timing

  Stats st;
  for (auto _ : state)
  {
    f.feed([&] { r.run(0); });
    const auto t0 = Clock::now();
    r.run(block, kRate);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    st.add(s, r.out[0][block / 2]);
  }
  st.report(state, block);
}

// A processor published as logged in to a room of kChannels musicians,
// without a session thread (it would publish the real status); the
// benchmark plays the session side itself.
struct ConnectedPlugin
{
  std::unique_ptr<LarkspanJuceProcessor> p = std::make_unique<LarkspanJuceProcessor>();
  juce::AudioBuffer<float> buffer;
  juce::MidiBuffer midi;
  std::unique_ptr<Feeder> feeder;

  explicit ConnectedPlugin(int block) : buffer(2, block)
  {
    p->prepareToPlay(kRate, block);
    p->releaseResources();
    NJClient& c = *p->njClient;
    c.m_cached_status.store(0, std::memory_order_release);
    enterRoom(c, [this] { drain(); });
    feeder = std::make_unique<Feeder>(Feeder{c});
    feed();
  }
  ~ConnectedPlugin() { p->njClient->m_cached_status.store(-3, std::memory_order_release); }
  void drain()
  {
    juce::AudioBuffer<float> none(2, 0);
    juce::MidiBuffer nothing;
    p->processBlock(none, nothing);
  }
  void feed() { feeder->feed([this] { drain(); }); }
  void process()
  {
    buffer.clear(); // the engine room's input is silent too
    p->processBlock(buffer, midi);
  }
};

void BM_ProcessBlock(benchmark::State& state)
{
  const int block = (int)state.range(0);
  ConnectedPlugin plugin(block);
  for (int i = 0; i < 4; ++i) plugin.process();

  Stats st;
  for (auto _ : state)
  {
    plugin.feed();
    plugin.buffer.clear();
    const auto t0 = Clock::now();
    plugin.p->processBlock(plugin.buffer, plugin.midi);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    st.add(s, plugin.buffer.getSample(0, block / 2));
  }
  st.report(state, block);
}

using bench::PairedTimes;

void BM_PairedRatio(benchmark::State& state)
{
  const int block = (int)state.range(0);
  audiotest::Room r;
  enterRoom(*r.c, [&] { r.run(0); });
  Feeder fe{*r.c};
  fe.feed([&] { r.run(0); });

  ConnectedPlugin plugin(block);
  for (int i = 0; i < 4; ++i)
  {
    r.run(block, kRate);
    plugin.process();
  }

  PairedTimes times;
  for (auto _ : state)
  {
    fe.feed([&] { r.run(0); });
    plugin.feed();
    plugin.buffer.clear();
    state.SetIterationTime(times.run([&] { r.run(block, kRate); },
                                     [&] { plugin.p->processBlock(plugin.buffer, plugin.midi); }));
  }
  times.report(state, block, kRate, "engine_rt", "plugin_rt");
}

// The MIDI mapper's share: two connected processors in one loop, block for
// block in alternating order, one with all 85 parameters mapped and 32
// mapped controllers in each host block (feedback included), the other with
// neither. "ratio" is the mapped one's trimmed mean block time over the
// plain one's.
void BM_MidiMappedRatio(benchmark::State& state)
{
  const int block = (int)state.range(0);
  ConnectedPlugin plain(block), mapped(block);
  std::vector<MidiMapper::MappingInfo> all;
  std::vector<uint8_t> continuous; // controllers of volumes and pans: no toggling
  for (auto* param : mapped.p->getParameters())
    if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(param))
    {
      if (dynamic_cast<juce::AudioParameterBool*>(ranged) == nullptr) continuous.push_back((uint8_t)all.size());
      all.push_back({ranged->paramID, (int)all.size(), 1, MidiMsgType::CC});
    }
  mapped.p->midiMapper->stopTimer();
  mapped.p->midiMapper->restoreMappings(all);
  plain.p->midiMapper->stopTimer();
  mapped.midi.ensureSize(8192);
  for (int i = 0; i < 4; ++i)
  {
    plain.process();
    mapped.process();
  }

  PairedTimes times;
  int64_t k = 0;
  for (auto _ : state)
  {
    plain.feed();
    mapped.feed();
    plain.buffer.clear();
    mapped.buffer.clear();
    mapped.midi.clear();
    for (int i = 0; i < 32; ++i)
    {
      const uint8_t e[3] = {0xb0, continuous[(size_t)i % continuous.size()], (uint8_t)((k + i) % 128)};
      mapped.midi.addEvent(e, 3, i * block / 32);
    }
    ++k;
    state.SetIterationTime(times.run([&] { plain.p->processBlock(plain.buffer, plain.midi); },
                                     [&] { mapped.p->processBlock(mapped.buffer, mapped.midi); }));
  }
  times.report(state, block, kRate, "plain_rt", "mapped_rt");
}

void blockArgs(benchmark::internal::Benchmark* b)
{
  for (int block : {64, 512, 2048}) b->Args({block});
}

} // namespace

BENCHMARK(BM_AudioProc)->ArgNames({"block"})->Apply(blockArgs)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_ProcessBlock)->ArgNames({"block"})->Apply(blockArgs)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_PairedRatio)->ArgNames({"block"})->Apply(blockArgs)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_MidiMappedRatio)->ArgNames({"block"})->Arg(512)->UseManualTime()->MinTime(0.5);

namespace
{
// The usual table, then per block size the mean block time of both sides
// (as a fraction of the real-time budget) and processBlock / AudioProc.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
    {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
      int block = 0;
      std::sscanf(r.run_name.args.c_str(), "block:%d", &block);
      auto ratio = r.counters.find("ratio");
      if (r.run_name.function_name == "BM_MidiMappedRatio" && ratio != r.counters.end())
      {
        if (m_midiRatio.median && !median) continue;
        m_midiRatio = {true, median, ratio->second.value};
        continue;
      }
      if (r.run_name.function_name == "BM_PairedRatio" && ratio != r.counters.end())
      {
        Figures& f = m_rows[block].paired;
        if (f.median && !median) continue;
        f = {true, median, ratio->second.value};
        continue;
      }
      auto mean = r.counters.find("mean_rt");
      if (mean == r.counters.end()) continue;
      Figures& f = r.run_name.function_name == "BM_ProcessBlock" ? m_rows[block].plugin : m_rows[block].engine;
      if (f.median && !median) continue;
      f = {true, median, mean->second.value};
    }
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    std::printf("\nmean block time / real-time budget, 16 remote Vorbis channels:\n");
    std::printf("  %-8s %14s %14s %16s %16s\n", "block", "AudioProc", "processBlock", "separate ratio",
                "paired ratio");
    for (const auto& [block, row] : m_rows)
    {
      char sep[32] = "-", pair[32] = "-";
      if (row.engine.have && row.plugin.have && row.engine.mean > 0)
        std::snprintf(sep, sizeof sep, "%.3f", row.plugin.mean / row.engine.mean);
      if (row.paired.have) std::snprintf(pair, sizeof pair, "%.3f", row.paired.mean);
      std::printf("  %-8d %14.6f %14.6f %16s %16s\n", block, row.engine.mean, row.plugin.mean, sep, pair);
    }
    if (m_midiRatio.have)
      std::printf("\n512-frame block with 85 mappings and 32 mapped controllers / without: %.3f\n", m_midiRatio.mean);
  }

private:
  struct Figures
  {
    bool have = false;
    bool median = false;
    double mean = 0.0;
  };
  struct Row
  {
    Figures engine, plugin, paired; // paired.mean holds the paired ratio
  };
  std::map<int, Row> m_rows;
  Figures m_midiRatio; // mean holds the mapped / plain ratio
};
} // namespace

int main(int argc, char** argv)
{
  const juce::ScopedJuceInitialiser_GUI gui;
  SummaryReporter reporter;
  return bench::runBenchmarks(argc, argv, &reporter);
}
