#ifndef BENCH_RATIOREPORTER_H
#define BENCH_RATIOREPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace orvane_bench {

// The console report, then each benchmark's time as a ratio of a baseline's time from the same
// run (machine and load cancel out of the ratio). The baseline is the benchmark whose name is
// `baselineName`.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string baselineName) : baseline(std::move(baselineName)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    double baselineTime = 0.0;
    for (const auto& entry : times)
      if (entry.first == baseline) baselineTime = entry.second;
    if (baselineTime <= 0.0) return;
    std::printf("\nTime per iteration as a ratio of %s:\n", baseline.c_str());
    for (const auto& entry : times)
      std::printf("  %-50s %10.2fx\n", entry.first.c_str(), entry.second / baselineTime);
  }

 private:
  std::string baseline;
  std::vector<std::pair<std::string, double>> times;
};

// The body of main(): runs every registered benchmark with the ratio report.
inline int RunWithRatios(int argc, char** argv, const char* baselineName) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(baselineName);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvane_bench

#endif
