/*
 * Paints a rounded button whose fill follows its state, with an optional icon at the left and one
 * line of text. With an icon, the text is left-justified in the area to the right of the icon's
 * square. Without one, the text is centred over the whole button.
 */
#include "plugin/ui/IconTextButton.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Palette.h"

namespace {

constexpr float kCornerSize = 2.0f;
constexpr int kIconPadding = 10;
// The icon keeps this share of the button's height clear above and below it.
constexpr double kIconInsetRatio = 0.271554;
constexpr int kTextDrop = 2;
constexpr float kTextFontSize = 0.0f;

}  // namespace

// A JUCE button shows its name until given a text; this one starts with none.
IconTextButton::IconTextButton() : juce::Button("IconTextButton") { setButtonText({}); }

// Disabled wins over down, and down wins over hover.
juce::Colour IconTextButton::getFillColour(bool highlighted, bool down) const {
  if (!isEnabled()) return Palette::buttonDisabled;
  if (down) return Palette::buttonDown;
  if (highlighted) return Palette::buttonHover;
  return Palette::button;
}

juce::Rectangle<int> IconTextButton::getIconArea() const {
  if (icon == nullptr) return {};
  const int width = getWidth();
  const int height = getHeight();
  const int pad = juce::jmin(width, kIconPadding);
  const int side = juce::jmin(width - pad, height);
  const auto inset = static_cast<int>(height * kIconInsetRatio);
  // Example, 200 by 40: pad 10, square side 40, inset 10 (10.86 truncated). The icon draws in (20,
  // 10, 20, 20) and the text area is (50, 0, 150, 40).
  return {pad + inset, inset, juce::jmax(0, side - 2 * inset), juce::jmax(0, height - 2 * inset)};
}

juce::Rectangle<int> IconTextButton::getTextArea() const {
  if (icon == nullptr) return getLocalBounds();
  const int width = getWidth();
  const int pad = juce::jmin(width, kIconPadding);
  const int side = juce::jmin(width - pad, getHeight());
  // Since pad never exceeds the width and side never exceeds width minus pad, the text width never
  // goes negative.
  return {pad + side, 0, width - pad - side, getHeight()};
}

void IconTextButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                 bool shouldDrawButtonAsDown) {
  g.setColour(getFillColour(shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown));
  g.fillRoundedRectangle(getLocalBounds().toFloat(), kCornerSize);

  if (icon != nullptr) {
    icon->drawWithin(g, getIconArea().toFloat(),
                     juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yMid, 1.0f);
  }

  g.setColour(Palette::text);
  g.setFont(regularFont(kTextFontSize));
  g.drawFittedText(getButtonText(), getTextArea().translated(0, kTextDrop),
                   icon != nullptr ? juce::Justification::centredLeft
                                   : juce::Justification::centred,
                   1);
}
