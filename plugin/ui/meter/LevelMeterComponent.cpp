/*
 * Paints a level meter's channels as bars and decides after each drain whether a repaint is
 * needed. The Subscriber base supplies the channel count, levels, peaks and scale. levelsUpdated
 * sets idle and calls requestRepaint. paint splits the bounds into one strip per channel, and
 * paintStrip draws each strip's bar and peak marker.
 */
#include "plugin/ui/meter/LevelMeterComponent.h"

#include <algorithm>

namespace qelm {

LevelMeterComponent::LevelMeterComponent(const Scale* viewScale) : LevelMeter::Subscriber(viewScale) {}

// Unlike the other constructor, this one subscribes to the meter at once.
LevelMeterComponent::LevelMeterComponent(LevelMeter& meter, const Scale* viewScale)
    : LevelMeter::Subscriber(viewScale) {
  meter.subscribe(*this);
}

LevelMeterComponent::~LevelMeterComponent() {
  // Leave the meter before the component part is gone, so no drain reaches a half-destroyed
  // view.
  subscription.unsubscribe();
}

void LevelMeterComponent::levelReceived(const LevelMeter::Entry& entry) {
  LevelMeter::Subscriber::levelReceived(entry);
}

void LevelMeterComponent::levelsUpdated() {
  // A channel is active when the higher of its peak and level lies above the quiet position. The
  // first such channel is enough.
  const Scale& shownScale = *getScale();
  for (int32_t i = 0; i < getNumChannels(); ++i) {
    const double shown = std::max(getPeak(i), getLevel(i));
    if (shownScale.gainToPosition(shown) > kQuietPosition) {
      requestRepaint();
      idle = false;
      return;
    }
  }
  // The first all-quiet drain after activity still repaints once, so that the bars drawn last time
  // get cleared. Later quiet drains skip the repaint.
  if (!idle) requestRepaint();
  idle = true;
}

// Nothing to do here; the new count shows at the next drain's repaint.
void LevelMeterComponent::numChannelsChanged(int32_t) {}

void LevelMeterComponent::requestRepaint() { repaint(); }

void LevelMeterComponent::paint(juce::Graphics& g) {
  const juce::Rectangle<float> bounds = getLocalBounds().toFloat();
  const bool horizontal = bounds.getWidth() > bounds.getHeight();
  const int32_t count = getNumChannels();

  if (count > 0) {
    const float across = horizontal ? bounds.getHeight() : bounds.getWidth();
    // Example: 40 wide with two channels gives (40 - 1) / 2 = 19.5, so the strips start at 0 and
    // 20.5.
    const float thickness = (across - kStripGap * static_cast<float>(count - 1)) / static_cast<float>(count);
    float offset = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
      // Gap and thickness are clamped to what is left, so no strip reaches past the far edge or
      // gets a negative size.
      if (i > 0) offset += std::min(kStripGap, std::max(across - offset, 0.0f));
      const float stripThickness = std::max(std::min(thickness, across - offset), 0.0f);
      const juce::Rectangle<float> strip =
          horizontal ? juce::Rectangle<float>(bounds.getX(), bounds.getY() + offset, bounds.getWidth(), stripThickness)
                     : juce::Rectangle<float>(bounds.getX() + offset, bounds.getY(), stripThickness, bounds.getHeight());
      paintStrip(g, i, bounds, strip, horizontal);
      offset += stripThickness;
    }
  }

  g.setColour(juce::Colour(kBorderColour));
  g.drawRect(bounds, 1.0f);
}

void LevelMeterComponent::paintStrip(juce::Graphics& g, int32_t channel,
                                     juce::Rectangle<float> bounds,
                                     juce::Rectangle<float> strip, bool horizontal) {
  const Scale& shownScale = *getScale();
  const float level = static_cast<float>(shownScale.gainToPosition(getLevel(channel)));
  const float peak = static_cast<float>(shownScale.gainToPosition(getPeak(channel)));
  const juce::Colour bar(kBarColour);

  if (horizontal) {
    // Bars scale to the width less kFarEndRoom. On 200 pixels, full scale is 190 long, with its
    // peak line at x 190.
    const float length = std::max(level * (bounds.getWidth() - kFarEndRoom), 0.0f);
    g.setColour(bar);
    g.fillRect(strip.getX(), strip.getY(), length, strip.getHeight());
    g.setColour(bar.brighter(kMarkerBrightening));
    g.drawVerticalLine(juce::roundToInt(peak * (bounds.getWidth() - kFarEndRoom)), strip.getY(),
                       strip.getBottom());
  } else {
    // Positions count up from the bottom. On 200 pixels, full scale gives a top of 10, where the
    // peak line is also drawn.
    const float top = bounds.getHeight() - level * (bounds.getHeight() - kFarEndRoom) + strip.getY();
    g.setColour(bar);
    g.fillRect(strip.getX(), top, strip.getWidth(), std::max(strip.getBottom() - top, 0.0f));
    g.setColour(bar.brighter(kMarkerBrightening));
    g.drawHorizontalLine(juce::roundToInt(bounds.getHeight() - peak * (bounds.getHeight() - kFarEndRoom)),
                         strip.getX(), strip.getRight());
  }
}

}  // namespace qelm
