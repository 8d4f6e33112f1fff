#ifndef PLUGIN_UI_PURPLELOOKANDFEEL_H
#define PLUGIN_UI_PURPLELOOKANDFEEL_H

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/ui/Theme.h"

namespace PurpleTheme {

// The editor's look: JUCE's dark scheme with the palette's colours for labels, text editors,
// sliders and links, flat text-editor backgrounds (a disabled one is an outline in the disabled
// colour, unfilled) and a square-thumbed horizontal slider.
// Message thread. One process-wide instance (getPurpleLookAndFeel); components that use it must
// detach (setLookAndFeel (nullptr)) before JUCE shuts down, when it is deleted.
class LookAndFeel : public juce::LookAndFeel_V4, public zunt::Theme {
 public:
  LookAndFeel();

  void fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                juce::TextEditor& editor) override;
  void drawTextEditorOutline(juce::Graphics& g, int width, int height,
                             juce::TextEditor& editor) override;
  void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                        float minSliderPos, float maxSliderPos,
                        juce::Slider::SliderStyle style, juce::Slider& slider) override;
  int getSliderThumbRadius(juce::Slider& slider) override;
  juce::Slider::SliderLayout getSliderLayout(juce::Slider& slider) override;

  // The default style with a purple second colour, rounded corners and Poppins Medium 20.
  Style getStyle() override;
};

}  // namespace PurpleTheme

// The process-wide look-and-feel, created on first use. It lives until JUCE shuts down (not until
// the process exits: a host may shut JUCE down and unload the plug-in first), and is created
// anew on the next use after JUCE starts again.
PurpleTheme::LookAndFeel& getPurpleLookAndFeel();

// Whether the process-wide look-and-feel exists now: from its first use until JUCE shuts down.
bool isPurpleLookAndFeelCreated();

#endif
