/*
 * Defines the editor's look-and-feel: the constructor sets colour defaults, and the overrides draw
 * text editors and horizontal sliders in palette colours, while bar sliders take LookAndFeel_V4's
 * drawing. One instance lives in a JUCE singleton holder reached through getPurpleLookAndFeel,
 * which creates it on first use; isPurpleLookAndFeelCreated asks without creating it.
 */
#include "plugin/ui/PurpleLookAndFeel.h"

#include <juce_events/juce_events.h>

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Palette.h"

namespace PurpleTheme {
namespace {

constexpr float kTextEditorCornerSize = 2.0f;
constexpr float kDisabledOutlineWidth = 1.0f;
constexpr float kTrackCornerSize = 4.0f;
constexpr float kThumbCornerSize = 2.72043f;
constexpr float kGripWidth = 1.5f;
constexpr float kGripHeightReduction = 12.0f;
constexpr float kLeftGripOffset = -3.25f;
constexpr float kRightGripOffset = 1.75f;
constexpr float kGripDarkening = 0.624127f;
constexpr float kStyleCornerRadius = 6.0f;
constexpr float kStyleFontSize = -2.0f;
const juce::Colour kStyleSecondColour{0xff321d40u};

}  // namespace

LookAndFeel::LookAndFeel() {
  setColour(juce::Label::textColourId, Palette::text);
  setColour(juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentBlack);
  setColour(juce::TextEditor::backgroundColourId, Palette::textEditorBackground);
  setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
  setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
  setColour(juce::Slider::trackColourId, Palette::sliderTrack);
  setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
  setColour(juce::Slider::backgroundColourId, juce::Colour(0xffffffffu));
  setColour(juce::HyperlinkButton::textColourId, Palette::accent);
}

void LookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                           juce::TextEditor& editor) {
  const juce::Colour fill = editor.findColour(juce::TextEditor::backgroundColourId);
  // An editor inside an AlertWindow gets a plain rectangular fill and one line along its bottom in
  // the outline colour, whether enabled or not.
  if (dynamic_cast<juce::AlertWindow*>(editor.getParentComponent()) != nullptr) {
    g.setColour(fill);
    g.fillRect(0, 0, width, height);
    g.setColour(editor.findColour(juce::TextEditor::outlineColourId));
    g.drawHorizontalLine(height - 1, 0.0f, static_cast<float>(width));
    return;
  }
  // A disabled editor outside an alert gets no fill; drawTextEditorOutline gives it a rounded
  // outline in textDisabled instead.
  if (!editor.isEnabled()) return;  // drawTextEditorOutline draws its outline instead
  g.setColour(fill);
  g.fillRoundedRectangle(editor.getLocalBounds().toFloat(), kTextEditorCornerSize);
}

void LookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height,
                                        juce::TextEditor& editor) {
  if (editor.isEnabled() ||
      dynamic_cast<juce::AlertWindow*>(editor.getParentComponent()) != nullptr) {
    LookAndFeel_V4::drawTextEditorOutline(g, width, height, editor);
    return;
  }
  g.setColour(Palette::textDisabled);
  // Reduced by half the stroke width so the one-pixel stroke lies inside the bounds instead of
  // being clipped at the edges.
  g.drawRoundedRectangle(editor.getLocalBounds().toFloat().reduced(kDisabledOutlineWidth / 2.0f),
                         kTextEditorCornerSize, kDisabledOutlineWidth);
}

void LookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height,
                                   float sliderPos, float minSliderPos, float maxSliderPos,
                                   juce::Slider::SliderStyle style, juce::Slider& slider) {
  if (slider.isBar()) {
    LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos,
                                     maxSliderPos, style, slider);
    return;
  }
  // Any other style draws nothing at all.
  if (style != juce::Slider::LinearHorizontal) return;  // the editor draws no other kind

  const auto radius = static_cast<float>(getSliderThumbRadius(slider));
  // The track reaches one thumb radius past each end so that the thumb centred on sliderPos stays
  // over it. Example: x 10, width 100, height 20 gives radius 10 and a track from 0 that is 120
  // wide; sliderPos 60 fills the first 60 in the track colour and the rest in the background
  // colour.
  const float trackX = static_cast<float>(x) - radius;
  const float trackWidth = static_cast<float>(width) + 2.0f * radius;
  const float filledWidth = juce::jmin(trackWidth, sliderPos);
  const auto top = static_cast<float>(y);
  const auto trackHeight = static_cast<float>(height);

  g.setColour(slider.findColour(juce::Slider::trackColourId));
  g.fillRoundedRectangle(trackX, top, filledWidth, trackHeight, kTrackCornerSize);
  g.setColour(slider.findColour(juce::Slider::backgroundColourId));
  g.fillRoundedRectangle(trackX + filledWidth, top, trackWidth - filledWidth, trackHeight,
                         kTrackCornerSize);

  const float centreY = top + trackHeight / 2.0f;
  const juce::Rectangle<float> thumb(sliderPos - radius, centreY - radius, 2.0f * radius,
                                     2.0f * radius);
  g.setColour(Palette::sliderThumb);
  g.fillRoundedRectangle(thumb, kThumbCornerSize);

  // Two grip bars sit at fixed offsets around sliderPos, 12 shorter than the thumb; radius 10
  // gives grips 8 high, and a thumb 12 or less across gets none.
  const float gripHeight = juce::jmax(0.0f, 2.0f * radius - kGripHeightReduction);
  g.setColour(Palette::sliderThumb.darker(kGripDarkening));
  for (float offset : {kLeftGripOffset, kRightGripOffset}) {
    g.fillRect(juce::Rectangle<float>(sliderPos + offset, centreY - gripHeight / 2.0f, kGripWidth,
                                      gripHeight));
  }
}

int LookAndFeel::getSliderThumbRadius(juce::Slider& slider) {
  if (slider.isBar()) return LookAndFeel_V4::getSliderThumbRadius(slider);
  // Half the slider's thickness, so the thumb spans the full height of a horizontal slider.
  if (slider.isHorizontal()) return slider.getHeight() / 2;
  return slider.getWidth() / 2;
}

juce::Slider::SliderLayout LookAndFeel::getSliderLayout(juce::Slider& slider) {
  return LookAndFeel_V4::getSliderLayout(slider);
}

zunt::Theme::Style LookAndFeel::getStyle() {
  // Starts from the default style and changes only the second colour, corner radius and font.
  Style style = getDefaultStyle();
  style.secondColour = kStyleSecondColour;
  style.cornerRadius = kStyleCornerRadius;
  style.font = mediumFont(kStyleFontSize);
  return style;
}

}  // namespace PurpleTheme

namespace {

// Holds the look-and-feel for JUCE's lifetime: JUCE deletes it with its other singletons at
// shutdown, while its font machinery still exists, instead of the C++ runtime at unload or exit.
class PurpleLookAndFeelHolder : private juce::DeletedAtShutdown {
 public:
  PurpleLookAndFeelHolder() = default;
  // Resets the singleton pointer so that nothing reaches the deleted holder through it.
  ~PurpleLookAndFeelHolder() override { clearSingletonInstance(); }

  PurpleTheme::LookAndFeel lookAndFeel;

  // false lets getInstance make a new holder even after the old one was deleted at shutdown.
  JUCE_DECLARE_SINGLETON(PurpleLookAndFeelHolder, false)
  JUCE_DECLARE_NON_COPYABLE(PurpleLookAndFeelHolder)
};

JUCE_IMPLEMENT_SINGLETON(PurpleLookAndFeelHolder)

}  // namespace

PurpleTheme::LookAndFeel& getPurpleLookAndFeel() {
  // Creates the holder on the first call; the reference stays valid until JUCE's shutdown deletes
  // the holder.
  return PurpleLookAndFeelHolder::getInstance()->lookAndFeel;
}

bool isPurpleLookAndFeelCreated() {
  // Never creates the holder, so it can be asked, for example at shutdown, without bringing the
  // look-and-feel back.
  return PurpleLookAndFeelHolder::getInstanceWithoutCreating() != nullptr;
}
