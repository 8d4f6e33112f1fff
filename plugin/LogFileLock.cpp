#include "plugin/LogFileLock.h"

#include <algorithm>
#include <thread>

LogFileLock::Attempt LogFileLock::tryLockFor(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::microseconds pause = kFirstPollPause;
  for (;;) {
    const Attempt attempt = tryLockOnce();
    if (attempt != Attempt::busy) return attempt;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Attempt::busy;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPollPause);
  }
}
