/*
 * Paints a vertical gradient over the whole component, from the shadow colour at the top to
 * transparent black at the bottom. The gradient is rebuilt from the current height on each paint.
 */
#include "plugin/ui/HorizontalDropShadow.h"

#include <cmath>

namespace {

const juce::Colour kShadowColour{0x3c000000u};
// Stops at x = 0.05, 0.15, ... 0.95 (position 1 - x) with alpha scaled by x squared: the
// quadratic fade a linear gradient alone cannot give.
constexpr int kExtraStops = 10;
constexpr double kFirstStop = 0.05;
constexpr double kStopStep = 0.1;

}  // namespace

HorizontalDropShadow::HorizontalDropShadow() { setInterceptsMouseClicks(false, false); }

juce::ColourGradient HorizontalDropShadow::makeGradient(float height) {
  juce::ColourGradient gradient(kShadowColour, 0.0f, 0.0f, juce::Colours::transparentBlack,
                                0.0f, height, false);
  const int baseAlpha = kShadowColour.getAlpha();
  for (int stop = 0; stop < kExtraStops; ++stop) {
    const double x = kFirstStop + kStopStep * stop;
    // At x = 0.5 the stop sits mid-strip with a quarter of the base alpha; at x = 0.95, near the
    // top, it keeps about nine tenths.
    const int alpha = juce::jmin(255, static_cast<int>(std::lround(baseAlpha * x * x)));
    gradient.addColour(1.0 - x, kShadowColour.withAlpha(static_cast<juce::uint8>(alpha)));
  }
  return gradient;
}

void HorizontalDropShadow::paint(juce::Graphics& g) {
  g.setGradientFill(makeGradient(static_cast<float>(getHeight())));
  g.fillRect(getLocalBounds());
}
