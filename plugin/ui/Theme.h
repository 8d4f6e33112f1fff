#ifndef PLUGIN_UI_THEME_H
#define PLUGIN_UI_THEME_H

#include <juce_graphics/juce_graphics.h>

namespace zunt {

// A small style interface that widgets may ask their look-and-feel for: three colours, a font and
// a corner radius. Message thread.
class Theme {
 public:
  struct Style {
    juce::Colour firstColour;
    juce::Colour secondColour;
    juce::Colour thirdColour;
    juce::Font font;
    float cornerRadius;
  };

  virtual ~Theme() = default;

  virtual Style getStyle() = 0;

  // White, light grey and black, JUCE's default font, square corners. Made afresh on each call:
  // a static record would keep a font (and through it a typeface) alive past JUCE's shutdown.
  static Style getDefaultStyle();
};

}  // namespace zunt

#endif
