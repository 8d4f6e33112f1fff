/*
 * Checks the drop-shadow strip below a header. Its gradient runs from black at alpha 0x3c (60) at
 * the top to fully transparent at the bottom, with ten inner stops whose alpha follows a quadratic
 * fall-off. When painted, the strip darkens pixels less with each row down, the same across its
 * width, and lets clicks through to the controls beneath.
 */
#include "plugin/ui/HorizontalDropShadow.h"

#include <gtest/gtest.h>

namespace {

TEST(HorizontalDropShadow, GradientHasTheQuadraticStops) {
  const juce::ColourGradient gradient = HorizontalDropShadow::makeGradient(30.0f);
  ASSERT_EQ(gradient.getNumColours(), 12);
  EXPECT_EQ(gradient.getColour(0).getARGB(), 0x3c000000u);
  EXPECT_EQ(gradient.getColour(11).getAlpha(), 0);
  // Position 0.05 (x = 0.95): 60 * 0.9025 = 54.15 -> 54; position 0.95 (x = 0.05): 0.15 -> 0.
  struct Stop {
    double position;
    int alpha;
  };
  const Stop stops[] = {{0.05, 54}, {0.15, 43}, {0.25, 34}, {0.35, 25}, {0.45, 18},
                        {0.55, 12}, {0.65, 7},  {0.75, 4},  {0.85, 1},  {0.95, 0}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(gradient.getColourPosition(i + 1), stops[i].position, 1e-6) << i;
    EXPECT_EQ(gradient.getColour(i + 1).getAlpha(), stops[i].alpha) << i;
  }
}

TEST(HorizontalDropShadow, PixelsFadeFromTheTopEdge) {
  HorizontalDropShadow shadow;
  shadow.setBounds(0, 0, 100, 30);
  bool clicksOnShadow = true;
  bool clicksOnChildren = true;
  shadow.getInterceptsMouseClicks(clicksOnShadow, clicksOnChildren);
  EXPECT_FALSE(clicksOnShadow);  // the controls under the shadow stay clickable
  juce::Image image(juce::Image::ARGB, 100, 30, true);
  {
    juce::Graphics g(image);
    g.fillAll(juce::Colours::white);
    shadow.paintEntireComponent(g, false);
  }
  // Black over white: the darker, the more shadow.
  const auto darkness = [&image](int y) { return 255 - image.getPixelAt(50, y).getRed(); };
  // The tolerance allows for sampling between gradient stops. The top row is close to the full
  // alpha of 60.
  EXPECT_NEAR(darkness(0), 60, 4);
  EXPECT_NEAR(darkness(15), 15, 4);
  EXPECT_LE(darkness(29), 1);
  // Each row is no darker than the one above it.
  for (int y = 1; y < 30; ++y) EXPECT_LE(darkness(y), darkness(y - 1)) << y;
  // Same across the strip.
  EXPECT_EQ(image.getPixelAt(0, 10), image.getPixelAt(99, 10));
}

}  // namespace
