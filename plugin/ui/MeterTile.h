#ifndef PLUGIN_UI_METERTILE_H
#define PLUGIN_UI_METERTILE_H

#include <functional>

#include "plugin/meter/LevelMeter.h"
#include "plugin/ui/CustomLevelMeterComponent.h"
#include "plugin/ui/Tile.h"

// A dashboard tile that shows a level meter and a mute toggle reading "MUTE", or "MUTED" on a
// filled button while on. A click flips the toggle and reports the new state through
// onMuteToggled; setMuted shows a state that came from elsewhere without reporting it.
// Message thread only. The meter is not owned and must outlive the tile's time on it (the
// meter view leaves it when the tile goes).
class MeterTile : public Tile {
 public:
  MeterTile(const juce::String& title, qelm::LevelMeter& meter);

  std::function<void(bool)> onMuteToggled;

  // Shows the switch's state without calling onMuteToggled.
  void setMuted(bool muted);
  bool isMuted() const;

  CustomLevelMeterComponent& getMeterView() { return meter_; }

  void resized() override;

 private:
  CustomLevelMeterComponent meter_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MeterTile)
};

#endif
