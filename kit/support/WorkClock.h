#ifndef KIT_SUPPORT_WORKCLOCK_H
#define KIT_SUPPORT_WORKCLOCK_H

#include <cstdint>

namespace kit {

// The calling thread's CPU time (GetThreadCpuMicros), microseconds, read cheaply enough for a
// loop to read it for every Message it handles. The thread's CPU clock is a system call, which
// costs several times what a small Message costs the loop; the monotonic clock is not. So the
// CPU clock is read only when the monotonic clock has moved kMaxStaleMicros since it was last
// read, and in between this clock moves with the monotonic one, as if the thread ran all the
// time.
//
// What holds: at every read, what it tells is at least the thread's CPU time since the first
// read and less than kMaxStaleMicros more than it. So a difference of two reads is the thread's
// CPU time between them within kMaxStaleMicros either way: a preemption, a page fault or a wait
// for a lock is left out when it lasts longer than that, and at most that much of one is in.
// It never goes backwards.
//
// One object per thread that reads it: a read on another thread than the last one's counts that
// thread's time from there on.
class WorkClock {
 public:
  // How far it may be ahead of the thread's CPU time: a CPU clock read at most once per this
  // much of the loop's time (under 2% of a busy loop where the read costs 2 us, as on a virtual
  // machine), and about a twentieth of an address's burst when a hundred addresses owe (about
  // 2.4 ms of the loop's time each).
  static constexpr uint64_t kMaxStaleMicros = 100;

  using Source = uint64_t (*)();

  // The calling thread's CPU clock, bounded by the real monotonic clock (never the tests'
  // fake one: the work is real).
  WorkClock();
  // Other clocks, for tests: cpu stands for the thread's CPU clock, wall for the monotonic one.
  WorkClock(Source cpu, Source wall) : cpu_(cpu), wall_(wall) {}

  uint64_t Read();

 private:
  Source cpu_;
  Source wall_;
  // The CPU clock and the monotonic clock at the last read of the CPU clock (the first read
  // reads both), and what this clock told then, less the CPU time before its first read.
  uint64_t cpuMark_ = 0;
  uint64_t wallMark_ = 0;
  uint64_t base_ = 0;
  bool started_ = false;
  // The most it has told: it never tells less.
  uint64_t told_ = 0;
};

}  // namespace kit

#endif
