#ifndef PLUGIN_UI_METER_LEVELMETERCOMPONENT_H
#define PLUGIN_UI_METER_LEVELMETERCOMPONENT_H

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/meter/LevelMeter.h"

namespace qelm {

// The default view of a level meter: one bar per channel with a peak marker, horizontal when
// the component is wider than high (bars grow from the left, channels stacked downwards),
// vertical otherwise (bars grow upwards, channels side by side). After every drain of its meter
// it repaints while any channel shows something, then once more to clear the bars, then not
// at all until a channel rises again, so a silent meter costs no painting.
//
// Threads: message thread only. Ownership: the scale is owned by whoever builds the view and
// must outlive it; the view leaves its meter when it is destroyed.
class LevelMeterComponent : public juce::Component, public LevelMeter::Subscriber {
 public:
  // A channel at or below this position of the scale counts as quiet.
  static constexpr double kQuietPosition = 0.001;
  // A full-scale bar stops this many pixels short of the far end, where the peak marker can
  // still be seen.
  static constexpr float kFarEndRoom = 10.0f;
  // The gap between two channels' strips, in pixels.
  static constexpr float kStripGap = 1.0f;
  // Colours of the default look (the dashboard's meters bring their own paint).
  static constexpr juce::uint32 kBarColour = 0xff006400;      // dark green
  static constexpr float kMarkerBrightening = 0.4f;           // the peak marker: the bar's colour brighter
  static constexpr juce::uint32 kBorderColour = 0xff000000;   // black

  explicit LevelMeterComponent(const Scale* scale);
  LevelMeterComponent(LevelMeter& meter, const Scale* scale);
  ~LevelMeterComponent() override;

  void paint(juce::Graphics& g) override;

  void levelReceived(const LevelMeter::Entry& entry) override;
  void levelsUpdated() override;
  void numChannelsChanged(int32_t count) override;

  // True when the last check found every channel quiet and the final repaint was asked for.
  bool isIdle() const { return idle; }

 protected:
  // Asks for a repaint; the repaint rule's only way to the screen, so tests can count.
  virtual void requestRepaint();

 private:
  void paintStrip(juce::Graphics& g, int32_t channel, juce::Rectangle<float> bounds,
                  juce::Rectangle<float> strip, bool horizontal);

  bool idle = false;
};

}  // namespace qelm

#endif
