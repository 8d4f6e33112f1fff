#ifndef PLUGIN_UI_INFOTILE_H
#define PLUGIN_UI_INFOTILE_H

#include "plugin/ui/Tile.h"

// A dashboard tile that shows one value in large bold digits over its unit ("48.0" over "kHz",
// "2" over "listeners"). The unit is always shown whole where it can be (see layOutUnit). Its
// button has no text, so it takes no room. Message thread only.
class InfoTile : public Tile {
 public:
  InfoTile();

  // Each repaints the tile.
  void setValue(const juce::String& value);
  void setUnit(const juce::String& unit);
  const juce::String& getValue() const { return value_; }
  const juce::String& getUnit() const { return unit_; }

  void paint(juce::Graphics& g) override;
  // Where the value and the unit are drawn, in the tile's coordinates.
  juce::Rectangle<float> getValueTextArea() const;
  juce::Rectangle<float> getUnitArea() const;

  // The unit's glyphs on one line in area, justified top-left: at the tile's unit size wherever
  // the unit fits, squeezed a little horizontally where it almost fits, else at the largest
  // smaller size where it fits so; an ellipsis only when not even the smallest size fits.
  static juce::GlyphArrangement layOutUnit(const juce::String& unit, juce::Rectangle<float> area);

 private:
  juce::String value_;
  juce::String unit_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(InfoTile)
};

#endif
