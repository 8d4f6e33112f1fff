/*
 * Checks the theme: the embedded font resources, the font helpers built on them, the named palette
 * colours, and the shared look-and-feel's colour table and style. It also checks how the
 * look-and-feel draws sliders, text editor backgrounds and icons. The drawing tests render
 * straight into an ARGB image through the look-and-feel and read back single pixels, so they
 * depend on exact geometry and colours. Components given the look-and-feel have it cleared before
 * they are destroyed.
 */
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "UiBinaryData.h"
#include "plugin/ui/Fonts.h"
#include "plugin/ui/Icons.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/PurpleLookAndFeel.h"

namespace {

TEST(Theme, EmbedsTheFiveFacesWhole) {
  struct Case {
    const char* resource;
    int expectedBytes;
  };
  const Case cases[] = {
      {"PoppinsBold_ttf", 153944},    {"PoppinsSemiBold_ttf", 155232},
      {"PoppinsMedium_ttf", 156520},  {"PoppinsRegular_ttf", 158240},
      {"PoppinsLight_ttf", 159892},
  };
  for (const Case& c : cases) {
    int size = 0;
    // getNamedResource writes the byte count into size; the exact counts confirm that each face is
    // embedded whole.
    EXPECT_NE(UiBinaryData::getNamedResource(c.resource, size), nullptr) << c.resource;
    EXPECT_EQ(size, c.expectedBytes) << c.resource;
  }
}

TEST(Theme, FontHelpersLoadPoppinsAtTheirHeights) {
  using Helper = juce::Font (*)(float);
  struct Case {
    const char* name;
    Helper helper;
    float size;
    const char* style;
    float expectedHeight;
  };
  // Each expected height is the argument plus a base per helper: 20 for bold, semibold and light,
  // and 22 for medium and regular, so regularFont(-1) is 21.
  const Case cases[] = {
      {"boldFont (30)", boldFont, 30.0f, "Bold", 50.0f},
      {"semiBoldFont (14)", semiBoldFont, 14.0f, "SemiBold", 34.0f},
      {"mediumFont (-2)", mediumFont, -2.0f, "Medium", 20.0f},
      {"regularFont (0)", regularFont, 0.0f, "Regular", 22.0f},
      {"regularFont (-1)", regularFont, -1.0f, "Regular", 21.0f},
      {"lightFont (0)", lightFont, 0.0f, "Light", 20.0f},
  };
  for (const Case& c : cases) {
    const juce::Font font = c.helper(c.size);
    EXPECT_FLOAT_EQ(font.getHeight(), c.expectedHeight) << c.name;
    // The face itself, not a fallback the system picked by name.
    const juce::Typeface::Ptr typeface = font.getTypefacePtr();
    ASSERT_NE(typeface, nullptr) << c.name;
    EXPECT_EQ(typeface->getName(), "Poppins") << c.name;
    // The style is checked per helper, so each helper must reach its own weight of the face.
    EXPECT_EQ(typeface->getStyle(), c.style) << c.name;
    EXPECT_EQ(font.getTypefaceName(), "Poppins") << c.name;
    // A positive width shows that the typeface has glyphs for the text.
    EXPECT_GT(font.getStringWidthFloat("Orvane"), 0.0f) << c.name;
  }
}

TEST(Theme, FontsShareOneTypefacePerFace) {
  // Different sizes share one typeface object, while different helpers get different ones.
  EXPECT_EQ(regularFont(0).getTypefacePtr(), regularFont(10).getTypefacePtr());
  EXPECT_NE(regularFont(0).getTypefacePtr(), boldFont(0).getTypefacePtr());
}

TEST(Theme, PaletteHoldsTheNamedColours) {
  struct Case {
    const char* name;
    juce::Colour colour;
    juce::uint32 argb;
  };
  // Several names share one value: button, buttonDown, accent, meterBar and sliderThumb are all
  // 0xff966ab8.
  const Case cases[] = {
      {"background", Palette::background, 0xff241033u},
      {"textEditorBackground", Palette::textEditorBackground, 0xff311d40u},
      {"button", Palette::button, 0xff966ab8u},
      {"buttonDown", Palette::buttonDown, 0xff966ab8u},
      {"buttonHover", Palette::buttonHover, 0xffac7cd1u},
      {"buttonDisabled", Palette::buttonDisabled, 0xff6f6f6fu},
      {"accent", Palette::accent, 0xff966ab8u},
      {"text", Palette::text, 0xffffffffu},
      {"tileHeader", Palette::tileHeader, 0xff80579du},
      {"tileBody", Palette::tileBody, 0xff63417du},
      {"meterBackground", Palette::meterBackground, 0xff463c4eu},
      {"meterBar", Palette::meterBar, 0xff966ab8u},
      {"sliderThumb", Palette::sliderThumb, 0xff966ab8u},
      {"sliderTrack", Palette::sliderTrack, 0xffab88c6u},
      {"error", Palette::error, 0xff880000u},
      {"success", Palette::success, 0xff178811u},
      {"warning", Palette::warning, 0xffffd60au},
  };
  for (const Case& c : cases) EXPECT_EQ(c.colour.getARGB(), c.argb) << c.name;
}

TEST(Theme, LookAndFeelSetsItsColourTable) {
  PurpleTheme::LookAndFeel& laf = getPurpleLookAndFeel();
  // Two calls return the same object, so colours and styles set on it are shared by every user of
  // the helper.
  EXPECT_EQ(&laf, &getPurpleLookAndFeel());
  struct Case {
    const char* name;
    int id;
    juce::uint32 argb;
  };
  // A zero ARGB value is fully transparent, which hides the editor and slider text box outlines
  // and the drawable button's on-background.
  const Case cases[] = {
      {"label text", juce::Label::textColourId, 0xffffffffu},
      {"drawable button on", juce::DrawableButton::backgroundOnColourId, 0x00000000u},
      {"text editor background", juce::TextEditor::backgroundColourId, 0xff311d40u},
      {"text editor outline", juce::TextEditor::outlineColourId, 0x00000000u},
      {"text editor focused outline", juce::TextEditor::focusedOutlineColourId, 0x00000000u},
      {"slider track", juce::Slider::trackColourId, 0xffab88c6u},
      {"slider text box outline", juce::Slider::textBoxOutlineColourId, 0x00000000u},
      {"slider background", juce::Slider::backgroundColourId, 0xffffffffu},
      {"hyperlink text", juce::HyperlinkButton::textColourId, 0xff966ab8u},
  };
  for (const Case& c : cases) EXPECT_EQ(laf.findColour(c.id).getARGB(), c.argb) << c.name;
}

TEST(Theme, StylesAreTheDefaultAndThePurpleOne) {
  const zunt::Theme::Style defaults = zunt::Theme::getDefaultStyle();
  EXPECT_EQ(defaults.firstColour.getARGB(), 0xffffffffu);
  EXPECT_EQ(defaults.secondColour.getARGB(), 0xffbebebeu);
  EXPECT_EQ(defaults.thirdColour.getARGB(), 0xff000000u);
  EXPECT_FLOAT_EQ(defaults.cornerRadius, 0.0f);
  EXPECT_EQ(defaults.font, juce::Font());

  // Against the default style, the purple one changes only the second colour, the corner radius
  // and the font.
  const zunt::Theme::Style purple = getPurpleLookAndFeel().getStyle();
  EXPECT_EQ(purple.firstColour.getARGB(), 0xffffffffu);
  EXPECT_EQ(purple.secondColour.getARGB(), 0xff321d40u);
  EXPECT_EQ(purple.thirdColour.getARGB(), 0xff000000u);
  EXPECT_FLOAT_EQ(purple.cornerRadius, 6.0f);
  EXPECT_FLOAT_EQ(purple.font.getHeight(), 20.0f);
  EXPECT_EQ(purple.font.getTypefacePtr()->getStyle(), "Medium");
}

TEST(Theme, SliderThumbRadiusByStyle) {
  PurpleTheme::LookAndFeel& laf = getPurpleLookAndFeel();
  juce::Slider horizontal(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
  horizontal.setBounds(0, 0, 200, 31);
  // The expected radii are half the cross-axis size, rounded down: 31 / 2 gives 15 for the
  // horizontal slider's height, and 24 / 2 gives 12 for the vertical one's width.
  EXPECT_EQ(laf.getSliderThumbRadius(horizontal), 15);
  juce::Slider vertical(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
  vertical.setBounds(0, 0, 24, 200);
  EXPECT_EQ(laf.getSliderThumbRadius(vertical), 12);
  juce::Slider bar(juce::Slider::LinearBar, juce::Slider::NoTextBox);
  bar.setBounds(0, 0, 200, 30);
  // Bar sliders are expected to match the base class, which is called by its qualified name to
  // bypass the override.
  EXPECT_EQ(laf.getSliderThumbRadius(bar),
            laf.juce::LookAndFeel_V4::getSliderThumbRadius(bar));
}

TEST(Theme, HorizontalSliderDrawsTrackThumbAndGrips) {
  PurpleTheme::LookAndFeel& laf = getPurpleLookAndFeel();
  juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
  slider.setLookAndFeel(&laf);
  slider.setRange(0.0, 1.0);
  slider.setValue(0.5);
  slider.setBounds(0, 0, 200, 30);
  juce::Image image(juce::Image::ARGB, 200, 30, true);
  {
    juce::Graphics g(image);
    // The slider area runs from x 20 to 180 with the thumb at 100, so x 50 falls on the filled
    // track, 150 on the empty background, and 90 on the thumb.
    laf.drawLinearSlider(g, 20, 0, 160, 30, 100.0f, 0.0f, 0.0f, juce::Slider::LinearHorizontal,
                         slider);
  }
  slider.setLookAndFeel(nullptr);
  // Track left of the thumb, background right of it, thumb in the middle, a darker grip bar.
  EXPECT_EQ(image.getPixelAt(50, 15).getARGB(), 0xffab88c6u);
  EXPECT_EQ(image.getPixelAt(150, 15).getARGB(), 0xffffffffu);
  EXPECT_EQ(image.getPixelAt(90, 15).getARGB(), 0xff966ab8u);
  EXPECT_EQ(image.getPixelAt(97, 15).getARGB(), Palette::sliderThumb.darker(0.624127f).getARGB());
}

TEST(Theme, TextEditorBackgroundIsRoundedOutsideAlerts) {
  PurpleTheme::LookAndFeel& laf = getPurpleLookAndFeel();
  juce::TextEditor editor;
  editor.setLookAndFeel(&laf);
  editor.setBounds(0, 0, 100, 30);
  juce::Image image(juce::Image::ARGB, 100, 30, true);
  {
    juce::Graphics g(image);
    laf.fillTextEditorBackground(g, 100, 30, editor);
  }
  editor.setLookAndFeel(nullptr);
  // The centre has the same value as the text editor background in the colour table above.
  EXPECT_EQ(image.getPixelAt(50, 15).getARGB(), 0xff311d40u);
  EXPECT_LT(image.getPixelAt(0, 0).getAlpha(), 0xff);  // the corner is rounded off
}

TEST(Theme, IconsParseAndCanBeRecoloured) {
  using Factory = std::unique_ptr<juce::Drawable> (*)();
  struct Case {
    const char* name;
    Factory factory;
    juce::Colour drawnIn;
    float width;
    float height;
  };
  // Each drawnIn colour is the one the icon is drawn in. replaceColour returns false if it finds
  // no such colour, so a wrong entry fails the case.
  const Case cases[] = {
      {"close", Icons::close, juce::Colours::black, 1200.0f, 1200.0f},
      {"gear", Icons::gear, juce::Colours::black, 25.0f, 26.0f},
      {"info", Icons::info, juce::Colours::black, 26.0f, 26.0f},
      {"back", Icons::back, juce::Colours::black, 13.0f, 26.0f},
      {"pencil", Icons::pencil, juce::Colours::white, 12.0f, 12.0f},
      {"floppy disk", Icons::floppyDisk, juce::Colours::white, 11.0f, 12.0f},
      {"logo", Icons::logo, juce::Colours::white, 204.91f, 25.25f},
  };
  for (const Case& c : cases) {
    std::unique_ptr<juce::Drawable> icon = c.factory();
    ASSERT_NE(icon, nullptr) << c.name;
    // Each factory must return a composite, because its content area supplies the size.
    auto* composite = dynamic_cast<juce::DrawableComposite*>(icon.get());
    ASSERT_NE(composite, nullptr) << c.name;
    // Content areas are in each drawable's own units, which range from 11 to 1200 across these
    // icons.
    EXPECT_FLOAT_EQ(composite->getContentArea().getWidth(), c.width) << c.name;
    EXPECT_FLOAT_EQ(composite->getContentArea().getHeight(), c.height) << c.name;
    EXPECT_TRUE(icon->replaceColour(c.drawnIn, Palette::button)) << c.name;
  }
}

}  // namespace
