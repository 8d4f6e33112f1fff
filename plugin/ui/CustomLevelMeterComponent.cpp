/*
 * Draws the meter as equal columns, one per channel, with kColumnGap between them. Each column is
 * clipped to a rounded rectangle and filled with the darkened meter background. It is then filled
 * from the bottom to the height the scale gives for the channel's level.
 */
#include "plugin/ui/CustomLevelMeterComponent.h"

#include "plugin/ui/Palette.h"

namespace {

constexpr double kMinimumDecibels = -60.0;
constexpr float kColumnCornerSize = 3.35317f;
constexpr float kBackgroundDarkening = 0.4f;

std::vector<double> ColumnTicks() {
  return {-60.0, -40.0, -30.0, -24.0, -20.0, -16.0, -12.0, -9.0, -6.0, -3.0, -2.0, -1.0, 0.0};
}

}  // namespace

CustomLevelMeterComponent::CustomLevelMeterComponent()
    : qelm::LevelMeterComponent(&scale_), scale_(kMinimumDecibels, ColumnTicks()) {}

void CustomLevelMeterComponent::paint(juce::Graphics& g) {
  const int32_t count = getNumChannels();
  if (count <= 0) return;

  const auto bounds = getLocalBounds().toFloat();
  // The gaps are taken out first: 100 pixels over two channels gives columns 47.5 wide.
  const float barWidth =
      (bounds.getWidth() - static_cast<float>(count - 1) * kColumnGap) / static_cast<float>(count);
  const juce::Colour columnBackground = Palette::meterBackground.darker(kBackgroundDarkening);

  float barX = bounds.getX();
  for (int32_t channel = 0; channel < count; ++channel) {
    // Clamped so that a column never runs past the right edge and never has a negative width.
    const float width = juce::jmax(0.0f, juce::jmin(barWidth, bounds.getRight() - barX));
    const auto position = static_cast<float>(scale_.gainToPosition(getLevel(channel)));
    const float filled = position * bounds.getHeight();

    // Restores the clip after each column, so the next column is not clipped to this one.
    juce::Graphics::ScopedSaveState state(g);
    juce::Path column;
    column.addRoundedRectangle(barX, bounds.getY(), width, bounds.getHeight(), kColumnCornerSize);
    g.reduceClipRegion(column);
    g.setColour(columnBackground);
    g.fillAll();
    g.setColour(Palette::meterBar);
    g.fillRect(juce::Rectangle<float>(barX, bounds.getBottom() - filled, width, filled));

    barX += barWidth + kColumnGap;
  }
}
