#pragma once

// Two sides of a comparison timed block for block in one loop, the order
// alternating from one iteration to the next, so a busy machine slows both
// alike and the ratio of their mean block times is the figure to read on a
// shared machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench
{

inline double mean(const std::vector<double>& v)
{
  double sum = 0.0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / (double)v.size();
}

// The mean without the slowest 5 % (the machine's interruptions, which
// strike one side or the other). Not medians: block times are two-humped
// (blocks that decode a packet and blocks that do not), and a median then
// jumps between the humps. Only where both sides have the same heavy
// blocks: otherwise the trim drops one side's real work.
inline double trimmedMean(std::vector<double> v)
{
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t keep = v.size() - v.size() / 20;
  double sum = 0.0;
  for (size_t i = 0; i < keep; ++i) sum += v[i];
  return sum / (double)keep;
}

struct PairedTimes
{
  std::vector<double> first, second; // seconds per block
  bool firstGoesFirst = true;

  PairedTimes()
  {
    first.reserve(1 << 20);
    second.reserve(1 << 20);
  }
  // Times one block of each side, in this iteration's order; returns the
  // second side's time.
  template <class A, class B>
  double run(A&& a, B&& b)
  {
    using Clock = std::chrono::steady_clock;
    double ta = 0.0, tb = 0.0;
    for (int side = 0; side < 2; ++side)
    {
      const auto t0 = Clock::now();
      if ((side == 0) == firstGoesFirst)
      {
        a();
        ta = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      else
      {
        b();
        tb = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    firstGoesFirst = !firstGoesFirst;
    if (first.size() < first.capacity())
    {
      first.push_back(ta);
      second.push_back(tb);
    }
    return tb;
  }
  // The second side's trimmed mean over the first's; both as real-time shares.
  void report(benchmark::State& state, int block, double rate, const char* firstName, const char* secondName) const
  {
    const double ta = trimmedMean(first), tb = trimmedMean(second);
    state.counters["ratio"] = ta > 0 ? tb / ta : 0.0;
    state.counters[firstName] = ta / ((double)block / rate);
    state.counters[secondName] = tb / ((double)block / rate);
  }
};

} // namespace bench
