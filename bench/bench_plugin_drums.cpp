// Block cost of the drum machine with every voice sounding and of the loop
// station with three tracks playing, per 512-frame block at 48 kHz.

#include <benchmark/benchmark.h>

#include <vector>

#include "plugin/drum_machine.h"
#include "plugin/loop_station.h"

namespace
{

void BM_DrumMachineBlock(benchmark::State& state)
{
  sorvane::DrumMachine dm;
  dm.prepare(48000.0);
  dm.style = 9; // double bass at the top tempo keeps all 24 voices busy
  dm.playing = true;
  sorvane::BlockTiming t;
  t.tempoBpm = 300.0f;
  t.beatPosition = 0.0;
  std::vector<float> l(512), r(512);
  for (int i = 0; i < 200; ++i)
    dm.process(l.data(), r.data(), 512, t);
  int active = 0;
  for (const auto& v : dm.voices)
    active += v.active ? 1 : 0;
  for (auto _ : state)
  {
    dm.process(l.data(), r.data(), 512, t);
    benchmark::DoNotOptimize(l.data());
  }
  state.counters["voices"] = active;
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_DrumMachineBlock);

void BM_LoopStationBlock(benchmark::State& state)
{
  sorvane::LoopStation s;
  s.prepare(48000.0);
  std::vector<float> l(512), r(512), dl(512, 0.1f), dr(512, 0.1f);
  sorvane::BlockTiming t;
  t.intervalSamples = 48000 * 2;
  for (auto& req : s.toggleRequest)
    req = true;
  // Record one 2 s interval on all three tracks.
  for (long frame = 0; frame < 48000L * 4 + 1024; frame += 512)
  {
    const long toBoundary = (t.intervalSamples - frame % t.intervalSamples) % t.intervalSamples;
    t.boundaryFrame = toBoundary < 512 ? (int)toBoundary : -1;
    s.process(l.data(), r.data(), dl.data(), dr.data(), 512, t);
  }
  t.boundaryFrame = -1;
  for (auto _ : state)
  {
    s.process(l.data(), r.data(), dl.data(), dr.data(), 512, t);
    benchmark::DoNotOptimize(l.data());
  }
  state.counters["playing"] = (s.slotState[0] == 3) + (s.slotState[1] == 3) + (s.slotState[2] == 3);
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_LoopStationBlock);

} // namespace

BENCHMARK_MAIN();
