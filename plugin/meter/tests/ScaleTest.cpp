/*
 * Checks how the meter's scale maps decibels and linear gains to a 0 to 1 position and back, using
 * the dashboard scale, a scale with no ticks and the shared default. Judging by the cases, each
 * gap between neighbouring ticks takes an equal share of the range. With thirteen ticks from -60
 * to 0, each gap is 1/12, and values past either end clamp to 0 or 1.
 */
#include "plugin/meter/Scale.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/plugin/MeterTestSupport.h"

namespace {

using qelm::Scale;
using qelm_testing::dashboardScale;

TEST(ScaleTest, DecibelsMapBetweenTheTicksAroundThem) {
  struct Case {
    const char* name;
    double decibels;
    double position;
  };
  // -35 dB is half way through the second gap (-40 to -30), so (1 + 0.5) / 12. -2.5 dB is half way
  // through the tenth gap, so (9 + 0.5) / 12.
  const Case cases[] = {
      {"below the first tick", -80.0, 0.0},
      {"first tick", -60.0, 0.0},
      {"half way from -40 to -30", -35.0, 1.5 / 12.0},
      {"a tick", -12.0, 6.0 / 12.0},
      {"between -3 and -2", -2.5, 9.5 / 12.0},
      {"last tick", 0.0, 1.0},
      {"above the last tick", 6.0, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(dashboardScale().decibelsToPosition(c.decibels), c.position, 1e-12) << c.name;
}

TEST(ScaleTest, GainsMapThroughDecibelsWithTheMinimumAsFloor) {
  struct Case {
    const char* name;
    double gain;
    double position;
  };
  // The gain 10^(-35/20) must land where -35 dB does. Zero and negative gains have no logarithm
  // and are expected at the floor.
  const Case cases[] = {
      {"full scale", 1.0, 1.0},
      {"-35 dB", std::pow(10.0, -35.0 / 20.0), 0.125},
      {"below the minimum", 1e-6, 0.0},
      {"zero", 0.0, 0.0},
      {"negative", -0.5, 0.0},
      {"above full scale", 2.0, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(dashboardScale().gainToPosition(c.gain), c.position, 1e-12) << c.name;
}

TEST(ScaleTest, PositionsMapBackToDecibels) {
  EXPECT_DOUBLE_EQ(dashboardScale().positionToDecibels(0.125), -35.0);
  // Positions outside 0 to 1 read back as the first and last tick.
  EXPECT_DOUBLE_EQ(dashboardScale().positionToDecibels(-1.0), -60.0);
  EXPECT_DOUBLE_EQ(dashboardScale().positionToDecibels(2.0), 0.0);
  for (double decibels : {-59.0, -33.3, -10.0, -1.5})
    EXPECT_NEAR(dashboardScale().positionToDecibels(dashboardScale().decibelsToPosition(decibels)),
                decibels, 1e-9);
}

TEST(ScaleTest, AScaleWithoutTicksShowsEverythingAtTheBottom) {
  // With no gap to place a value in, every level shows at 0, and every position reads back as the
  // minimum, -50.
  const Scale empty(-50.0, {});
  EXPECT_EQ(empty.decibelsToPosition(0.0), 0.0);
  EXPECT_EQ(empty.gainToPosition(1.0), 0.0);
  EXPECT_EQ(empty.positionToDecibels(0.5), -50.0);
}

TEST(ScaleTest, TheDefaultScaleSpansMinus96DecibelsToZero) {
  const Scale& scale = Scale::getDefault();
  EXPECT_EQ(&scale, &Scale::getDefault());
  EXPECT_EQ(scale.getMinimumDecibels(), -96.0);
  ASSERT_EQ(scale.getTicks().size(), 13u);
  EXPECT_EQ(scale.getTicks().front(), -96.0);
  EXPECT_EQ(scale.getTicks().back(), 0.0);
  EXPECT_NEAR(scale.decibelsToPosition(-60.0), 2.0 / 12.0, 1e-12);
}

}  // namespace
