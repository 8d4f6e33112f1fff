#include "plugin/ui/InfoTile.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Palette.h"

namespace {

constexpr float kValueTop = 18.0f;
constexpr float kValueHeight = 30.0f;
constexpr float kTextIndent = 6.0f;
constexpr float kUnitGap = 12.0f;
constexpr float kUnitHeight = 30.0f;
constexpr float kValueFontSize = 30.0f;
constexpr float kUnitFontSize = 10.0f;

}  // namespace

InfoTile::InfoTile() = default;

void InfoTile::setValue(const juce::String& value) {
  value_ = value;
  repaint();
}

void InfoTile::setUnit(const juce::String& unit) {
  unit_ = unit;
  repaint();
}

void InfoTile::paint(juce::Graphics& g) {
  Tile::paint(g);

  const auto area = getValueArea();
  const float top = juce::jmin(area.getHeight(), kValueTop);
  const float valueHeight = juce::jmin(area.getHeight() - top, kValueHeight);
  const float textWidth = juce::jmax(0.0f, area.getWidth() - kTextIndent);
  const float textX = area.getX() + kTextIndent;

  g.setColour(Palette::text);
  g.setFont(boldFont(kValueFontSize));
  g.drawText(value_, juce::Rectangle<float>(textX, area.getY() + top, textWidth, valueHeight),
             juce::Justification::topLeft, true);

  const float gap = juce::jmin(area.getHeight() - top - valueHeight, kUnitGap);
  const float unitY = area.getY() + top + valueHeight + gap;
  const float unitHeight = juce::jmin(area.getBottom() - unitY, kUnitHeight);
  g.setColour(Palette::accent);
  g.setFont(regularFont(kUnitFontSize));
  g.drawText(unit_, juce::Rectangle<float>(textX, unitY, textWidth, unitHeight),
             juce::Justification::topLeft, true);
}
