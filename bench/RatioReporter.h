#ifndef BENCH_RATIOREPORTER_H
#define BENCH_RATIOREPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace orvane_bench {

// The console report, then each benchmark's time as a ratio of a baseline's time from the same
// run (machine and load cancel out of the ratio), and its inverse, the speed against the
// baseline. The baseline is the benchmark whose name is `baselineName`, or the one of that name
// run with the same arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string baselineName) : baseline(std::move(baselineName)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
      cpuTimes.emplace_back(run.benchmark_name(), run.GetAdjustedCPUTime());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool printed = false;
    for (const auto& entry : times) {
      const double baselineTime = BaselineTimeFor(times, entry.first);
      const double baselineCpu = BaselineTimeFor(cpuTimes, entry.first);
      const double cpu = CpuTimeOf(entry.first);
      if (baselineTime <= 0.0 || entry.second <= 0.0) continue;
      if (!printed) {
        std::printf("\nTime per iteration against %s (same arguments where it has them):\n"
                    "  %-50s %10s %10s %10s\n", baseline.c_str(), "", "time", "speed", "cpu speed");
        printed = true;
      }
      // speed: the baseline's time divided by this one's (1.0: as fast as the baseline).
      std::printf("  %-50s %9.2fx %10.3f %10.3f\n", entry.first.c_str(), entry.second / baselineTime,
                  baselineTime / entry.second, cpu > 0.0 ? baselineCpu / cpu : 0.0);
    }
  }

 private:
  using Times = std::vector<std::pair<std::string, double>>;

  double CpuTimeOf(const std::string& name) const {
    for (const auto& entry : cpuTimes)
      if (entry.first == name) return entry.second;
    return 0.0;
  }

  // The baseline with this run's arguments ("Name/64" pairs with "<baseline>/64") when it was
  // run, otherwise the baseline itself.
  double BaselineTimeFor(const Times& from, const std::string& name) const {
    const size_t slash = name.find('/');
    const std::string withArguments =
        slash == std::string::npos ? baseline : baseline + name.substr(slash);
    double plain = 0.0;
    for (const auto& entry : from) {
      if (entry.first == withArguments) return entry.second;
      if (entry.first == baseline) plain = entry.second;
    }
    return plain;
  }

  std::string baseline;
  Times times;
  Times cpuTimes;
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

// Reports each benchmark by its median run, as if that were its only run.
class MedianRatioReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> kept;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        Run median = run;
        median.run_type = Run::RT_Iteration;
        median.aggregate_name.clear();
        kept.push_back(median);
      } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        kept.push_back(run);  // a single run (repetitions set to 1) has no median
      }
    }
    if (!kept.empty()) RatioReporter::ReportRuns(kept);
  }
};

// The body of main() for benchmarks run in repetitions: the repetitions shuffled by default
// (flags given later on the command line win), each benchmark reported by its median.
inline int RunInterleavedWithMedianRatios(int argc, char** argv, const char* baselineName) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> arguments(argv, argv + argc);
  arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), interleave.data());
  int numArguments = static_cast<int>(arguments.size());
  benchmark::Initialize(&numArguments, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(numArguments, arguments.data())) return 1;
  MedianRatioReporter reporter(baselineName);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvane_bench

#endif
