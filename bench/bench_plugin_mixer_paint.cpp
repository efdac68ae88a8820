// One meter frame of the mixer: every strip's level meter repainted, as the
// mixer's 33 ms meter timer does, and drawn the way a window peer draws a
// repaint (software renderer, clip = the meters' rectangles, the whole tree
// walked from the top). Beside it, in the same run, a bare baseline: the same
// tree with each meter replaced by an opaque component that fills its bounds
// once. Counters: the ratio of the two, and how often a strip's own paint ran
// (a meter repaint must never paint its strip).
//
// Arguments: strip count (16, 32), scale in per cent (100, 200).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/channel_strip.h"
#include "ui/look_and_feel.h"
#include "bench_main.h"

namespace
{
using Clock = std::chrono::steady_clock;

struct CountingStrip : ChannelStrip
{
  void paint(juce::Graphics& g) override
  {
    ++paints;
    ChannelStrip::paint(g);
  }
  int paints = 0;
};

// The baseline's meter: opaque, one fill.
struct FillOnce : juce::Component
{
  FillOnce() { setOpaque(true); }
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff080b12)); }
};

struct Row
{
  Row(int count, bool bare)
  {
    container.setLookAndFeel(&lookAndFeel);
    container.setSize(count * 108, 400);
    for (int i = 0; i < count; ++i)
    {
      auto s = std::make_unique<CountingStrip>();
      s->configure(ChannelStrip::Remote, "musician " + juce::String(i), "Vorbis", 1);
      s->setBounds(i * 108, 0, 100, 400);
      // Levels spread over the range, as a busy room shows them.
      s->meter.levelLeft = float((i * 37) % 100) / 100.0f;
      s->meter.levelRight = float((i * 53) % 100) / 100.0f;
      if (bare)
      {
        auto fill = std::make_unique<FillOnce>();
        fill->setBounds(s->meter.getBounds());
        s->meter.setVisible(false);
        s->addAndMakeVisible(*fill);
        fills.push_back(std::move(fill));
      }
      dirty.add(s->meter.getBounds() + s->getPosition());
      container.addAndMakeVisible(*s);
      strips.push_back(std::move(s));
    }
  }
  ~Row()
  {
    fills.clear();
    strips.clear();
    container.setLookAndFeel(nullptr);
  }

  // The meter timer's step: the ballistics and a repaint of each meter.
  void meterTick()
  {
    for (auto& s : strips)
    {
      auto& m = s->meter;
      m.levelLeft = m.levelLeft * 0.92f;
      m.levelRight = 0.8f * 0.9f + 0.19999999f * m.levelRight;
      m.repaint();
    }
  }

  // What the peer does with the dirty region.
  void drawFrame(juce::Image& image, float scale)
  {
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    g.reduceClipRegion(dirty);
    container.paintEntireComponent(g, true);
  }

  int stripPaints() const
  {
    int n = 0;
    for (auto& s : strips)
      n += s->paints;
    return n;
  }

  LarkspanLookAndFeel lookAndFeel;
  juce::Component container;
  std::vector<std::unique_ptr<CountingStrip>> strips;
  std::vector<std::unique_ptr<FillOnce>> fills;
  juce::RectangleList<int> dirty;
};

void BM_MeterFrame(benchmark::State& state)
{
  const int count = int(state.range(0));
  const float scale = float(state.range(1)) / 100.0f;
  Row meters(count, false), bare(count, true);
  juce::Image image(juce::Image::ARGB, juce::roundToInt(float(meters.container.getWidth()) * scale),
                    juce::roundToInt(400.0f * scale), true, juce::SoftwareImageType());

  double meterSeconds = 0.0, bareSeconds = 0.0;
  for (auto _ : state)
  {
    const auto t0 = Clock::now();
    meters.meterTick();
    meters.drawFrame(image, scale);
    const auto t1 = Clock::now();
    bare.meterTick();
    bare.drawFrame(image, scale);
    const auto t2 = Clock::now();
    meterSeconds += std::chrono::duration<double>(t1 - t0).count();
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(image.getPixelAt(5, 395));
  }
  const double frames = double(state.iterations());
  state.counters["meter_frame_us"] = meterSeconds / frames * 1e6;
  state.counters["bare_frame_us"] = bareSeconds / frames * 1e6;
  state.counters["ratio"] = bareSeconds > 0.0 ? meterSeconds / bareSeconds : 0.0;
  state.counters["strip_paints"] = meters.stripPaints();
}
BENCHMARK(BM_MeterFrame)->Args({16, 100})->Args({32, 100})->Args({16, 200})->Args({32, 200})
  ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
  const juce::ScopedJuceInitialiser_GUI gui;
  return bench::runBenchmarks(argc, argv);
}
