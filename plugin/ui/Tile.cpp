/*
 * Draws the dashboard tile as two rounded paths, a header strip over a body, and lays out its
 * title label and bottom button. resized puts the title below a small top margin and gives the
 * button height only when it has text. getValueArea keeps the button's room whenever the button is
 * visible, so subclasses place their value the same way in both cases. TileButton paints its own
 * top line, fill and text.
 */
#include "plugin/ui/Tile.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Palette.h"

namespace {

constexpr float kTileCornerSize = 6.0f;
constexpr float kTitleFontSize = 0.0f;
constexpr int kTitleIndent = 7;
constexpr int kTitleTop = 8;
constexpr int kTitleHeight = 34;
constexpr int kButtonHeight = 26;

constexpr float kValueInset = 8.0f;
constexpr float kValueTop = 30.0f;
// Kept free for the bottom button under the value, whether or not the button has a height.
constexpr float kButtonRoom = 30.0f;

constexpr float kButtonCornerSize = 8.29811f;
constexpr float kButtonFontSize = 0.0f;
constexpr float kButtonKerning = 0.146831f;

}  // namespace

Tile::TileButton::TileButton() : juce::Button({}) {}

void Tile::TileButton::setOnText(const juce::String& newOnText) {
  onText_ = newOnText;
  // Repaints because the shown text may change while the button is on.
  repaint();
}

juce::String Tile::TileButton::getShownText(bool on) const {
  return on && onText_.isNotEmpty() ? onText_ : getButtonText();
}

void Tile::TileButton::paintButton(juce::Graphics& g, bool /*shouldDrawButtonAsHighlighted*/,
                                   bool shouldDrawButtonAsDown) {
  const auto bounds = getLocalBounds().toFloat();
  g.setColour(Palette::tileHeader);
  g.drawHorizontalLine(0, bounds.getX(), bounds.getRight());

  // A pressed button looks the same as one toggled on.
  const bool on = shouldDrawButtonAsDown || getToggleState();
  // The fill starts one pixel lower so that the top line drawn above stays visible.
  const juce::Rectangle<float> below(bounds.getX(), bounds.getY() + 1.0f, bounds.getWidth(),
                                     bounds.getHeight());
  if (on) {
    juce::Path fill;
    fill.addRoundedRectangle(below.getX(), below.getY(), below.getWidth(), below.getHeight(),
                             kButtonCornerSize, kButtonCornerSize, false, false, true, true);
    g.setColour(Palette::button);
    g.fillPath(fill);
  }

  g.setColour(Palette::text);
  g.setFont(lightFont(kButtonFontSize).withExtraKerningFactor(kButtonKerning));
  // At most one line; drawFittedText squashes or truncates longer text to fit.
  g.drawFittedText(getShownText(on), below.toNearestInt(), juce::Justification::centred, 1);
}

Tile::Tile() {
  titleLabel_.setFont(mediumFont(kTitleFontSize));
  titleLabel_.setJustificationType(juce::Justification::topLeft);
  addAndMakeVisible(titleLabel_);
  addAndMakeVisible(button_);
}

Tile::~Tile() = default;

void Tile::setTitle(const juce::String& title) {
  titleLabel_.setText(title, juce::dontSendNotification);
}

void Tile::paint(juce::Graphics& g) {
  const auto bounds = getLocalBounds().toFloat();
  // The clamp keeps a short tile from getting a negative body. A tile 20 pixels high draws only a
  // 20-pixel header.
  const float strip = juce::jmin(bounds.getHeight(), kTitleStripHeight);

  juce::Path header;
  header.addRoundedRectangle(bounds.getX(), bounds.getY(), bounds.getWidth(), strip,
                             kTileCornerSize, kTileCornerSize, true, true, false, false);
  g.setColour(Palette::tileHeader);
  g.fillPath(header);

  juce::Path body;
  body.addRoundedRectangle(bounds.getX(), bounds.getY() + strip, bounds.getWidth(),
                           bounds.getHeight() - strip, kTileCornerSize, kTileCornerSize, false,
                           false, true, true);
  g.setColour(Palette::tileBody);
  g.fillPath(body);
}

void Tile::resized() {
  auto area = getLocalBounds();
  // Both the title's top offset and its height are clamped, so a short tile gets a smaller or
  // empty title rather than negative sizes. Example: a tile 100 high gives the title rows 8 to 42
  // and leaves 58 below.
  const int top = juce::jmin(area.getHeight(), kTitleTop);
  const int height = juce::jmin(area.getHeight() - top, kTitleHeight);
  titleLabel_.setBounds(area.getX() + kTitleIndent, area.getY() + top,
                        juce::jmax(0, area.getWidth() - kTitleIndent), height);
  area.removeFromTop(top + height);

  // Without text the button gets zero height but stays visible. With text, in the 58 pixels left
  // it takes the bottom 26.
  const int buttonHeight =
      button_.getButtonText().isNotEmpty() ? juce::jmin(area.getHeight(), kButtonHeight) : 0;
  button_.setBounds(area.removeFromBottom(buttonHeight));
}

juce::Rectangle<float> Tile::getValueArea() const {
  const auto bounds = getLocalBounds().toFloat();
  // Visibility, not height, decides the room, so the value sits in the same place whether or not
  // the button has text. Example: a 120 x 100 tile gives x 8, y 30, width 104 and height 100 - 30
  // - 30 = 40.
  const float buttonRoom = button_.isVisible() ? kButtonRoom : 0.0f;
  return {bounds.getX() + kValueInset, bounds.getY() + kValueTop,
          juce::jmax(0.0f, bounds.getWidth() - 2.0f * kValueInset),
          juce::jmax(0.0f, juce::jmax(0.0f, bounds.getHeight() - kValueTop) - buttonRoom)};
}
