// The main of the benchmark programs: unknown flags refused, the results
// shown by the program's own reporter when it has one.
#pragma once

#include <benchmark/benchmark.h>

namespace bench
{

inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return 0;
}

} // namespace bench
