// Cost of one paint of the world map panel (software renderer) in the
// editor's 852 x 148 band at 100 % and 200 %, with 0, 16, 64, 128 and 1024
// located markers spread over the world, beside a baseline from the same
// run: the panel's background fill plus its outlines as paths built once
// (what any map must draw). Past 128 markers only dots are added, so 1024
// should cost at most twice 128, and an empty panel at most 1.5 times the
// baseline. The summary prints both ratios per scale.
//
// On a shared machine run it pinned (taskset -c 3 ...) with
// --benchmark_repetitions=5; the summary takes the mean of each case.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/world_map_panel.h"
#include "ui/look_and_feel.h"
#include "bench_main.h"

namespace
{
constexpr int kW = 852, kH = 148;

using sorvane::MapMarker;
using sorvane::WorldMapPanel;

std::vector<MapMarker> crowd(int n)
{
  std::vector<MapMarker> list;
  if (n == 0) return list;
  list.push_back({juce::String::fromUTF8("(me) 我"), "CN", juce::String::fromUTF8("上海"), 31.2, 121.5, true});
  std::mt19937 random(5);
  std::uniform_real_distribution<double> lat(-45, 65), lon(-160, 170);
  const char* codes[] = {"US", "DE", "JP", "BR", "AU", "FR", "GB", "IN", "ZA", "XX"};
  for (int i = 1; i < n; ++i)
    list.push_back({"player" + juce::String(i), codes[i % 10], "Somewhere", lat(random), lon(random), false});
  return list;
}

struct Canvas
{
  juce::Image image;
  explicit Canvas(float scale)
    : image(juce::Image::ARGB, juce::roundToInt(kW * scale), juce::roundToInt(kH * scale), true,
            juce::SoftwareImageType())
  {
  }
};

void BM_Baseline(benchmark::State& state)
{
  const float scale = (float)state.range(0) / 100.0f;
  Canvas canvas(scale);
  const float mapTop = 28, mapW = kW - 12, mapH = kH - 32;
  const auto box = WorldMapPanel::computeGeoBox({}, mapW, mapH);
  const double lonSpan = box.maxLon - box.minLon, latSpan = box.maxLat - box.minLat;
  std::vector<juce::Path> paths;
  for (const auto& o : WorldMapPanel::outlines())
  {
    juce::Path p;
    for (int i = 0; i < o.count; ++i)
    {
      const float x = 6 + mapW * (float)((o.points[i][0] - box.minLon) / lonSpan);
      const float y = mapTop + mapH * (float)(1 - (o.points[i][1] - box.minLat) / latSpan);
      i == 0 ? p.startNewSubPath(x, y) : p.lineTo(x, y);
    }
    p.closeSubPath();
    paths.push_back(std::move(p));
  }
  const juce::PathStrokeType stroke(1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
  for (auto _ : state)
  {
    juce::Graphics g(canvas.image);
    g.addTransform(juce::AffineTransform::scale(scale));
    g.fillAll(juce::Colour(0xff11151f));
    for (const auto& p : paths)
    {
      g.setColour(juce::Colour(0xff1a2233));
      g.fillPath(p);
      g.setColour(juce::Colour(0xff2e3c57));
      g.strokePath(p, stroke);
    }
    benchmark::DoNotOptimize(canvas.image.getPixelData());
  }
}

void BM_Panel(benchmark::State& state)
{
  const float scale = (float)state.range(0) / 100.0f;
  Canvas canvas(scale);
  LarkspanLookAndFeel lookAndFeel;
  WorldMapPanel panel;
  panel.setLookAndFeel(&lookAndFeel);
  panel.setSize(kW, kH);
  panel.markers = crowd((int)state.range(1));
  {
    // Glyph caches warm, as in a window that has painted before.
    juce::Graphics g(canvas.image);
    panel.paint(g);
  }
  for (auto _ : state)
  {
    juce::Graphics g(canvas.image);
    g.addTransform(juce::AffineTransform::scale(scale));
    panel.paint(g);
    benchmark::DoNotOptimize(canvas.image.getPixelData());
  }
  panel.setLookAndFeel(nullptr);
}

BENCHMARK(BM_Baseline)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Panel)
  ->ArgsProduct({{100, 200}, {0, 16, 64, 128, 1024}})
  ->Unit(benchmark::kMillisecond);

// The console output plus the two ratios per scale.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
    {
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean")) continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      const double ms = r.GetAdjustedRealTime();
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      times[name] = ms;
    }
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    for (const char* scale : {"100", "200"})
    {
      const std::string s = scale;
      const double base = times["BM_Baseline/" + s], empty = times["BM_Panel/" + s + "/0"];
      const double m128 = times["BM_Panel/" + s + "/128"], m1024 = times["BM_Panel/" + s + "/1024"];
      if (base > 0 && m128 > 0)
        std::printf("%s %%: empty / baseline %.2f (limit 1.5), 1024 / 128 markers %.2f (limit 2)\n", scale,
                    empty / base, m1024 / m128);
    }
  }

private:
  std::map<std::string, double> times;
};
} // namespace

int main(int argc, char** argv)
{
  const juce::ScopedJuceInitialiser_GUI gui;
  SummaryReporter reporter;
  return bench::runBenchmarks(argc, argv, &reporter);
}
