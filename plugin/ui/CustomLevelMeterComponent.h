#ifndef PLUGIN_UI_CUSTOMLEVELMETERCOMPONENT_H
#define PLUGIN_UI_CUSTOMLEVELMETERCOMPONENT_H

#include "plugin/meter/Scale.h"
#include "plugin/ui/meter/LevelMeterComponent.h"

// The dashboard's meter look: one rounded purple column per channel, side by side with 5-pixel
// gaps, filled from the bottom by the channel's level (its ballistics, not its peak) on a scale
// from -60 dB to 0 dB whose ticks sit at equal distances. No ticks, labels, peaks or border.
// Message thread only; the owner subscribes it to a meter.
class CustomLevelMeterComponent : public qelm::LevelMeterComponent {
 public:
  static constexpr float kColumnGap = 5.0f;

  CustomLevelMeterComponent();

  const qelm::Scale& getMeterScale() const { return scale_; }

  void paint(juce::Graphics& g) override;

 private:
  // Handed to the base by address before it is built; the base only keeps the pointer.
  qelm::Scale scale_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CustomLevelMeterComponent)
};

#endif
