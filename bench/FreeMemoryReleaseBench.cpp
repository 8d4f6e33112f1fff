// What giving freed memory back costs a loop that allocates meanwhile. A "loop" thread builds a
// fragmented heap in its own arena (about 200 MiB of blocks of 64 B to 4 KiB, every 16th kept,
// the rest freed, as a crowd of peers' data leaves it), then allocates and frees small blocks
// without pause, timing each allocation. Another thread gives the memory back as the kit does
// (ReleaseFreeHeapMemory, run by FreeMemoryReleaser), or with one of the C library's calls
// alone (glibc: mallinfo2, malloc_trim(0)), for comparison.
//
// The heap is fragmented (argument 1) or its blocks all freed (argument 0: the allocator gives
// the top of its heap back by itself as they are freed). Reported per way of giving back and
// heap, in one run each (--benchmark_filter picks one):
//   - release_ms: how long the release took (its thread's start and end included);
//   - worst_wait_us: the loop's worst allocation while it ran (the goal: under 1000), and
//     quiet_worst_us, the worst one in the 300 ms before it, with nothing released (what the
//     machine's load alone makes it wait);
//   - ops_ratio: the loop's allocations per second while it ran over those before it (1: the
//     release does not slow the loop; a short release beside a thread start is noisy);
//   - rss_built_MiB: the process's resident memory with the heap built; rss_before_MiB and
//     rss_after_MiB: around the release, its blocks freed; freed_MiB: what was freed.
// The heap is built anew for each, in a thread of its own; run one at a time on a quiet machine.
//
// BM_IdleRoundsOfALoop (idle_rounds) runs the kit's release as a reflect server's loop does: the
// loop thread builds the same heap, asks for a round (FreeMemoryReleaser) and then waits, as an
// idle loop would, until the releaser's next step (at most 10 ms), runs the step
// (LoopWaited) and makes 64 small allocations after each wait, until the round has ended.
// Reported: round_s, how long the round took after the quiet time; worst_step_us, the loop's
// longest step (its whole cost of the release in one turn: the goal, under 1000) and
// worst_step_cpu_us, its CPU time (without the time the machine gave other threads), both after
// the round's first step, which starts the releaser's thread (first_step_us); step_cpu_p50_us,
// step_cpu_p99_us and step_cpu_p999_us, the steps' CPU times at those shares (a loaded virtual
// machine's worst alone is mostly its own noise: compare quiet_worst_us); worst_step_faults, the
// most page faults in one step, and faults_at_worst_cpu_step; loop_turns, the loop's turns in
// the round; worst_wait_us,
// its worst allocation during the round, and quiet_worst_us before it; given_MiB, what the round
// gave back; rss_before_MiB and rss_after_MiB around it.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kit/support/Clock.h"
#include "kit/support/FreeMemory.h"
#include "kit/support/FreeMemoryReleaser.h"
#include "testing/support/ResidentMemory_posix.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeapBytes = 200u << 20;
constexpr size_t kKeptEvery = 16;
constexpr size_t kLiveBlocks = 1024;
// How long the loop allocates before the release, for its quiet figures.
constexpr auto kQuietTime = std::chrono::milliseconds(300);

double ResidentMiB() { return static_cast<double>(orvane::testing::ResidentBytes()) / (1 << 20); }

// The loop's allocations in one phase: how many, and the slowest.
struct Phase {
  uint64_t numOps = 0;
  double worstMicros = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(numOps) / seconds : 0; }
};

enum class Release { kKit, kMallinfo2, kMallocTrim, kNone };

// kHeapBytes of blocks of 64 B to 4 KiB, touched: every keptEvery-th (none for 0) is kept, the
// others are to be freed.
struct FragmentedHeap {
  std::vector<void*> kept;
  std::vector<void*> freed;
  size_t totalBytes = 0;
};
FragmentedHeap BuildFragmentedHeap(size_t keptEvery, std::mt19937& random) {
  FragmentedHeap heap;
  for (size_t i = 0; heap.totalBytes < kHeapBytes; ++i) {
    const size_t size = 64 + random() % 4032;
    void* block = std::malloc(size);
    if (block == nullptr) break;
    std::memset(block, 1, size);
    heap.totalBytes += size;
    (keptEvery != 0 && i % keptEvery == 0 ? heap.kept : heap.freed).push_back(block);
  }
  return heap;
}

void RunRelease(Release release) {
  switch (release) {
    case Release::kKit: kit::ReleaseFreeHeapMemory(); break;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    case Release::kMallinfo2: benchmark::DoNotOptimize(mallinfo2().fordblks); break;
#endif
#if defined(__GLIBC__)
    case Release::kMallocTrim: (void)malloc_trim(0); break;
#endif
    default: break;
  }
}

void BM_ReleaseBesideAnAllocatingLoop(benchmark::State& state, Release release) {
  // Every kKeptEvery-th block kept (the heap fragmented), or none (freed whole).
  const size_t keptEvery = state.range(0) != 0 ? kKeptEvery : 0;
  for (auto _ : state) {
    std::atomic<int> stage{0};  // 0: building, 1: quiet, 2: releasing, 3: released, 4: stop
    Phase quiet;
    Phase releasing;
    double freedMiB = 0;
    double builtMiB = 0;
    std::thread loop([&] {
      std::mt19937 random(63);
      std::vector<void*> kept;
      {
        FragmentedHeap heap = BuildFragmentedHeap(keptEvery, random);
        kept = std::move(heap.kept);
        builtMiB = ResidentMiB();
        for (void* block : heap.freed) std::free(block);
        const double keptShare = keptEvery != 0 ? 1.0 / static_cast<double>(keptEvery) : 0.0;
        freedMiB = static_cast<double>(heap.totalBytes) * (1.0 - keptShare) / (1 << 20);
      }
      std::vector<void*> live(kLiveBlocks, nullptr);
      stage = 1;
      size_t next = 0;
      while (stage.load(std::memory_order_relaxed) != 4) {
        const int now = stage.load(std::memory_order_relaxed);
        const auto start = Clock::now();
        std::free(live[next]);
        live[next] = std::malloc(32 + random() % 992);
        const auto end = Clock::now();
        static_cast<char*>(live[next])[0] = 1;
        next = (next + 1) % kLiveBlocks;
        Phase* phase = now == 1 ? &quiet : now == 2 ? &releasing : nullptr;
        if (phase == nullptr) continue;
        ++phase->numOps;
        phase->worstMicros = std::max(
            phase->worstMicros, std::chrono::duration<double, std::micro>(end - start).count());
      }
      for (void* block : live) std::free(block);
      for (void* block : kept) std::free(block);
    });
    while (stage.load() == 0) std::this_thread::yield();
    const auto quietStart = Clock::now();
    std::this_thread::sleep_for(kQuietTime);
    const double rssBefore = ResidentMiB();
    const auto releaseStart = Clock::now();
    stage = 2;
    std::thread releaser([release] { RunRelease(release); });
    releaser.join();
    stage = 3;
    const auto releaseEnd = Clock::now();
    const double rssAfter = ResidentMiB();
    stage = 4;
    loop.join();
    quiet.seconds = std::chrono::duration<double>(releaseStart - quietStart).count();
    releasing.seconds = std::chrono::duration<double>(releaseEnd - releaseStart).count();
    state.counters["release_ms"] = releasing.seconds * 1000;
    state.counters["worst_wait_us"] = releasing.worstMicros;
    state.counters["quiet_worst_us"] = quiet.worstMicros;
    state.counters["ops_ratio"] = quiet.Rate() > 0 ? releasing.Rate() / quiet.Rate() : 0;
    state.counters["rss_built_MiB"] = builtMiB;
    state.counters["rss_before_MiB"] = rssBefore;
    state.counters["rss_after_MiB"] = rssAfter;
    state.counters["freed_MiB"] = freedMiB;
  }
}

void BM_IdleRoundsOfALoop(benchmark::State& state) {
  const size_t keptEvery = state.range(0) != 0 ? kKeptEvery : 0;
  constexpr uint64_t kOtherWakeUp = 10 * 1000;
  constexpr uint64_t kRoundBound = 120ULL * 1000 * 1000;
  for (auto _ : state) {
    double roundSeconds = 0, worstStep = 0, worstStepCpu = 0, worstWait = 0, quietWorst = 0;
    double givenMiB = 0, firstStep = -1, worstStepFaults = 0, faultsAtWorst = 0, numSteps = 0;
    std::vector<double> stepCpus;
    double rssBefore = 0, rssAfter = 0;
    std::thread loop([&] {
      std::mt19937 random(63);
      std::vector<void*> kept;
      {
        FragmentedHeap heap = BuildFragmentedHeap(keptEvery, random);
        kept = std::move(heap.kept);
        for (void* block : heap.freed) std::free(block);
      }
      std::vector<void*> live(kLiveBlocks, nullptr);
      size_t next = 0;
      kit::FreeMemoryReleaser releaser;
      rssBefore = ResidentMiB();
      uint64_t now = kit::GetMonotonicMicros();
      releaser.LoopWaited(now, now);
      releaser.Request();
      const uint64_t quietEnd = now + kit::FreeMemoryReleaser::kQuietBeforeRelease;
      const uint64_t bound = now + kRoundBound;
      while (releaser.IsReleaseDue() && now < bound) {
        const uint64_t wake = std::min(releaser.GetStepTime(), now + kOtherWakeUp);
        if (wake > now) std::this_thread::sleep_for(std::chrono::microseconds(wake - now));
        const uint64_t waitEnd = kit::GetMonotonicMicros();
        timespec cpuStart{}, cpuEnd{};
        rusage usageStart{}, usageEnd{};
        (void)getrusage(RUSAGE_THREAD, &usageStart);
        (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        const auto stepStart = Clock::now();
        releaser.LoopWaited(now, waitEnd);
        const auto stepEnd = Clock::now();
        (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        (void)getrusage(RUSAGE_THREAD, &usageEnd);
        const double stepFaults = static_cast<double>(usageEnd.ru_minflt - usageStart.ru_minflt);
        const double stepMicros =
            std::chrono::duration<double, std::micro>(stepEnd - stepStart).count();
        if (waitEnd >= quietEnd && firstStep < 0) {
          firstStep = stepMicros;
        } else if (waitEnd >= quietEnd) {
          const double stepCpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e6 +
                                 static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e3;
          if (stepCpu > worstStepCpu) faultsAtWorst = stepFaults;
          worstStepCpu = std::max(worstStepCpu, stepCpu);
          stepCpus.push_back(stepCpu);
          worstStep = std::max(worstStep, stepMicros);
          worstStepFaults = std::max(worstStepFaults, stepFaults);
          ++numSteps;
        }
        for (int i = 0; i < 64; ++i) {
          const auto start = Clock::now();
          std::free(live[next]);
          live[next] = std::malloc(32 + random() % 992);
          const double micros =
              std::chrono::duration<double, std::micro>(Clock::now() - start).count();
          static_cast<char*>(live[next])[0] = 1;
          next = (next + 1) % kLiveBlocks;
          double& worst = waitEnd >= quietEnd ? worstWait : quietWorst;
          worst = std::max(worst, micros);
        }
        now = kit::GetMonotonicMicros();
      }
      releaser.WaitUntilIdle();
      roundSeconds = static_cast<double>(now - quietEnd) / 1e6;
      givenMiB = static_cast<double>(releaser.GetNumBytesGivenBack()) / (1 << 20);
      rssAfter = ResidentMiB();
      for (void* block : live) std::free(block);
      for (void* block : kept) std::free(block);
    });
    loop.join();
    std::sort(stepCpus.begin(), stepCpus.end());
    auto percentile = [&stepCpus](double share) {
      if (stepCpus.empty()) return 0.0;
      return stepCpus[static_cast<size_t>(share * static_cast<double>(stepCpus.size() - 1))];
    };
    state.counters["step_cpu_p50_us"] = percentile(0.5);
    state.counters["step_cpu_p99_us"] = percentile(0.99);
    state.counters["step_cpu_p999_us"] = percentile(0.999);
    state.counters["round_s"] = roundSeconds;
    state.counters["worst_step_us"] = worstStep;
    state.counters["worst_step_cpu_us"] = worstStepCpu;
    state.counters["first_step_us"] = firstStep;
    state.counters["worst_step_faults"] = worstStepFaults;
    state.counters["faults_at_worst_cpu_step"] = faultsAtWorst;
    state.counters["loop_turns"] = numSteps;
    state.counters["worst_wait_us"] = worstWait;
    state.counters["quiet_worst_us"] = quietWorst;
    state.counters["given_MiB"] = givenMiB;
    state.counters["rss_before_MiB"] = rssBefore;
    state.counters["rss_after_MiB"] = rssAfter;
  }
}

}  // namespace

BENCHMARK(BM_IdleRoundsOfALoop)->Name("idle_rounds")->Arg(1)->Arg(0)->Iterations(1);
BENCHMARK_CAPTURE(BM_ReleaseBesideAnAllocatingLoop, kit, Release::kKit)
    ->Arg(1)->Arg(0)->Iterations(1);
#if defined(__GLIBC__)
BENCHMARK_CAPTURE(BM_ReleaseBesideAnAllocatingLoop, mallinfo2, Release::kMallinfo2)
    ->Arg(1)->Arg(0)->Iterations(1);
BENCHMARK_CAPTURE(BM_ReleaseBesideAnAllocatingLoop, malloc_trim, Release::kMallocTrim)
    ->Arg(1)->Arg(0)->Iterations(1);
#endif
BENCHMARK_CAPTURE(BM_ReleaseBesideAnAllocatingLoop, none, Release::kNone)
    ->Arg(1)->Arg(0)->Iterations(1);

BENCHMARK_MAIN();
