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
// A unit a little too wide for its tile ("listeners" in the 500 x 300 editor) is squeezed
// horizontally by at most this much, which the eye does not notice; only a unit that needs more
// gets a smaller size, one step at a time, down to the buttons' text size.
constexpr float kUnitMinimumHorizontalScale = 0.85f;
constexpr float kUnitSmallestFontSize = 0.0f;

// Whether the arrangement holds the whole text, not a shortened one ending in an ellipsis.
bool holdsWholeText(juce::GlyphArrangement& glyphs, const juce::String& text) {
  const juce::String trimmed = text.trim();
  if (glyphs.getNumGlyphs() != trimmed.length()) return false;
  for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
    if (glyphs.getGlyph(i).getCharacter() != trimmed[i]) return false;
  return true;
}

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

  g.setColour(Palette::text);
  g.setFont(boldFont(kValueFontSize));
  g.drawText(value_, getValueTextArea(), juce::Justification::topLeft, true);

  g.setColour(Palette::accent);
  layOutUnit(unit_, getUnitArea()).draw(g);
}

juce::Rectangle<float> InfoTile::getValueTextArea() const {
  const auto area = getValueArea();
  const float top = juce::jmin(area.getHeight(), kValueTop);
  const float valueHeight = juce::jmin(area.getHeight() - top, kValueHeight);
  const float textWidth = juce::jmax(0.0f, area.getWidth() - kTextIndent);
  return {area.getX() + kTextIndent, area.getY() + top, textWidth, valueHeight};
}

juce::Rectangle<float> InfoTile::getUnitArea() const {
  const auto area = getValueArea();
  const auto valueText = getValueTextArea();
  const float gap = juce::jmin(area.getBottom() - valueText.getBottom(), kUnitGap);
  const float unitY = valueText.getBottom() + gap;
  const float unitHeight = juce::jmin(area.getBottom() - unitY, kUnitHeight);
  return {valueText.getX(), unitY, valueText.getWidth(), unitHeight};
}

juce::GlyphArrangement InfoTile::layOutUnit(const juce::String& unit,
                                            juce::Rectangle<float> area) {
  juce::GlyphArrangement glyphs;
  for (float size = kUnitFontSize;; size -= 1.0f) {
    glyphs.clear();
    glyphs.addFittedText(regularFont(size), unit, area.getX(), area.getY(), area.getWidth(),
                         area.getHeight(), juce::Justification::topLeft, 1,
                         kUnitMinimumHorizontalScale);
    // The smallest size takes the ellipsis when even it does not fit.
    if (holdsWholeText(glyphs, unit) || size <= kUnitSmallestFontSize) return glyphs;
  }
}
