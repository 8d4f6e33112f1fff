/*
 * Time and sleep functions over the standard steady and system clocks, where the monotonic clock
 * and the sleep can each be replaced process-wide by an installed function. Each override keeps an
 * atomic flag, so the normal path reads one atomic and takes no lock. The mutex guards the
 * std::function itself; the setter stores the flag after the function with release ordering, and
 * readers load it with acquire. Local time adds the platform's zone offset to UTC microseconds.
 */
#include "kit/support/Clock.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/support/detail/LocalTimeZone.h"
#include "kit/support/detail/ThreadCpuTime.h"

namespace kit {

namespace {

struct ClockOverride {
  std::atomic<bool> installed{false};
  std::mutex mutex;
  std::function<uint64_t()> source;
};

ClockOverride& GetClockOverride() {
  // A function-local static is built on first use with thread-safe initialization, so calls made
  // during other static initialization still find it.
  static ClockOverride clockOverride;
  return clockOverride;
}

struct SleepOverride {
  std::atomic<bool> installed{false};
  std::mutex mutex;
  std::function<void(uint64_t)> sleeper;
};

SleepOverride& GetSleepOverride() {
  static SleepOverride sleepOverride;
  return sleepOverride;
}

constexpr uint64_t kMicrosPerMilli = 1000;
// Keeps the millisecond count inside the duration type; about 292 million years.
constexpr uint64_t kLongestSleepMillis = static_cast<uint64_t>(INT64_MAX) / 1000000;

uint64_t ToMicros(std::chrono::nanoseconds sinceEpoch) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count());
}

}  // namespace

uint64_t GetMonotonicMicros() {
  ClockOverride& clockOverride = GetClockOverride();
  if (clockOverride.installed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clockOverride.mutex);
    // The flag may still read true just after another thread cleared source; checking under the
    // lock then falls back to the real clock.
    if (clockOverride.source) return clockOverride.source();
  }
  return ToMicros(std::chrono::steady_clock::now().time_since_epoch());
}

uint64_t GetThreadCpuMicros() { return kit_private::platform::CallingThreadCpuMicros(); }

uint64_t GetWallClockMicros() {
  return ToMicros(std::chrono::system_clock::now().time_since_epoch());
}

uint64_t GetLocalWallClockMicros() {
  constexpr int64_t kMicrosPerSecond = 1000000;
  const uint64_t utc = GetWallClockMicros();
  const int64_t offset = kit_private::platform::LocalTimeZoneOffsetSeconds(
                             static_cast<int64_t>(utc / kMicrosPerSecond)) *
                         kMicrosPerSecond;
  // The offset may be negative, so the sum is made signed: at UTC+2 it adds 7,200,000,000
  // microseconds.
  return static_cast<uint64_t>(static_cast<int64_t>(utc) + offset);
}

void SetMonotonicClockOverride(std::function<uint64_t()> source) {
  ClockOverride& clockOverride = GetClockOverride();
  std::lock_guard<std::mutex> lock(clockOverride.mutex);
  const bool installed = static_cast<bool>(source);
  clockOverride.source = std::move(source);
  clockOverride.installed.store(installed, std::memory_order_release);
}

// Whole milliseconds plus one for any remainder: 1500 gives 1 + 1 = 2, 2000 gives 2 and 0 gives 0.
uint64_t MicrosToMillisRoundedUp(uint64_t micros) {
  // Written so that the largest values do not overflow on the way.
  return micros / kMicrosPerMilli + (micros % kMicrosPerMilli != 0 ? 1 : 0);
}

void SleepMicros(uint64_t micros) {
  const uint64_t millis = MicrosToMillisRoundedUp(micros);
  // Returns before the override is consulted, so a fake sleeper never sees a zero duration.
  if (millis == 0) return;
  SleepOverride& sleepOverride = GetSleepOverride();
  if (sleepOverride.installed.load(std::memory_order_acquire)) {
    std::function<void(uint64_t)> sleeper;
    {
      // Called outside the lock: a fake sleep may block until the test releases it.
      std::lock_guard<std::mutex> lock(sleepOverride.mutex);
      sleeper = sleepOverride.sleeper;
    }
    if (sleeper) {
      // Converting back to microseconds multiplies by 1000; millis above TIME_NEVER / 1000 would
      // overflow and pass as TIME_NEVER instead. A request of 1500 microseconds reaches the
      // sleeper as 2000.
      const uint64_t maxMillis = TIME_NEVER / kMicrosPerMilli;
      sleeper(millis > maxMillis ? TIME_NEVER : millis * kMicrosPerMilli);
      return;
    }
  }
  // Clamped so the cast to the signed duration count cannot turn negative.
  std::this_thread::sleep_for(std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min<uint64_t>(millis, kLongestSleepMillis))));
}

void SetSleepOverride(std::function<void(uint64_t roundedMicros)> sleeper) {
  SleepOverride& sleepOverride = GetSleepOverride();
  std::lock_guard<std::mutex> lock(sleepOverride.mutex);
  // Read before the move, because moving from sleeper leaves it in an unspecified state.
  const bool installed = static_cast<bool>(sleeper);
  sleepOverride.sleeper = std::move(sleeper);
  sleepOverride.installed.store(installed, std::memory_order_release);
}

}  // namespace kit
