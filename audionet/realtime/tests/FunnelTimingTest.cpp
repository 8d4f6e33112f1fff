/*
 * Checks FunnelTiming, which turns the times of a funnel's pushes into a predicted time for the
 * next push, and its static PlanPickupWake, which turns such a prediction into a pickup thread's
 * target and sleep. The NotePush tests feed microsecond times starting at kStart, at intervals
 * measured against kPeriod. They then read back the last timing update, the sum of the interval
 * history and the prediction. The wake-plan tests call the static method alone, from tables of
 * cases.
 */
#include "audionet/realtime/FunnelTiming.h"

#include <gtest/gtest.h>

namespace audionet {
namespace {

// 512 frames per chunk at 48,000 frames per second.
constexpr uint64_t kPeriod = 10666;
// Any time well above zero will do; in the wake-plan tests a predicted time of 0 stands for "no
// plan yet".
constexpr uint64_t kStart = 5000000;

TEST(FunnelTimingTest, TheFirstPushOnlyStartsTheMeasuring) {
  FunnelTiming timing(kPeriod);
  uint64_t predicted = 0;
  // The first push has no earlier one to measure from, so no plan is made and predicted is left as
  // it was.
  EXPECT_FALSE(timing.NotePush(kStart, predicted));
  EXPECT_EQ(timing.GetLastTimingUpdate(), kStart);
  EXPECT_EQ(predicted, 0u);
}

TEST(FunnelTimingTest, PushesCloseTogetherCountAsOneAndPausesRestartTheMeasuring) {
  struct Case {
    const char* name;
    uint64_t interval;
    bool plans;
    uint64_t lastUpdateAfter;  // relative to the first push
  };
  // Where the cases fall: an interval under kPeriod / 2 (5333) is dropped and leaves the last
  // update where it was. From 5333 to 21331 it enters the history. From 2 * kPeriod (21332) on,
  // measuring restarts at the new push and the history stays empty.
  const Case cases[] = {
      {"3 ms after: a piece of the same block, ignored", 3000, false, 0},
      {"just under half a period: ignored", kPeriod / 2 - 1, false, 0},
      {"half a period: counted", kPeriod / 2, true, kPeriod / 2},
      {"one period: counted", kPeriod, true, kPeriod},
      {"just under two periods: counted", 2 * kPeriod - 1, true, 2 * kPeriod - 1},
      {"two periods: restarts without entering the history", 2 * kPeriod, false, 2 * kPeriod},
      {"30 ms after: restarts without entering the history", 30000, false, 30000},
  };
  for (const Case& c : cases) {
    FunnelTiming timing(kPeriod);
    uint64_t predicted = 0;
    (void)timing.NotePush(kStart, predicted);
    EXPECT_EQ(timing.NotePush(kStart + c.interval, predicted), c.plans) << c.name;
    EXPECT_EQ(timing.GetLastTimingUpdate(), kStart + c.lastUpdateAfter) << c.name;
    // Only a counted interval reaches the sum; both a dropped one and a restart leave it at 0.
    EXPECT_EQ(timing.GetIntervalSum(), c.plans ? c.interval : 0) << c.name;
  }
}

TEST(FunnelTimingTest, EarlyPlansCountEmptySlotsAsZero) {
  FunnelTiming timing(kPeriod);
  uint64_t predicted = 0;
  (void)timing.NotePush(kStart, predicted);
  ASSERT_TRUE(timing.NotePush(kStart + kPeriod, predicted));
  // One interval known: the average is a tenth of it.
  const uint64_t average = kPeriod / 10;
  // With kPeriod 10666 the average is 1066, so the plan lands 1066 + 21 microseconds after the
  // push: the average plus a fiftieth of it.
  EXPECT_EQ(predicted, kStart + kPeriod + average + average / 50);
}

TEST(FunnelTimingTest, TenRegularIntervalsPlanOnePeriodAndTwoPercentAfterThePush) {
  FunnelTiming timing(kPeriod);
  uint64_t predicted = 0;
  uint64_t now = kStart;
  (void)timing.NotePush(now, predicted);
  for (int i = 0; i < 10; ++i) {
    now += kPeriod;
    ASSERT_TRUE(timing.NotePush(now, predicted));
  }
  // Ten intervals of 10666 fill the history, so the average is the period itself and the plan is
  // 10666 + 213 after the last push.
  EXPECT_EQ(predicted, now + kPeriod + kPeriod / 50);

  // The history is a moving window: ten more intervals of 11,000 replace every old entry.
  for (int i = 0; i < 10; ++i) {
    now += 11000;
    ASSERT_TRUE(timing.NotePush(now, predicted));
  }
  // 110000 is ten times 11000, so none of the 10666 intervals is left in the window.
  EXPECT_EQ(timing.GetIntervalSum(), 110000u);
  EXPECT_EQ(predicted, now + 11000 + 11000 / 50);
}

TEST(FunnelTimingTest, PickupWakePlans) {
  struct Case {
    const char* name;
    uint64_t now, predicted, lastTarget;
    uint64_t target, sleep;
    bool capped;
  };
  const uint64_t now = kStart;
  // A prediction of 0, or one equal to lastTarget, is stale and gives a quarter period. A fresh
  // one is used as it stands, even when already past (sleep 0). Only the sleep is capped at two
  // periods (21332); the target keeps the plan.
  const Case cases[] = {
      {"no plan yet: a quarter period from now", now, 0, 0, now + kPeriod / 4, kPeriod / 4, false},
      {"stale plan (the last target): a quarter period", now, now - 5, now - 5,
       now + kPeriod / 4, kPeriod / 4, false},
      {"fresh plan ahead: sleep until it", now, now + 7000, now - 4000, now + 7000, 7000, false},
      {"fresh plan already due: no sleep", now, now - 100, now - 4000, now - 100, 0, false},
      {"plan exactly two periods ahead: not capped", now, now + 2 * kPeriod, 0,
       now + 2 * kPeriod, 2 * kPeriod, false},
      {"plan further ahead: capped at two periods", now, now + 2 * kPeriod + 1, 0,
       now + 2 * kPeriod + 1, 2 * kPeriod, true},
  };
  for (const Case& c : cases) {
    const FunnelTiming::WakePlan plan =
        FunnelTiming::PlanPickupWake(c.now, c.predicted, c.lastTarget, kPeriod);
    EXPECT_EQ(plan.target, c.target) << c.name;
    EXPECT_EQ(plan.sleepMicros, c.sleep) << c.name;
    EXPECT_EQ(plan.sleepWasCapped, c.capped) << c.name;
    if (c.capped) {
      // wantedSleep keeps the sleep the plan asked for before the cap.
      EXPECT_EQ(plan.wantedSleep, 2 * kPeriod + 1) << c.name;
    }
  }
}

TEST(FunnelTimingTest, WithNoPushesThePickupThreadLooksEveryQuarterPeriod) {
  // 2,666 microseconds, which the kit's sleep rounds up to 3 ms.
  uint64_t now = kStart;
  uint64_t lastTarget = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    // predicted is 0 in every cycle, so each plan is a quarter period: 10666 / 4 is 2666 in
    // integer division.
    const FunnelTiming::WakePlan plan = FunnelTiming::PlanPickupWake(now, 0, lastTarget, kPeriod);
    EXPECT_EQ(plan.sleepMicros, 2666u) << "cycle " << cycle;
    // Each cycle moves on by the 3 ms the sleep really takes and feeds the last target back in.
    now += 3000;
    lastTarget = plan.target;
  }
}

}  // namespace
}  // namespace audionet
