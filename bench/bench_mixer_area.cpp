// The mixer area with a crowded room: 64 musicians of 32 channels each.
//   BM_FirstRefresh  the first refreshFromUsers of that roster (bound: 100 ms)
//   BM_JoinAtEnd     one more musician at the end (bound: 10 ms)
//   BM_LeaveAtFront  the first musician leaves, every slot shifts (bound: 10 ms)
//   BM_MeterTick     the 33 ms timer with moving peaks, four musicians
//                    expanded (bound: 1 ms)
//   BM_FullPaint     a whole paint of the area beside one of a room of 8
//                    one-channel musicians in the same run (bound: ratio 1.5)
// Run under xvfb-run -a. Times of the first four are the measured calls
// alone (manual time); the roster copies and resets around them are not.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/channel_strip_area.h"
#include "plugin/processor.h"
#include "ui/look_and_feel.h"
#include "bench_main.h"

namespace
{
using Clock = std::chrono::steady_clock;

NJClient::RemoteUserInfo musician(const std::string& name, int channels)
{
  NJClient::RemoteUserInfo u;
  std::strncpy(u.name, name.c_str(), sizeof(u.name) - 1);
  u.nameLen = (int)std::strlen(u.name);
  for (int c = 0; c < channels; ++c)
  {
    NJClient::RemoteChannelInfo ch;
    const std::string n = "channel " + std::to_string(c);
    std::strncpy(ch.name, n.c_str(), sizeof(ch.name) - 1);
    ch.nameLen = (int)std::strlen(ch.name);
    ch.channelIndex = c;
    ch.subscribed = true;
    ch.codec = 0x7647474Fu;
    ch.peakL = ch.peakR = 0.1f * float(c % 10);
    u.channels.push_back(ch);
  }
  return u;
}

std::vector<NJClient::RemoteUserInfo> room(int musicians, int channels, int first = 0)
{
  std::vector<NJClient::RemoteUserInfo> r;
  for (int i = first; i < first + musicians; ++i)
    r.push_back(musician("musician" + std::to_string(i) + "@10.0." + std::to_string(i % 250) + ".x", channels));
  return r;
}

// A processor with one connected area of the window's size; the roster
// cache holds what the area was last given.
struct Bench
{
  LarkspanJuceProcessor processor;
  LarkspanLookAndFeel lookAndFeel;
  std::unique_ptr<ChannelStripArea> area = std::make_unique<ChannelStripArea>(processor);

  Bench()
  {
    area->stopTimer();
    area->setLookAndFeel(&lookAndFeel);
    area->setSize(852, 454);
    area->setConnectedState();
  }
  ~Bench()
  {
    area->setLookAndFeel(nullptr);
    area.reset();
  }
  void publish(const std::vector<NJClient::RemoteUserInfo>& users)
  {
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    processor.cachedUsers = users;
    processor.rosterGeneration.fetch_add(1);
  }
  double refreshSeconds(const std::vector<NJClient::RemoteUserInfo>& users)
  {
    publish(users);
    const auto t0 = Clock::now();
    area->refreshFromUsers(users);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_FirstRefresh(benchmark::State& state)
{
  const auto users = room(64, 32);
  for (auto _ : state)
  {
    Bench b;
    state.SetIterationTime(b.refreshSeconds(users));
  }
}
BENCHMARK(BM_FirstRefresh)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JoinAtEnd(benchmark::State& state)
{
  Bench b;
  const auto before = room(64, 32);
  auto after = before;
  after.push_back(musician("latecomer@10.1.1.x", 32));
  for (auto _ : state)
  {
    b.refreshSeconds(before);
    state.SetIterationTime(b.refreshSeconds(after));
  }
}
BENCHMARK(BM_JoinAtEnd)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LeaveAtFront(benchmark::State& state)
{
  Bench b;
  const auto before = room(64, 32);
  const auto after = std::vector<NJClient::RemoteUserInfo>(before.begin() + 1, before.end());
  for (auto _ : state)
  {
    b.refreshSeconds(before);
    state.SetIterationTime(b.refreshSeconds(after));
  }
}
BENCHMARK(BM_LeaveAtFront)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MeterTick(benchmark::State& state)
{
  Bench b;
  b.refreshSeconds(room(64, 32));
  for (size_t i = 0; i < 4; ++i)
    for (size_t s = 0; s < b.area->remoteStrips.size(); ++s)
      if (b.area->stripTargets()[s].musician == int(i * 16) && b.area->stripTargets()[s].channel < 0)
      {
        b.area->remoteStrips[s]->expandButton.onClick();
        break;
      }
  int frame = 0;
  for (auto _ : state)
  {
    {
      // The session thread moves the peaks between ticks.
      const std::lock_guard<std::mutex> lock(b.processor.usersMutex);
      for (auto& u : b.processor.cachedUsers)
        for (auto& ch : u.channels)
          ch.peakL = ch.peakR = 0.05f * float((frame + ch.channelIndex) % 40);
    }
    b.processor.outputPeakL.store(0.02f * float(frame % 50));
    ++frame;
    const auto t0 = Clock::now();
    b.area->timerCallback();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["strips"] = double(b.area->remoteStrips.size());
}
BENCHMARK(BM_MeterTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FullPaint(benchmark::State& state)
{
  Bench crowded, small;
  crowded.refreshSeconds(room(64, 32));
  small.refreshSeconds(room(8, 1));
  crowded.area->timerCallback();
  small.area->timerCallback();
  juce::Image image(juce::Image::ARGB, 852, 454, true, juce::SoftwareImageType());
  double crowdedSeconds = 0.0, smallSeconds = 0.0;
  for (auto _ : state)
  {
    const auto t0 = Clock::now();
    {
      juce::Graphics g(image);
      crowded.area->paintEntireComponent(g, true);
    }
    const auto t1 = Clock::now();
    {
      juce::Graphics g(image);
      small.area->paintEntireComponent(g, true);
    }
    const auto t2 = Clock::now();
    crowdedSeconds += std::chrono::duration<double>(t1 - t0).count();
    smallSeconds += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(image.getPixelAt(400, 300));
  }
  const double n = double(state.iterations());
  state.counters["crowded_us"] = crowdedSeconds / n * 1e6;
  state.counters["small_us"] = smallSeconds / n * 1e6;
  state.counters["ratio"] = smallSeconds > 0.0 ? crowdedSeconds / smallSeconds : 0.0;
}
BENCHMARK(BM_FullPaint)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
  const juce::ScopedJuceInitialiser_GUI gui;
  return bench::runBenchmarks(argc, argv);
}
