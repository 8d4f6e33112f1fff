#include "kit/support/WorkClock.h"

#include <algorithm>
#include <chrono>

#include "kit/support/Clock.h"

namespace kit {

namespace {

uint64_t RealMonotonicMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

WorkClock::WorkClock() : cpu_(&GetThreadCpuMicros), wall_(&RealMonotonicMicros) {}

uint64_t WorkClock::Read() {
  const uint64_t wall = wall_();
  if (started_ && wall >= wallMark_ && wall - wallMark_ < kMaxStaleMicros) {
    // Ahead of the thread's time by what it did not run since the mark: less than the bound.
    told_ = std::max(told_, base_ + (wall - wallMark_));
    return told_;
  }
  const uint64_t cpu = cpu_();
  // Less than at the mark: another thread reads it now, whose time counts from here.
  if (started_ && cpu >= cpuMark_) base_ += cpu - cpuMark_;
  started_ = true;
  cpuMark_ = cpu;
  wallMark_ = wall;
  // Where it told more than the thread ran, it stands still until the thread's time catches up.
  told_ = std::max(told_, base_);
  return told_;
}

}  // namespace kit
