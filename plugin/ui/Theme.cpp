/*
 * Defines Theme's default style, built as a new record on every call.
 */
#include "plugin/ui/Theme.h"

namespace zunt {

Theme::Style Theme::getDefaultStyle() {
  return Style{juce::Colour(0xffffffffu), juce::Colour(0xffbebebeu), juce::Colour(0xff000000u),
               juce::Font(), 0.0f};
}

}  // namespace zunt
