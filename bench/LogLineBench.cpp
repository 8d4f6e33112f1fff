// What a log line costs the thread that logs it (the engine's loop, which carries every
// listener's audio): the locked append that ran on the caller's thread (the file sink driven
// directly, as a synchronous logger does), against the plug-in's logger, which hands the line
// to its logging thread. Each is run with the log's lock free and with the lock held by another
// holder (another open file description, as another process would hold it): the synchronous
// logger's caller waits as long as the holder keeps it (here 20 ms of every 40 ms; a host
// stopped in a debugger keeps it for ever), the queued logger's caller never waits for it.
// "worst_us" is the longest single call in the run, "p99_us" the 99th percentile; the queued
// logger is drained outside the timed region every quarter queue, and "dropped" stays 0. The
// ratio report is relative to the locked
// append with the lock free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <juce_core/juce_core.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "bench/RatioReporter.h"
#include "plugin/LogFileLock.h"
#include "plugin/PluginLogger.h"
#include "plugin/SharedRotatingFileSink.h"

namespace {

using Clock = std::chrono::steady_clock;

// The holder's rhythm while "held elsewhere": long enough to show the wait, short enough that
// the synchronous caller makes progress.
constexpr std::chrono::milliseconds kHeldFor{20};
constexpr std::chrono::milliseconds kFreeFor{20};
// A quarter of the queue: far from full.
constexpr int kLinesBetweenDrains = static_cast<int>(QueuedLogger::kQueueCapacity / 4);

class BenchFolder {
 public:
  BenchFolder() : folder(juce::File::createTempFile("log-bench").withFileExtension("")) {
    (void)folder.createDirectory();
  }
  ~BenchFolder() { (void)folder.deleteRecursively(); }
  juce::File folder;
};

// Holds the log's lock in turns from a thread of its own while alive.
class LockHolder {
 public:
  explicit LockHolder(const juce::File& logFile)
      : lock(logFile.getFullPathName().toStdString() + ".lock"), thread([this] { run(); }) {}
  ~LockHolder() {
    stop = true;
    thread.join();
  }

 private:
  void run() {
    while (!stop) {
      if (lock.tryLockFor(kFreeFor) == LogFileLock::Attempt::taken) {
        std::this_thread::sleep_for(kHeldFor);
        lock.unlock();
      }
      std::this_thread::sleep_for(kFreeFor);
    }
  }
  LogFileLock lock;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Calls timed one by one, for the longest and the 99th percentile.
class CallTimes {
 public:
  CallTimes() { times.reserve(kKept); }
  void add(Clock::duration time) {
    worst = std::max(worst, time);
    if (times.size() < kKept) times.push_back(time);
  }
  void report(benchmark::State& state) {
    const auto micros = [](Clock::duration time) {
      return std::chrono::duration<double, std::micro>(time).count();
    };
    state.counters["worst_us"] = micros(worst);
    if (times.empty()) return;
    const size_t p99 = times.size() * 99 / 100;
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(p99), times.end());
    state.counters["p99_us"] = micros(times[p99]);
  }

 private:
  static constexpr size_t kKept = size_t{1} << 22;
  std::vector<Clock::duration> times;
  Clock::duration worst{};
};

// One line a call, as the engine logs a listener joining. Every drainEvery lines the logger is
// flushed outside the timed region (0: never), so that a queue never overflows: the figure is the
// hand-over's, not that of dropping lines.
void logLines(benchmark::State& state, spdlog::logger& logger, int drainEvery) {
  CallTimes calls;
  int64_t index = 0;
  int sinceDrain = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    logger.info("Sending stream {} to listener 192.168.1.23:50000", index++);
    calls.add(Clock::now() - start);
    if (drainEvery > 0 && ++sinceDrain == drainEvery) {
      state.PauseTiming();
      logger.flush();
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  calls.report(state);
}

PluginLogger::Options benchOptions(const juce::File& folder) {
  PluginLogger::Options options;
  options.folder = folder;
  options.console = false;
  return options;
}

void BM_LockedAppendOnTheCaller(benchmark::State& state) {
  const bool heldElsewhere = state.range(0) != 0;
  BenchFolder bench;
  const std::string path = PluginLogger::makeLogFilePath(bench.folder, "Orvane");
  // A wait as long as the holder's: the caller waited for the lock whatever it took.
  auto sink = std::make_shared<SharedRotatingFileSink>(path, PluginLogger::kMaxFileSize,
                                                       PluginLogger::kMaxFiles,
                                                       std::chrono::minutes(1));
  spdlog::logger logger("bench", sink);
  logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      PluginLogger::kPattern, spdlog::pattern_time_type::local));
  std::unique_ptr<LockHolder> holder;
  if (heldElsewhere) holder = std::make_unique<LockHolder>(juce::File(path));
  logLines(state, logger, 0);
}

void BM_QueuedLineOnTheCaller(benchmark::State& state) {
  const bool heldElsewhere = state.range(0) != 0;
  BenchFolder bench;
  PluginLogger logger(benchOptions(bench.folder));
  std::unique_ptr<LockHolder> holder;
  if (heldElsewhere) holder = std::make_unique<LockHolder>(logger.getLogFile());
  logLines(state, logger.get(), kLinesBetweenDrains);
  auto& queued = static_cast<QueuedLogger&>(logger.get());
  state.counters["dropped"] = static_cast<double>(queued.droppedLines());
}

}  // namespace

// A fixed count, the same for both so the ratio report pairs them: each untimed drain with the
// lock held elsewhere waits for the holder's turn, so a run sized by time would take minutes.
constexpr int64_t kLines = 400000;
BENCHMARK(BM_LockedAppendOnTheCaller)->ArgName("held_elsewhere")->Arg(0)->Arg(1)->Iterations(kLines);
BENCHMARK(BM_QueuedLineOnTheCaller)->ArgName("held_elsewhere")->Arg(0)->Arg(1)->Iterations(kLines);

int main(int argc, char** argv) {
  return orvane_bench::RunWithRatios(argc, argv, "BM_LockedAppendOnTheCaller");
}
