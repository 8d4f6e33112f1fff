#include "kit/support/WorkClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "kit/support/Clock.h"

namespace kit {
namespace {

// The clocks a WorkClock under test reads: moved by the test, the CPU clock's reads counted.
uint64_t gCpu = 0;
uint64_t gWall = 0;
uint32_t gCpuReads = 0;
uint64_t FakeCpu() {
  ++gCpuReads;
  return gCpu;
}
uint64_t FakeWall() { return gWall; }

class WorkClockTest : public ::testing::Test {
 protected:
  WorkClockTest() {
    gCpu = 5000;
    gWall = 1000000;
    gCpuReads = 0;
  }
  WorkClock clock_{&FakeCpu, &FakeWall};
};

// Read for every small Message, it reads the thread's CPU clock (a system call) only once per
// kMaxStaleMicros of the monotonic clock.
TEST_F(WorkClockTest, ReadsTheCpuClockOncePerBound) {
  constexpr uint64_t kStep = 7;
  (void)clock_.Read();
  const uint32_t numReads = 100 * static_cast<uint32_t>(WorkClock::kMaxStaleMicros / kStep);
  for (uint32_t i = 0; i < numReads; ++i) {
    gWall += kStep;
    gCpu += kStep;
    (void)clock_.Read();
  }
  const uint64_t elapsed = uint64_t{numReads} * kStep;
  EXPECT_LE(gCpuReads, 1 + elapsed / WorkClock::kMaxStaleMicros);
  EXPECT_GE(gCpuReads, elapsed / (WorkClock::kMaxStaleMicros + kStep));
}

// Whatever the thread does between reads (runs, is preempted, waits a little or long), it is
// never behind the thread's CPU time since the first read, never kMaxStaleMicros or more ahead
// of it, and never goes backwards.
TEST_F(WorkClockTest, StaysWithinTheBoundOfTheThreadsCpuTime) {
  struct Case {
    const char* name;
    uint64_t maxStep;      // the most the monotonic clock moves between two reads
    uint32_t runPercent;   // how much of that the thread runs, at most
  };
  const Case cases[] = {
      {"runs all the time, read often", 20, 100},
      {"runs half the time, read often", 20, 50},
      {"waits mostly, read often", 30, 5},
      {"preempted for long stretches", 20000, 10},
      {"around the bound", 2 * WorkClock::kMaxStaleMicros, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkClock clock(&FakeCpu, &FakeWall);
    std::mt19937 random(64);
    const uint64_t cpuStart = gCpu;
    const uint64_t first = clock.Read();
    uint64_t last = first;
    for (int i = 0; i < 20000; ++i) {
      const uint64_t step = random() % (c.maxStep + 1);
      gWall += step;
      gCpu += step * (random() % (c.runPercent + 1)) / 100;
      const uint64_t told = clock.Read() - first;
      const uint64_t ran = gCpu - cpuStart;
      ASSERT_GE(told + first, last) << "went backwards at read " << i;
      ASSERT_GE(told, ran) << "behind at read " << i;
      ASSERT_LT(told, ran + WorkClock::kMaxStaleMicros) << "too far ahead at read " << i;
      last = told + first;
    }
  }
}

// Read on another thread from some point on (a loop that moved), whose CPU clock stands lower:
// it goes on from where it was.
TEST_F(WorkClockTest, AnotherThreadsLowerClockNeverTakesItBack) {
  (void)clock_.Read();
  gWall += 10 * WorkClock::kMaxStaleMicros;
  gCpu += 500;
  const uint64_t before = clock_.Read();
  gCpu = 100;
  gWall += 10 * WorkClock::kMaxStaleMicros;
  EXPECT_GE(clock_.Read(), before);
  gCpu += 300;
  gWall += 10 * WorkClock::kMaxStaleMicros;
  EXPECT_EQ(clock_.Read(), before + 300);
}

// The thread's CPU clock, and the work clock that reads it, leave out what a thread waited:
// one thread waits while another runs 10 ms. Nothing sleeps: the wait is as long as the work.
TEST(ThreadCpuClockTest, WhatAThreadWaitedIsNotItsTime) {
  struct Case {
    const char* name;
    std::function<std::function<uint64_t()>()> makeClock;
  };
  const Case cases[] = {
      {"the thread's CPU clock", [] { return std::function<uint64_t()>(&GetThreadCpuMicros); }},
      {"the work clock",
       [] {
         auto clock = std::make_shared<WorkClock>();
         return std::function<uint64_t()>([clock] { return clock->Read(); });
       }},
  };
  // Several ticks of the coarsest CPU clock (wine reads a thread's time in 10 ms ticks, so a
  // waiting thread's own start-up may read as one), so that half of it still tells waiting from
  // working.
  constexpr uint64_t kWork = 100 * 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> waiting;
    std::promise<void> done;
    uint64_t waited = 0;
    std::thread waiter([&] {
      const std::function<uint64_t()> clock = c.makeClock();
      const uint64_t before = clock();
      waiting.set_value();
      done.get_future().wait();
      waited = clock() - before;
    });
    waiting.get_future().wait();
    const uint64_t wallStart = GetMonotonicMicros();
    const uint64_t start = GetThreadCpuMicros();
    // Both clocks past kWork: a CPU clock that moves in scheduler ticks (Windows: about 16 ms)
    // may pass it before the wall clock does. Bounded in real time, should the CPU clock stand
    // still.
    constexpr uint64_t kSafetyBound = 20 * 1000 * 1000;
    while ((GetThreadCpuMicros() - start < kWork || GetMonotonicMicros() - wallStart < kWork) &&
           GetMonotonicMicros() - wallStart < kSafetyBound) {
    }
    EXPECT_GE(GetThreadCpuMicros() - start, kWork) << "the CPU clock stood still";
    EXPECT_GE(GetMonotonicMicros() - wallStart, kWork) << "a thread ran faster than time";
    done.set_value();
    waiter.join();
    EXPECT_LT(waited, kWork / 2);
  }
}

}  // namespace
}  // namespace kit
