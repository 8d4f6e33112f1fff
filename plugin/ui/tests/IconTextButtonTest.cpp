/*
 * Checks a rounded button whose fill depends on its enabled, hover and down state, with an
 * optional icon drawn in a square box at the left and the text to its right. Paint calls
 * paintButton straight into an image with chosen highlight and down flags, so the flags, not the
 * mouse, decide the state. The icon box is the button height less an inset on each side, placed
 * after a 10-pixel pad. The text area starts 10 pixels after the box, or covers the whole button
 * when there is no icon.
 */
#include "plugin/ui/IconTextButton.h"

#include <gtest/gtest.h>

#include "plugin/ui/Icons.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"

namespace {

// A solid red square icon: easy to find in the pixels.
std::unique_ptr<juce::Drawable> RedSquare() {
  auto path = std::make_unique<juce::DrawablePath>();
  juce::Path square;
  square.addRectangle(0.0f, 0.0f, 10.0f, 10.0f);
  path->setPath(square);
  path->setFill(juce::Colours::red);
  return path;
}

// Passes the flags straight to paintButton, bypassing mouse tracking, so any state can be drawn
// directly.
juce::Image Paint(IconTextButton& button, bool highlighted, bool down) {
  juce::Image image(juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
  juce::Graphics g(image);
  button.paintButton(g, highlighted, down);
  return image;
}

TEST(IconTextButton, FillColourFollowsTheState) {
  struct Case {
    const char* name;
    bool enabled;
    bool highlighted;
    bool down;
    juce::Colour expected;
  };
  // The disabled colour wins over both hover and down.
  const Case cases[] = {
      {"plain", true, false, false, Palette::button},
      {"hover", true, true, false, Palette::buttonHover},
      {"down", true, true, true, Palette::buttonDown},
      {"disabled", false, false, false, Palette::buttonDisabled},
      {"disabled under the mouse", false, true, false, Palette::buttonDisabled},
      {"disabled and down", false, true, true, Palette::buttonDisabled},
  };
  IconTextButton button;
  EXPECT_EQ(button.getName(), "IconTextButton");
  button.setBounds(0, 0, 120, 40);
  for (const Case& c : cases) {
    button.setEnabled(c.enabled);
    EXPECT_EQ(button.getFillColour(c.highlighted, c.down), c.expected) << c.name;
    // Probed where no text is drawn, away from the rounded corners.
    EXPECT_EQ(Paint(button, c.highlighted, c.down).getPixelAt(60, 3), c.expected) << c.name;
  }
}

TEST(IconTextButton, TextIsCentredWithoutIconAndFollowsTheIconBox) {
  IconTextButton button;
  button.setButtonText("Save");
  button.setBounds(0, 0, 100, 40);
  // With no icon the icon area is empty and the text takes the whole button, which centres it.
  EXPECT_EQ(button.getIconArea(), juce::Rectangle<int>());
  EXPECT_EQ(button.getTextArea(), juce::Rectangle<int>(0, 0, 100, 40));

  button.icon = RedSquare();
  // pad 10, side 40, inset floor (40 * 0.271554) = 10.
  EXPECT_EQ(button.getIconArea(), juce::Rectangle<int>(20, 10, 20, 20));
  // The text starts at the icon box's right edge, 40, plus 10: x = 50, leaving 50 of the 100
  // pixels.
  EXPECT_EQ(button.getTextArea(), juce::Rectangle<int>(50, 0, 50, 40));

  const juce::Image image = Paint(button, false, false);
  EXPECT_EQ(image.getPixelAt(30, 20), juce::Colours::red);   // inside the icon box
  EXPECT_EQ(image.getPixelAt(15, 20), Palette::button);      // the padding before it
  EXPECT_EQ(image.getPixelAt(30, 5), Palette::button);       // the inset above it
}

TEST(IconTextButton, NarrowButtonHasAnEmptyIconBox) {
  IconTextButton button;
  button.icon = RedSquare();
  button.setBounds(0, 0, 5, 40);
  EXPECT_EQ(button.getIconArea().getWidth(), 0);
  // At 5 pixels wide the box collapses to zero width, and the text area starts at the right edge
  // with no width.
  EXPECT_EQ(button.getTextArea(), juce::Rectangle<int>(5, 0, 0, 40));
  const juce::Image image = Paint(button, false, false);
  // No red anywhere in the narrow button, so an empty box draws no icon.
  for (int x = 0; x < 5; ++x) EXPECT_NE(image.getPixelAt(x, 20), juce::Colours::red);
}

TEST(IconTextButton, IconsKeepTheirProportionsAtTheLeft) {
  IconTextButton button;
  button.icon = RedSquare();
  button.setBounds(0, 0, 200, 60);
  // Box (26, 16, 28, 28): a square icon fills it exactly.
  EXPECT_EQ(button.getIconArea(), juce::Rectangle<int>(26, 16, 28, 28));
  const juce::Image image = Paint(button, false, false);
  EXPECT_EQ(image.getPixelAt(27, 30), juce::Colours::red);
  // x = 56 is past the box's right edge at 26 + 28 = 54, so the icon is not stretched beyond its
  // box.
  EXPECT_NE(image.getPixelAt(56, 30), juce::Colours::red);
}

TEST(IconTextButton, SnapshotWithAndWithoutIcon) {
  ui_testing::Backdrop backdrop(320, 80);
  IconTextButton save;
  save.setButtonText("Save");
  save.icon = Icons::floppyDisk();
  save.setBounds(10, 18, 140, 44);
  IconTextButton cancel;
  cancel.setButtonText("Cancel");
  cancel.setEnabled(false);
  cancel.setBounds(170, 18, 140, 44);
  backdrop.addAndMakeVisible(save);
  backdrop.addAndMakeVisible(cancel);
  const juce::File file = orvane::testing::WriteSnapshot(backdrop, "icon-text-buttons");
  EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();
  // The white floppy disk sits in its icon box at the left of the button.
  const juce::Image image = orvane::testing::RenderComponent(backdrop);
  // The icon area is relative to the button, so the button's position is added to get backdrop
  // coordinates.
  const juce::Rectangle<int> iconBox = save.getIconArea() + save.getPosition();
  int whitePixels = 0;
  for (int y = iconBox.getY(); y < iconBox.getBottom(); ++y) {
    for (int x = iconBox.getX(); x < iconBox.getRight(); ++x) {
      if (image.getPixelAt(x, y).getBrightness() > 0.95f) ++whitePixels;
    }
  }
  // More bright pixels than one row of the box holds, which a real icon drawing gives and stray
  // antialiasing would not.
  EXPECT_GT(whitePixels, iconBox.getWidth());
}

}  // namespace
