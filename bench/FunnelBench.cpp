// The real-time funnel, seen from the host's audio thread and from the consumer:
// - the cost of one push of a 512-frame stereo float block (4096 bytes) into a started funnel,
//   beside a memcpy of the same bytes into a buffer of the ring's size at the same rolling
//   offsets (the floor: the push is a copy plus a few atomics and a clock read). The program ends
//   by printing push / memcpy; the goal is at most 2.
// - the delay from a push to the delivery of its chunk on the consumer's dispatch thread, with a
//   producer paced like a host at 48,000 frames per second, reported as p50 and p99 in
//   microseconds. This one takes about 3 seconds of real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audionet/realtime/FunnelFromRealTimeRecording.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace {

constexpr uint32_t kFramesPerBlock = 512;
constexpr uint8_t kNumChannels = 2;
constexpr uint32_t kFramesPerSecond = 48000;
constexpr uint32_t kBlockBytes = kFramesPerBlock * kNumChannels * sizeof(float);
constexpr uint32_t kRingBytes = kBlockBytes * audionet::FunnelFromRealTimeRecording::kRingChunks;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

const audionet::AudioNetFormat kFormat(kFramesPerSecond, kNumChannels, kit::TYPE_FLOAT);

std::vector<uint8_t> MakeBlock() {
  std::vector<uint8_t> block(kBlockBytes);
  for (uint32_t i = 0; i < kBlockBytes; ++i) block[i] = static_cast<uint8_t>(i * 7);
  return block;
}

// Drops what it gets, or notes when each chunk arrived.
class BenchFunnel : public audionet::FunnelFromRealTimeRecording {
 public:
  explicit BenchFunnel(kit::ICallbackMechanism* mechanism)
      : FunnelFromRealTimeRecording(mechanism, kFormat, kFramesPerBlock, kNoLimit) {}
  ~BenchFunnel() override {
    Stop();
    (void)SetCallbackMechanism(nullptr);
  }
  void AudioChunksReady(kit::Queue<audionet::AudioChunkRef>& chunks) override {
    if (!recordArrivals) return;
    const uint64_t now = kit::GetMonotonicMicros();
    std::lock_guard<std::mutex> lock(mutex);
    for (uint32_t i = 0; i < chunks.GetNumItems(); ++i) arrivals.push_back(now);
  }
  bool recordArrivals = false;
  std::mutex mutex;
  std::vector<uint64_t> arrivals;
};

void BM_MemcpyIntoRing(benchmark::State& state) {
  const std::vector<uint8_t> block = MakeBlock();
  std::vector<uint8_t> ring(kRingBytes);
  uint32_t offset = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + offset, block.data(), kBlockBytes);
    offset = (offset + kBlockBytes) % kRingBytes;
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}

void BM_Push(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  orvane::testing::ThreadedCallbackMechanism mechanism;
  BenchFunnel funnel(&mechanism);
  if (funnel.Start().IsError()) {
    state.SkipWithError("the funnel did not start");
    return;
  }
  const std::vector<uint8_t> block = MakeBlock();
  for (auto _ : state) {
    funnel.PushRecordedAudio(block.data(), kBlockBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}

// The same with the pickup thread held in its sleep: the producer's own cost, without a reader
// that (at this unreal push rate, always a ring behind) competes for the very cache lines the
// producer is about to write.
void BM_PushWithPickupAsleep(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  std::mutex sleepLock;
  std::condition_variable wake;
  bool released = false;
  kit::SetSleepOverride([&](uint64_t) {
    std::unique_lock<std::mutex> lock(sleepLock);
    wake.wait(lock, [&] { return released; });
  });
  {
    orvane::testing::ThreadedCallbackMechanism mechanism;
    BenchFunnel funnel(&mechanism);
    if (funnel.Start().IsError()) {
      state.SkipWithError("the funnel did not start");
    } else {
      const std::vector<uint8_t> block = MakeBlock();
      for (auto _ : state) {
        funnel.PushRecordedAudio(block.data(), kBlockBytes);
        benchmark::ClobberMemory();
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
    }
    {
      std::lock_guard<std::mutex> lock(sleepLock);
      released = true;
    }
    wake.notify_all();
    kit::SetSleepOverride(nullptr);
  }
}

void BM_PushToDeliveryDelay(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  orvane::testing::ThreadedCallbackMechanism mechanism;
  BenchFunnel funnel(&mechanism);
  funnel.recordArrivals = true;
  if (funnel.Start().IsError()) {
    state.SkipWithError("the funnel did not start");
    return;
  }
  const std::vector<uint8_t> block = MakeBlock();
  constexpr int kNumBlocks = 300;
  const auto period = std::chrono::microseconds(funnel.GetChunkPeriod());
  std::vector<uint64_t> pushTimes;
  pushTimes.reserve(kNumBlocks);
  for (auto _ : state) {
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kNumBlocks; ++i) {
      std::this_thread::sleep_until(due);  // a host's audio callback comes once per block
      pushTimes.push_back(kit::GetMonotonicMicros());
      funnel.PushRecordedAudio(block.data(), kBlockBytes);
      due += period;
    }
    std::this_thread::sleep_for(10 * period);  // the last chunks on their way
  }
  funnel.Stop();
  std::vector<uint64_t> delays;
  {
    std::lock_guard<std::mutex> lock(funnel.mutex);
    const size_t n = std::min(pushTimes.size(), funnel.arrivals.size());
    for (size_t i = 0; i < n; ++i) delays.push_back(funnel.arrivals[i] - pushTimes[i]);
  }
  if (delays.empty()) {
    state.SkipWithError("nothing was delivered");
    return;
  }
  std::sort(delays.begin(), delays.end());
  state.counters["p50_us"] = static_cast<double>(delays[delays.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(delays[delays.size() * 99 / 100]);
  state.counters["period_us"] = static_cast<double>(funnel.GetChunkPeriod());
  state.counters["delivered"] = static_cast<double>(delays.size());
}

// Prints as usual and keeps each benchmark's time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      realTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
      cpuTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> realTimes;
  std::map<std::string, double> cpuTimes;
};

}  // namespace

BENCHMARK(BM_MemcpyIntoRing);
BENCHMARK(BM_Push);
BENCHMARK(BM_PushWithPickupAsleep);
BENCHMARK(BM_PushToDeliveryDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // CPU time is the producer thread's own: on a loaded machine it is the steadier figure.
  for (const auto* times : {&reporter.cpuTimes, &reporter.realTimes}) {
    const auto memcpyTime = times->find("BM_MemcpyIntoRing");
    if (memcpyTime == times->end() || memcpyTime->second <= 0) continue;
    for (const char* push : {"BM_Push", "BM_PushWithPickupAsleep"}) {
      const auto pushTime = times->find(push);
      if (pushTime == times->end()) continue;
      std::printf("%s / memcpy of the same %u bytes, %s time: %.2f (goal: at most 2)\n", push,
                  kBlockBytes, times == &reporter.cpuTimes ? "CPU" : "real",
                  pushTime->second / memcpyTime->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
