#include "kit/support/Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/support/FakeClock.h"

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

TEST(ClockTest, SleepsAreWholeMillisecondsRoundedUp) {
  struct Case {
    const char* name;
    uint64_t micros;
    uint64_t millis;
  };
  const Case cases[] = {
      {"zero", 0, 0},
      {"one microsecond", 1, 1},
      {"just under", 999, 1},
      {"exact", 1000, 1},
      {"just over", 1001, 2},
      {"a quarter period at 512/48000", 2666, 3},
      {"largest", kit::TIME_NEVER, kit::TIME_NEVER / 1000 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::MicrosToMillisRoundedUp(c.micros), c.millis) << c.name;
  }
}

TEST(ClockTest, FakeSleepRecordsRoundedSleepsAndMovesTheFakeClock) {
  orvane::testing::ScopedFakeClock clock(5000);
  orvane::testing::ScopedFakeSleep sleep(&clock);
  kit::SleepMicros(0);  // no sleep at all
  kit::SleepMicros(2666);
  std::thread([] { kit::SleepMicros(1000); }).join();
  EXPECT_EQ(sleep.GetSleeps(), (std::vector<uint64_t>{3000, 1000}));
  EXPECT_EQ(kit::GetMonotonicMicros(), 9000u);
}

TEST(ClockTest, RealSleepLastsAtLeastTheRoundedTime) {
  // A lower bound only: how much longer the system lets a thread sleep is not ours to test.
  const uint64_t before = kit::GetMonotonicMicros();
  kit::SleepMicros(1);
  EXPECT_GE(kit::GetMonotonicMicros() - before, 1000u);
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

TEST(ClockTest, LocalWallClockIsUtcPlusAWholeQuarterHourZoneOffset) {
  const int64_t utc = static_cast<int64_t>(kit::GetWallClockMicros());
  const int64_t local = static_cast<int64_t>(kit::GetLocalWallClockMicros());
  const int64_t offset = local - utc;
  constexpr int64_t kQuarterHour = 15LL * 60 * 1000000;
  constexpr int64_t kFourteenHours = 14LL * 3600 * 1000000;
  EXPECT_LE(offset, kFourteenHours + 1000000);
  EXPECT_GE(offset, -kFourteenHours);
  // The two reads lie at most a second apart; zones are whole quarter hours from UTC.
  const int64_t rounded =
      static_cast<int64_t>(std::llround(static_cast<double>(offset) / kQuarterHour)) * kQuarterHour;
  EXPECT_LT(std::llabs(offset - rounded), 1000000);
}

}  // namespace

// Both rules at the edges: a TIME_NEVER period, sums that reach TIME_NEVER exactly, and sums
// that would wrap round.
TEST(ClockTest, SaturatingTimeArithmeticAtTheEdges) {
  constexpr uint64_t kNever = kit::TIME_NEVER;
  struct Case {
    const char* name;
    uint64_t time;
    uint64_t delta;
    uint64_t expectedSum;       // SaturatingTimeAdd
    uint64_t expectedDeadline;  // SaturatingDeadline
  };
  const Case cases[] = {
      {"plain sum", 1000, 250, 1250, 1250},
      {"zero delta", 1000, 0, 1000, 1000},
      {"never delta", 1000, kNever, kNever, kNever},
      {"never delta at zero", 0, kNever, kNever, kNever},
      {"sum reaches never exactly", kNever - 10, 10, kNever, kNever - 1},
      {"sum one below never", kNever - 10, 9, kNever - 1, kNever - 1},
      {"sum would wrap", kNever - 10, 11, kNever, kNever - 1},
      {"huge finite delta", 5, kNever - 1, kNever, kNever - 1},
      {"time already never", kNever, 1, kNever, kNever - 1},
      {"time never, zero delta", kNever, 0, kNever, kNever - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::SaturatingTimeAdd(c.time, c.delta), c.expectedSum) << c.name;
    EXPECT_EQ(kit::SaturatingDeadline(c.time, c.delta), c.expectedDeadline) << c.name;
  }
}
