#include "kit/support/LogRateLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One call of Count: at what time, with how many events, and what it should answer (the count
// is checked only when a line is due).
struct Call {
  uint64_t now;
  uint64_t numEvents;
  bool due;
  uint64_t count;
};

TEST(LogRateLimiterTest, LogsAtMostOneLineAnIntervalWithTheCountSinceThePreviousLine) {
  struct Case {
    const char* name;
    uint64_t intervalMicros;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"the first event is told at once, also at time 0", 1000000, {{0, 1, true, 1}}},
      {"events within the interval are counted, the first one after it tells them all",
       1000000,
       {{5000000, 1, true, 1},
        {5000001, 1, false, 0},
        {5999999, 1, false, 0},
        {6000000, 1, true, 3},
        {6000001, 1, false, 0}}},
      {"a call with several events counts them all",
       1000000,
       {{10, 4, true, 4}, {20, 3, false, 0}, {1000010, 2, true, 5}}},
      {"a call without events tells the unreported ones once the interval has passed",
       1000000,
       {{100, 1, true, 1},
        {200, 2, false, 0},
        {900, 0, false, 0},
        {1000100, 0, true, 2},
        {1000200, 0, false, 0},
        {3000000, 0, false, 0}}},
      {"with nothing counted, nothing is due",
       1000000,
       {{0, 0, false, 0}, {7000000, 0, false, 0}, {7000001, 1, true, 1}}},
      {"an interval of its own",
       250000,
       {{0, 1, true, 1}, {249999, 1, false, 0}, {250000, 1, true, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogRateLimiter limiter(c.intervalMicros);
    uint64_t unreported = 0;
    for (const Call& call : c.calls) {
      SCOPED_TRACE(call.now);
      uint64_t count = 0;
      EXPECT_EQ(limiter.Count(call.now, &count, call.numEvents), call.due);
      unreported += call.numEvents;
      if (call.due) {
        EXPECT_EQ(count, call.count);
        unreported = 0;
      }
      EXPECT_EQ(limiter.GetNumUnreported(), unreported);
    }
  }
}

// An owner that waits for events (an event loop) wakes when the line for the unreported ones is
// due, so a burst before a quiet spell is told by the end of its interval.
TEST(LogRateLimiterTest, TheLineForUnreportedEventsIsDueAtTheEndOfTheInterval) {
  constexpr uint64_t kNone = ~0ULL;
  kit::LogRateLimiter limiter;
  EXPECT_EQ(limiter.GetNextLineTime(), kNone) << "nothing counted";
  uint64_t count = 0;
  ASSERT_TRUE(limiter.Count(5000000, &count));
  EXPECT_EQ(limiter.GetNextLineTime(), kNone) << "everything told";
  ASSERT_FALSE(limiter.Count(5020000, &count));
  EXPECT_EQ(limiter.GetNextLineTime(), 6000000u);
  ASSERT_TRUE(limiter.Count(limiter.GetNextLineTime(), &count, 0));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(limiter.GetNextLineTime(), kNone);
}

TEST(LogRateLimiterTest, TheDefaultIntervalIsOneSecond) {
  kit::LogRateLimiter limiter;
  uint64_t count = 0;
  EXPECT_TRUE(limiter.Count(1, &count));
  EXPECT_FALSE(limiter.Count(1000000, &count));
  EXPECT_TRUE(limiter.Count(1000001, &count));
  EXPECT_EQ(count, 2u);
}

}  // namespace
