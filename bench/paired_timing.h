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

struct PairedTimes
{
  std::vector<double> measured, baseline; // seconds per block
};

// Each iteration: between() off the clock, then measured() and baseline()
// each timed on its own; the iteration's manual time is measured()'s.
template <class Between, class Measured, class Baseline>
PairedTimes runPaired(benchmark::State& state, Between between, Measured measured, Baseline baseline)
{
  using Clock = std::chrono::steady_clock;
  PairedTimes t;
  t.measured.reserve(1 << 20);
  t.baseline.reserve(1 << 20);
  bool measuredFirst = true;
  for (auto _ : state)
  {
    between();
    double tm = 0.0, tb = 0.0;
    for (int side = 0; side < 2; ++side)
    {
      const auto t0 = Clock::now();
      if ((side == 0) == measuredFirst)
      {
        measured();
        tm = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      else
      {
        baseline();
        tb = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    measuredFirst = !measuredFirst;
    state.SetIterationTime(tm);
    if (t.measured.size() < t.measured.capacity())
    {
      t.measured.push_back(tm);
      t.baseline.push_back(tb);
    }
  }
  return t;
}

inline double mean(const std::vector<double>& v)
{
  double sum = 0.0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / (double)v.size();
}

// The mean without the slowest 5 % (the machine's interruptions, which
// strike one side or the other). Only where both sides have the same heavy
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

} // namespace bench
