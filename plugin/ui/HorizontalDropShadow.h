#ifndef PLUGIN_UI_HORIZONTALDROPSHADOW_H
#define PLUGIN_UI_HORIZONTALDROPSHADOW_H

#include <juce_gui_basics/juce_gui_basics.h>

// A soft shadow strip under a screen's header: translucent black at its top edge fading
// quadratically to nothing at its bottom edge. Paints only; lets mouse clicks through to the
// controls under it. Message thread.
class HorizontalDropShadow : public juce::Component {
 public:
  HorizontalDropShadow();

  void paint(juce::Graphics& g) override;

  // The gradient for a strip of the given height (exposed for tests of its colour stops).
  static juce::ColourGradient makeGradient(float height);

 private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HorizontalDropShadow)
};

#endif
