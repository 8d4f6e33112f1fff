/*
 * Turns the embedded SVG byte arrays into drawables, one factory per icon, each returning a new
 * object that the caller owns. Every call parses the bytes again, so no two callers share a
 * drawable, which matters because a drawable is a component and can have only one parent.
 */
#include "plugin/ui/Icons.h"

#include "UiBinaryData.h"

namespace Icons {
namespace {

// Widens the int size that the resource arrays carry into the size_t that
// Drawable::createFromImageData takes.
std::unique_ptr<juce::Drawable> Parse(const char* data, int size) {
  return juce::Drawable::createFromImageData(data, static_cast<size_t>(size));
}

}  // namespace

std::unique_ptr<juce::Drawable> close() {
  return Parse(UiBinaryData::xmark_svg, UiBinaryData::xmark_svgSize);
}
std::unique_ptr<juce::Drawable> gear() {
  return Parse(UiBinaryData::gear_svg, UiBinaryData::gear_svgSize);
}
std::unique_ptr<juce::Drawable> info() {
  return Parse(UiBinaryData::circleinfo_svg, UiBinaryData::circleinfo_svgSize);
}
std::unique_ptr<juce::Drawable> back() {
  return Parse(UiBinaryData::chevronleft_svg, UiBinaryData::chevronleft_svgSize);
}
std::unique_ptr<juce::Drawable> pencil() {
  return Parse(UiBinaryData::pentosquarelight_svg, UiBinaryData::pentosquarelight_svgSize);
}
std::unique_ptr<juce::Drawable> floppyDisk() {
  return Parse(UiBinaryData::floppydiskthin_svg, UiBinaryData::floppydiskthin_svgSize);
}
std::unique_ptr<juce::Drawable> logo() {
  return Parse(UiBinaryData::qzvwhite_svg, UiBinaryData::qzvwhite_svgSize);
}

}  // namespace Icons
