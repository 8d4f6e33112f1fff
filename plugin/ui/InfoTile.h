#ifndef PLUGIN_UI_INFOTILE_H
#define PLUGIN_UI_INFOTILE_H

#include "plugin/ui/Tile.h"

// A dashboard tile that shows one value in large bold digits over its unit ("48.0" over "kHz",
// "2" over "listeners"). Its button has no text, so it takes no room. Message thread only.
class InfoTile : public Tile {
 public:
  InfoTile();

  // Each repaints the tile.
  void setValue(const juce::String& value);
  void setUnit(const juce::String& unit);
  const juce::String& getValue() const { return value_; }
  const juce::String& getUnit() const { return unit_; }

  void paint(juce::Graphics& g) override;

 private:
  juce::String value_;
  juce::String unit_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(InfoTile)
};

#endif
