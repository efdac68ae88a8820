// Cost of BeatBar::paint into an image at 100 and 200 % for four states:
// offline at BPI 16; logged in and waiting with loops and drums playing;
// BPI 192 (the largest a vote can set); BPI 10000 (the largest the engine
// takes). Each iteration also paints the offline BPI-16 state and does a
// bare fillAll of the same image, interleaved, so the ratios come from the
// same moments of a loaded machine:
//   x_fill   paint / bare fill     (BPI 16 should stay within 12)
//   x_bpi16  paint / BPI-16 paint  (every state should stay within 5)
// Time per iteration is the state's own paint (manual time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/beat_bar.h"
#include "plugin/processor.h"
#include "ui/look_and_feel.h"
#include "bench_main.h"

namespace
{
using Clock = std::chrono::steady_clock;

enum Case
{
  OfflineBpi16 = 0,
  WaitingLoopsDrums = 1,
  Bpi192 = 2,
  Bpi10000 = 3
};

struct Scene
{
  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  LarkspanLookAndFeel lookAndFeel;
  std::unique_ptr<BeatBar> bar = std::make_unique<BeatBar>();

  explicit Scene(Case c)
  {
    bar->setLookAndFeel(&lookAndFeel);
    bar->setSize(1120, 142);
    bar->processor = processor.get();
    bar->bpi = 16;
    bar->beat = 4;
    switch (c)
    {
    case OfflineBpi16: break;
    case WaitingLoopsDrums:
    {
      bar->connected = true;
      bar->intervalCount = 1;
      bar->userCount = 3;
      bar->beat = 12;
      auto& loops = processor->loopStation;
      for (int k = 0; k < 3; ++k)
      {
        loops.slotState[k].store(k + 1);
        loops.slotProgress[k].store(0.3f * (float)(k + 1));
      }
      processor->drumMachine.playing.store(true);
      break;
    }
    case Bpi192:
      bar->bpi = 192;
      bar->beat = 100;
      break;
    case Bpi10000:
      bar->connected = true;
      bar->intervalCount = 1;
      bar->bpi = 10000;
      bar->beat = 6400;
      break;
    }
  }
  ~Scene()
  {
    bar->setLookAndFeel(nullptr);
    bar.reset();
  }
};

double paintNs(BeatBar& bar, juce::Image& image, float scale)
{
  const auto t0 = Clock::now();
  {
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    bar.paint(g);
  }
  return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

double fillNs(juce::Image& image)
{
  const auto t0 = Clock::now();
  {
    juce::Graphics g(image);
    g.fillAll(juce::Colour(0xff11151f));
  }
  return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

void BM_BeatBarPaint(benchmark::State& state)
{
  const Case c = (Case)state.range(0);
  const float scale = state.range(1) == 200 ? 2.0f : 1.0f;
  Scene scene(c), reference(OfflineBpi16);
  juce::Image image(juce::Image::ARGB, juce::roundToInt(1120 * scale), juce::roundToInt(142 * scale), true);
  // Warm the font caches and the image once.
  paintNs(*scene.bar, image, scale);
  paintNs(*reference.bar, image, scale);

  double own = 0.0, fill = 0.0, ref = 0.0;
  for (auto _ : state)
  {
    const double t = paintNs(*scene.bar, image, scale);
    state.SetIterationTime(t * 1e-9);
    own += t;
    ref += paintNs(*reference.bar, image, scale);
    fill += fillNs(image);
  }
  state.counters["x_fill"] = fill > 0.0 ? own / fill : 0.0;
  state.counters["x_bpi16"] = ref > 0.0 ? own / ref : 0.0;
}
BENCHMARK(BM_BeatBarPaint)
  ->ArgNames({"case", "scale"})
  ->ArgsProduct({{OfflineBpi16, WaitingLoopsDrums, Bpi192, Bpi10000}, {100, 200}})
  ->UseManualTime()
  ->Unit(benchmark::kMicrosecond);

void BM_BareFill(benchmark::State& state)
{
  const float scale = state.range(0) == 200 ? 2.0f : 1.0f;
  juce::Image image(juce::Image::ARGB, juce::roundToInt(1120 * scale), juce::roundToInt(142 * scale), true);
  for (auto _ : state) state.SetIterationTime(fillNs(image) * 1e-9);
}
BENCHMARK(BM_BareFill)->ArgName("scale")->Arg(100)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
  const juce::ScopedJuceInitialiser_GUI gui;
  return bench::runBenchmarks(argc, argv);
}
