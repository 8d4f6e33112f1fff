#ifndef PLUGIN_TESTS_FAKELOCKWAITCLOCK_H
#define PLUGIN_TESTS_FAKELOCKWAITCLOCK_H

#include <chrono>
#include <functional>
#include <utility>

#include "plugin/LogFileLock.h"

// Replaces the clock and the pause of every LogFileLock's wait for the life of the object: a
// pause moves the fake time on by what it asked and returns at once, so a wait costs no real
// time and the test reads how long it was. One at a time.
class FakeLockWaitClock {
 public:
  explicit FakeLockWaitClock(std::function<void()> onPause = {}) : onPause_(std::move(onPause)) {
    LogFileLock::setWaitClock([this] { return start_ + waited_; },
                              [this](std::chrono::microseconds pause) {
                                waited_ += pause;
                                ++numPauses_;
                                if (onPause_) onPause_();
                              });
  }
  ~FakeLockWaitClock() { LogFileLock::setWaitClock({}, {}); }
  FakeLockWaitClock(const FakeLockWaitClock&) = delete;
  FakeLockWaitClock& operator=(const FakeLockWaitClock&) = delete;

  // The time the waits have paused for since the object was made.
  std::chrono::microseconds waited() const { return waited_; }
  int numPauses() const { return numPauses_; }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::microseconds waited_{0};
  int numPauses_ = 0;
  std::function<void()> onPause_;
};

#endif
