// The chat list's cost with a full history: one more line at 500 lines
// shown (bound: 5 ms at 4000 bytes), the replay of 500 lines into a new
// window (bound: 100 ms), and one tick's drain of 128 long lines.
// Run from a Release build; each figure is labelled with its bound.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/chat_panel.h"
#include "plugin/processor.h"
#include "bench_main.h"

namespace
{
// A line of about `bytes` UTF-8 bytes: words of Latin and CJK text.
std::string chatText(size_t bytes, int seed)
{
  static const char* const words[] = {"jam ", "合奏 ", "tonight ", "周六爵士 ", "groove ", "鼓点 ", "solo "};
  std::string s;
  for (int i = seed; s.size() < bytes; ++i) s += words[i % 7];
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xc0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xc0) s.pop_back();
  return s;
}

struct Panel
{
  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  std::unique_ptr<ChatPanel> panel = std::make_unique<ChatPanel>(*processor);
  Panel() { panel->setSize(268, 602); }
  void fill(size_t bytes)
  {
    for (int i = 0; i < 500; ++i) panel->addMessage({0, "bob@1.2.3.x", chatText(bytes, i), "20:00"});
  }
};

void reportBound(benchmark::State& state, int boundMs) { state.SetLabel("bound " + std::to_string(boundMs) + " ms"); }

void BM_ChatAppendAt500Lines(benchmark::State& state)
{
  const size_t bytes = size_t(state.range(0));
  Panel p;
  p.fill(bytes);
  int i = 0;
  for (auto _ : state) p.panel->addMessage({0, "carol@x", chatText(bytes, ++i), "20:01"});
  reportBound(state, 5);
}
BENCHMARK(BM_ChatAppendAt500Lines)->Arg(40)->Arg(400)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_ChatReplay500Lines(benchmark::State& state)
{
  const size_t bytes = size_t(state.range(0));
  Panel source;
  source.fill(bytes);
  for (auto _ : state)
  {
    ChatPanel reopened(*source.processor);
    reopened.setSize(268, 602);
    reopened.replayHistory();
    benchmark::DoNotOptimize(reopened.messageList.getNumLines());
  }
  reportBound(state, 100);
}
BENCHMARK(BM_ChatReplay500Lines)->Arg(40)->Arg(400)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

// One editor tick draining a full chat ring of long lines.
void BM_ChatTickDrain128Lines(benchmark::State& state)
{
  const size_t bytes = size_t(state.range(0));
  Panel p;
  p.fill(bytes);
  int i = 0;
  for (auto _ : state)
    for (int k = 0; k < 128; ++k) p.panel->addMessage({0, "dave@x", chatText(bytes, ++i), "20:02"});
}
BENCHMARK(BM_ChatTickDrain128Lines)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
// Painting the list at 500 long lines: only the rows in view are drawn.
void BM_ChatPaintAt500Lines(benchmark::State& state)
{
  Panel p;
  p.fill(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(p.panel->createComponentSnapshot(p.panel->getLocalBounds()));
}
BENCHMARK(BM_ChatPaintAt500Lines)->Arg(4000)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
  // JUCE up for the whole run, and down before its own statics go.
  const juce::ScopedJuceInitialiser_GUI gui;
  return bench::runBenchmarks(argc, argv);
}
