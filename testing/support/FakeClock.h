#ifndef ORVANE_TESTING_SUPPORT_FAKECLOCK_H
#define ORVANE_TESTING_SUPPORT_FAKECLOCK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Replaces the kit's sleep (SleepMicros) for the life of the object. Every sleep records its
// duration (rounded up to whole milliseconds, in microseconds) and, when a fake clock is given,
// moves that clock on by the same amount, so that a thread that sleeps sees its time pass without
// any real waiting.
//
// Sleeps return at once unless the test holds them: after Hold(), each sleep waits for a permit
// (AllowSleeps), so a test can park a timed loop inside its sleep, act, and let exactly one more
// cycle run. WaitForSleeps(n) waits until the n-th sleep has begun. A held loop must be let go
// (RunFreely) before anything joins it. One at a time.
class ScopedFakeSleep {
 public:
  explicit ScopedFakeSleep(ScopedFakeClock* clock = nullptr) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    kit::SetSleepOverride([state, clock](uint64_t micros) {
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->sleeps.push_back(micros);
        const bool parks = state->held && state->permits == 0;
        if (parks) ++state->parked;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return !state->held || state->permits > 0; });
        if (parks) --state->parked;
        if (state->held) --state->permits;
      }
      if (clock != nullptr) clock->Advance(micros);
      // A free-running loop must still let the test's threads run.
      std::this_thread::yield();
    });
  }
  ~ScopedFakeSleep() {
    RunFreely();
    kit::SetSleepOverride(nullptr);
  }
  ScopedFakeSleep(const ScopedFakeSleep&) = delete;
  ScopedFakeSleep& operator=(const ScopedFakeSleep&) = delete;

  // From now on each sleep waits for a permit.
  void Hold() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held = true;
    state_->permits = 0;
  }
  // Lets n more sleeps return.
  void AllowSleeps(uint32_t n) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->permits += n;
    state_->changed.notify_all();
  }
  // Sleeps return at once again.
  void RunFreely() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held = false;
    state_->changed.notify_all();
  }
  // Waits until at least n sleeps have begun; false after 20 s (a broken loop fails the test
  // instead of hanging it).
  bool WaitForSleeps(size_t n) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return state_->sleeps.size() >= n; });
  }

  // Waits until a thread is parked in a held sleep; false after 20 s. After Hold() this is the
  // way to know a free-running loop has come to rest: counting sleeps races with the loop.
  bool WaitUntilParked() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return state_->parked > 0; });
  }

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
    std::condition_variable changed;
    std::vector<uint64_t> sleeps;
    bool held = false;
    uint32_t permits = 0;
    uint32_t parked = 0;  // threads waiting in a held sleep
  };
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace orvane

#endif
