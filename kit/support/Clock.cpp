#include "kit/support/Clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace kit {

namespace {

struct ClockOverride {
  std::atomic<bool> installed{false};
  std::mutex mutex;
  std::function<uint64_t()> source;
};

ClockOverride& GetClockOverride() {
  static ClockOverride clockOverride;
  return clockOverride;
}

uint64_t ToMicros(std::chrono::nanoseconds sinceEpoch) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count());
}

}  // namespace

uint64_t GetMonotonicMicros() {
  ClockOverride& clockOverride = GetClockOverride();
  if (clockOverride.installed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clockOverride.mutex);
    if (clockOverride.source) return clockOverride.source();
  }
  return ToMicros(std::chrono::steady_clock::now().time_since_epoch());
}

uint64_t GetWallClockMicros() {
  return ToMicros(std::chrono::system_clock::now().time_since_epoch());
}

void SetMonotonicClockOverride(std::function<uint64_t()> source) {
  ClockOverride& clockOverride = GetClockOverride();
  std::lock_guard<std::mutex> lock(clockOverride.mutex);
  const bool installed = static_cast<bool>(source);
  clockOverride.source = std::move(source);
  clockOverride.installed.store(installed, std::memory_order_release);
}

}  // namespace kit
