/*
 * Holds the platform-independent part of the lock: the bounded polling wait around the platform's
 * single try. It reads a clock and pauses through function-local statics, which tests may replace.
 */
#include "plugin/LogFileLock.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

LogFileLock::WaitClock& waitClock() {
  static LogFileLock::WaitClock clock;
  return clock;
}

LogFileLock::WaitPause& waitPause() {
  static LogFileLock::WaitPause pause;
  return pause;
}

Clock::time_point readWaitClock() { return waitClock() ? waitClock()() : Clock::now(); }

void pauseWait(std::chrono::microseconds pause) {
  if (waitPause()) {
    waitPause()(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

void LogFileLock::setWaitClock(WaitClock clock, WaitPause pause) {
  waitClock() = std::move(clock);
  waitPause() = std::move(pause);
}

LogFileLock::Attempt LogFileLock::tryLockFor(std::chrono::milliseconds wait) {
  // The deadline is fixed once; with a wait of zero it is already reached, so one try is made and
  // busy returned.
  const Clock::time_point deadline = readWaitClock() + wait;
  std::chrono::microseconds pause = kFirstPollPause;
  for (;;) {
    const Attempt attempt = tryLockOnce();
    if (attempt != Attempt::busy) return attempt;
    const Clock::time_point now = readWaitClock();
    if (now >= deadline) return Attempt::busy;
    pauseWait(std::min(pause, std::chrono::ceil<std::chrono::microseconds>(deadline - now)));
    // Pauses run 100, 200, 400, 800, 1600, then 2000 µs each; the last is cut to the time left
    // before the deadline.
    pause = std::min(pause * 2, kLongestPollPause);
  }
}
