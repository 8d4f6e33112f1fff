#ifndef ORVANE_TESTING_FAKECLOCK_H
#define ORVANE_TESTING_FAKECLOCK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/support/Clock.h"

namespace orvane {
namespace testing {

// Replaces the kit's monotonic clock for the life of the object: GetMonotonicMicros() returns
// the fake time on every thread until the test moves it with Advance or Set. The real clock
// comes back when the object goes away. One at a time.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(uint64_t startMicros = 1000000)
      : now_(std::make_shared<std::atomic<uint64_t>>(startMicros)) {
    std::shared_ptr<std::atomic<uint64_t>> now = now_;
    kit::SetMonotonicClockOverride([now] { return now->load(); });
  }
  ~ScopedFakeClock() { kit::SetMonotonicClockOverride(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  uint64_t Now() const { return now_->load(); }
  void Set(uint64_t micros) { now_->store(micros); }
  void Advance(uint64_t micros) { now_->fetch_add(micros); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> now_;
};

// Replaces the kit's sleep (SleepMicros) for the life of the object: every sleep returns at once
// after recording its duration (rounded up to whole milliseconds, in microseconds) and, when a
// fake clock is given, moving that clock on by the same amount, so that a thread that sleeps
// sees its time pass without any real waiting. One at a time.
class ScopedFakeSleep {
 public:
  explicit ScopedFakeSleep(ScopedFakeClock* clock = nullptr) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    kit::SetSleepOverride([state, clock](uint64_t micros) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->sleeps.push_back(micros);
      }
      if (clock != nullptr) clock->Advance(micros);
      // A sleeping loop must still let the test's threads run.
      std::this_thread::yield();
    });
  }
  ~ScopedFakeSleep() { kit::SetSleepOverride(nullptr); }
  ScopedFakeSleep(const ScopedFakeSleep&) = delete;
  ScopedFakeSleep& operator=(const ScopedFakeSleep&) = delete;

  // Every sleep so far, oldest first.
  std::vector<uint64_t> GetSleeps() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->sleeps;
  }
  size_t GetNumSleeps() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->sleeps.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<uint64_t> sleeps;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace orvane

#endif
