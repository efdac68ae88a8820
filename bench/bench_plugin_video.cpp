// Costs of the video companion where they matter:
//   BM_RosterMessage  building the page's "roster" message for 1024 names
//                     (message thread);
//   BM_DelayReport    the session thread's measured-delay report (made while
//                     it holds the client mutex), idle (flood 0) and while
//                     rosters of 1024 names go out as fast as the message
//                     thread builds them, to a page that reads and to one
//                     that never reads (flood 1). Counters: the median,
//                     99th percentile and slowest report (on a loaded
//                     machine the slowest is the scheduler's), and
//                     rss_growth_kb, resident memory gained over the run.
// JUCE's message loop runs on the main thread (the companion rebuilds the
// roster there); the benchmarks run on a second thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "control/video_companion.h"
#include "control/video_messages.h"
#include "plugin/processor.h"
#include "support/ws_client.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{

using Clock = std::chrono::steady_clock;

std::vector<std::string> bigRoster(int marker)
{
  std::vector<std::string> names;
  for (int i = 0; i < 1024; i++)
    names.push_back(std::string(100, 'k') + "\xE5\xBC\xA0" + std::to_string(marker) + "@10.0." + std::to_string(i) +
                    ".x");
  return names;
}

long residentKb()
{
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Built on the message thread before the benchmarks start.
struct Companion
{
  std::unique_ptr<LarkspanJuceProcessor> processor;
  std::unique_ptr<larkspan::VideoCompanion> video;
  sorvane_test::WsClient reader, stuck;

  Companion()
  {
    processor = std::make_unique<LarkspanJuceProcessor>();
    larkspan::VideoCompanion::Options o;
    o.pageHost = "video.test";
    o.port = 0;
    o.launchBrowser = [](const juce::String&) {};
    o.server.pingIntervalMs = 0;
    video = std::make_unique<larkspan::VideoCompanion>(*processor, o);
    video->activate("127.0.0.1:2049", "kit", "");
    const int port = video->state().wsPort;
    if (reader.open(port, "https://video.test")) reader.startReading(true, false);
    stuck.open(port, "https://video.test", 4096); // never reads
  }
};
Companion* companion = nullptr;

void BM_RosterMessage(benchmark::State& state)
{
  const auto names = bigRoster(1);
  size_t bytes = 0;
  for (auto _ : state)
  {
    std::vector<larkspan::video::RosterEntry> entries;
    const std::string json = larkspan::video::rosterMessage(names, &entries);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_RosterMessage)->Unit(benchmark::kMicrosecond);

void BM_DelayReport(benchmark::State& state)
{
  larkspan::VideoCompanion& video = *companion->video;
  std::atomic<bool> stop{false};
  std::thread flood;
  std::vector<double> times(1 << 20, 0.0); // touched before the memory is read
  size_t count = 0;
  const long rss0 = residentKb();
  if (state.range(0) == 1)
    flood = std::thread([&] {
      for (int k = 0; !stop; k++)
      {
        video.onRosterChanged(bigRoster(k)); // the latest waits for the message thread
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  for (auto _ : state)
  {
    const auto t0 = Clock::now();
    video.setMeasuredBufferDelay(450);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (count < times.size()) times[count++] = s;
    state.SetIterationTime(s);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  stop = true;
  if (flood.joinable()) flood.join();
  const long rssGrowth = residentKb() - rss0;
  times.resize(count);
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times.empty() ? 0.0 : times[(size_t)(q * (double)(times.size() - 1))] * 1e6; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
  state.counters["rss_growth_kb"] = (double)rssGrowth;
}
BENCHMARK(BM_DelayReport)->ArgNames({"flood"})->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0)->Unit(
  benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
  juce::ScopedJuceInitialiser_GUI juce;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  companion = new Companion();
  std::atomic<bool> done{false};
  std::thread runner([&] {
    benchmark::RunSpecifiedBenchmarks();
    done = true;
  });
  while (!done)
    if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  runner.join();
  delete companion;
  benchmark::Shutdown();
  return 0;
}
