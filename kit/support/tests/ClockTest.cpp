#include "kit/support/Clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/FakeClock.h"

namespace {

TEST(ClockTest, FakeClockDrivesTheMonotonicClockOnEveryThread) {
  const uint64_t realBefore = kit::GetMonotonicMicros();
  {
    orvane::testing::ScopedFakeClock clock(5000);
    EXPECT_EQ(kit::GetMonotonicMicros(), 5000u);
    clock.Advance(250);
    EXPECT_EQ(kit::GetMonotonicMicros(), 5250u);
    uint64_t seenOnOtherThread = 0;
    std::thread([&] { seenOnOtherThread = kit::GetMonotonicMicros(); }).join();
    EXPECT_EQ(seenOnOtherThread, 5250u);
    clock.Set(kit::TIME_NEVER - 1);
    EXPECT_EQ(kit::GetMonotonicMicros(), kit::TIME_NEVER - 1);
  }
  // The real clock is back, and it did not go backwards meanwhile.
  EXPECT_GE(kit::GetMonotonicMicros(), realBefore);
}

TEST(ClockTest, RealClocksAreSane) {
  const uint64_t a = kit::GetMonotonicMicros();
  const uint64_t b = kit::GetMonotonicMicros();
  EXPECT_LE(a, b);
  // Wall clock: after 2020-01-01 and before 2100-01-01, in microseconds since 1970.
  const uint64_t wall = kit::GetWallClockMicros();
  EXPECT_GT(wall, 1577836800ULL * 1000000ULL);
  EXPECT_LT(wall, 4102444800ULL * 1000000ULL);
  EXPECT_EQ(kit::TIME_NEVER, 0xFFFFFFFFFFFFFFFFULL);
}

}  // namespace
