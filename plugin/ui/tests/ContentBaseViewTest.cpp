/*
 * Checks the base screen of the editor: a header with title, subtitle, menu, back and pencil
 * buttons over a content area, with a drop shadow at the top of that area. The constructor takes a
 * title size that picks the header height and fonts, and a menu icon that picks the menu button's
 * image and whether it is added at all. Layout happens only in resized(), so visibility or text
 * changes take effect on the next resize. Inside a ComponentStack, the back and menu buttons pop
 * screens, and deleted screens are observed after pumping messages.
 */
#include "plugin/ui/ContentBaseView.h"

#include <gtest/gtest.h>

#include "plugin/ui/ComponentStack.h"
#include "plugin/ui/Fonts.h"
#include "plugin/ui/IconTextButton.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using Bounds = juce::Rectangle<int>;

TEST(ContentBaseView, SizeOneHeaderMatchesTheReferenceLayout) {
  ContentBaseView view(1, ContentBaseView::kCloseIcon);
  view.setBounds(0, 0, 500, 300);
  // At size 1 the header is 67 pixels tall at this width. The content starts there, and the shadow
  // is a 30-pixel strip over the top of the content.
  EXPECT_EQ(view.getContentBounds(), Bounds(0, 67, 500, 233));
  EXPECT_EQ(view.getMenuButton().getBounds(), Bounds(446, 15, 42, 40));
  EXPECT_EQ(view.getTitleLabel().getBounds(), Bounds(12, 18, 434, 40));
  EXPECT_EQ(view.getDropShadow().getBounds(), Bounds(0, 67, 500, 30));

  view.setBackButtonVisible(true);
  // setBackButtonVisible does not lay out by itself, so the title keeps its old x until resized()
  // runs.
  EXPECT_EQ(view.getTitleLabel().getX(), 12);  // no layout until resized
  view.resized();
  // The back button takes 33 pixels after the 12-pixel margin. The title then starts at 12 + 33 =
  // 45 and shrinks from 434 to 401 wide, keeping its right edge at 446.
  EXPECT_EQ(view.getBackButton().getBounds(), Bounds(12, 15, 33, 40));
  EXPECT_EQ(view.getTitleLabel().getBounds(), Bounds(45, 18, 401, 40));
}

TEST(ContentBaseView, SizeTwoHeaderMatchesTheReferenceLayout) {
  ContentBaseView view(2, ContentBaseView::kInfoIcon);
  view.setBounds(0, 0, 500, 300);
  EXPECT_EQ(view.getContentBounds(), Bounds(0, 101, 500, 199));
  EXPECT_EQ(view.getMenuButton().getBounds(), Bounds(446, 12, 42, 42));
  EXPECT_EQ(view.getSubtitleLabel().getBounds(), Bounds(12, 64, 476, 30));
  EXPECT_EQ(view.getTitleLabel().getBounds(), Bounds(12, 22, 476, 40));
  // The pencil x is 12 margin + 10 gap + the subtitle's text width, which is 0 for an empty
  // subtitle: 12 + 10 + 0 = 22.
  EXPECT_EQ(view.getEditSubtitleButton().getBounds(), Bounds(22, 58, 30, 30));  // empty subtitle
}

TEST(ContentBaseView, OtherHeaderSizes) {
  struct Case {
    int titleSize;
    int width;
    int height;
    Bounds content;
    Bounds menu;
    Bounds title;
  };
  // Sizes 0 and 7 get no header: the content fills the view and the title has zero height. At size
  // 1, a tall view gives a 94-pixel header instead of 67. A 60-pixel-high view at size 2 leaves an
  // empty content area at the bottom and a title only 6 pixels tall.
  const Case cases[] = {
      {0, 500, 300, {0, 0, 500, 300}, {446, 12, 42, 42}, {12, 15, 476, 0}},
      {1, 300, 500, {0, 94, 300, 406}, {246, 42, 42, 40}, {12, 45, 234, 40}},  // tall: 94
      {3, 500, 300, {0, 205, 500, 95}, {442, 32, 46, 46}, {12, 126, 476, 40}},
      {7, 500, 300, {0, 0, 500, 300}, {446, 12, 42, 42}, {12, 15, 476, 0}},
      {2, 500, 60, {0, 60, 500, 0}, {446, 12, 42, 42}, {12, 15, 476, 6}},  // shorter than header
  };
  for (const Case& c : cases) {
    ContentBaseView view(c.titleSize, ContentBaseView::kGearIcon);
    view.setBounds(0, 0, c.width, c.height);
    EXPECT_EQ(view.getContentBounds(), c.content) << "size " << c.titleSize;
    EXPECT_EQ(view.getMenuButton().getBounds(), c.menu) << "size " << c.titleSize;
    EXPECT_EQ(view.getTitleLabel().getBounds(), c.title) << "size " << c.titleSize;
  }
}

TEST(ContentBaseView, FontsAndColoursByHeaderSize) {
  struct Case {
    int titleSize;
    float titleHeight;
    float subtitleHeight;
  };
  // Sizes 0 and 1 share font heights, and the subtitle stays 12 pixels smaller than the title at
  // each size.
  const Case cases[] = {{0, 44.0f, 32.0f}, {1, 44.0f, 32.0f}, {2, 46.0f, 34.0f}, {3, 50.0f, 38.0f}};
  for (const Case& c : cases) {
    ContentBaseView view(c.titleSize, ContentBaseView::kCloseIcon);
    EXPECT_FLOAT_EQ(view.getTitleLabel().getFont().getHeight(), c.titleHeight);
    EXPECT_FLOAT_EQ(view.getSubtitleLabel().getFont().getHeight(), c.subtitleHeight);
    EXPECT_EQ(view.getTitleLabel().getFont().getTypefacePtr()->getStyle(), "SemiBold");
    EXPECT_EQ(view.getTitleLabel().findColour(juce::Label::textColourId), Palette::text);
    EXPECT_EQ(view.getSubtitleLabel().findColour(juce::Label::textColourId), Palette::accent);
    EXPECT_EQ(view.getSubtitleLabel().getJustificationType(), juce::Justification::bottomLeft);
    // Both start true, so the assertion below can only pass if the call actually writes false.
    bool titleClicks = true;
    bool titleChildClicks = true;
    view.getTitleLabel().getInterceptsMouseClicks(titleClicks, titleChildClicks);
    EXPECT_FALSE(titleClicks);
  }
}

TEST(ContentBaseView, MenuButtonOnlyForMenuIconsOneToThree) {
  for (int icon = 0; icon <= 4; ++icon) {
    ContentBaseView view(1, icon);
    // Only icons 1 to 3 add the menu button as a child. Icons 0 and 4 leave it unparented but
    // still named.
    const bool expected = icon >= 1 && icon <= 3;
    EXPECT_EQ(view.getMenuButton().getParentComponent() == &view, expected) << icon;
    EXPECT_EQ(view.getMenuButton().getName(), "MenuButton");
    // The layout gives up the button's room in the title row either way.
    view.setBounds(0, 0, 500, 300);
    EXPECT_EQ(view.getTitleLabel().getRight(), 446) << icon;
  }
  ContentBaseView view(1, 1);
  EXPECT_FALSE(view.getBackButton().isVisible());
  EXPECT_FALSE(view.getEditSubtitleButton().isVisible());
  EXPECT_EQ(view.getBackButton().getName(), "BackButton");
  EXPECT_EQ(view.getEditSubtitleButton().getName(), "EditSubtitleButton");
}

TEST(ContentBaseView, IconsAreDrawnInTheButtonColoursWithHoverImages) {
  ContentBaseView view(2, ContentBaseView::kCloseIcon);
  juce::DrawableButton& menu = view.getMenuButton();
  ASSERT_NE(menu.getNormalImage(), nullptr);
  ASSERT_NE(menu.getOverImage(), nullptr);
  // The indents differ per button and per icon: close 14, gear 10, back 10, pencil 6.
  EXPECT_EQ(menu.getEdgeIndent(), 14);
  EXPECT_EQ(view.getBackButton().getEdgeIndent(), 10);
  EXPECT_EQ(view.getEditSubtitleButton().getEdgeIndent(), 6);
  ContentBaseView gear(2, ContentBaseView::kGearIcon);
  EXPECT_EQ(gear.getMenuButton().getEdgeIndent(), 10);

  // The icon colour was replaced: replacing the palette colour again succeeds, black does not.
  auto plain = menu.getNormalImage()->createCopy();
  // replaceColour reports whether any pixel had the colour, which makes it a probe for the icon's
  // fill colour. Working on copies keeps the button's own images unchanged.
  EXPECT_FALSE(plain->replaceColour(juce::Colours::black, juce::Colours::red));
  EXPECT_TRUE(plain->replaceColour(Palette::button, juce::Colours::red));
  auto down = menu.getDownImage()->createCopy();  // down shows the plain image
  EXPECT_TRUE(down->replaceColour(Palette::button, juce::Colours::red));
  auto hover = menu.getOverImage()->createCopy();
  EXPECT_TRUE(hover->replaceColour(Palette::buttonHover, juce::Colours::red));
  auto pencil = view.getEditSubtitleButton().getNormalImage()->createCopy();
  EXPECT_FALSE(pencil->replaceColour(juce::Colours::white, juce::Colours::red));
  EXPECT_TRUE(pencil->replaceColour(Palette::button, juce::Colours::red));

  // And the pixels show it: the close cross in the button colour, on a transparent button.
  menu.setBounds(0, 0, 42, 42);
  // The centre pixel of a 42×42 button lies on the close cross.
  const juce::Image image = orvane::testing::RenderComponent(menu);
  EXPECT_EQ(image.getPixelAt(21, 21), Palette::button);
}

TEST(ContentBaseView, PencilFollowsTheSubtitleText) {
  ContentBaseView view(2, ContentBaseView::kInfoIcon);
  view.setBounds(0, 0, 500, 300);
  view.setSubtitle("Stream");
  view.resized();
  const int shortX = view.getEditSubtitleButton().getX();
  const juce::Font font = semiBoldFont(14);
  // The pencil sits after the subtitle text, measured in the 14-point SemiBold font, plus the 12
  // margin and the 10 gap.
  EXPECT_EQ(shortX, 12 + 10 + font.getStringWidth("Stream"));
  view.setSubtitle("Stream with a longer name");
  view.resized();
  // With a longer subtitle the pencil moves right by exactly the extra text width.
  EXPECT_EQ(view.getEditSubtitleButton().getX() - shortX,
            font.getStringWidth("Stream with a longer name") - font.getStringWidth("Stream"));
}

TEST(ContentBaseView, ActionsRunAndEmptyOnesDoNothing) {
  ContentBaseView view(2, ContentBaseView::kInfoIcon);
  int menus = 0;
  int edits = 0;
  view.onMenu = [&menus] { ++menus; };
  view.onEditSubtitle = [&edits] { ++edits; };
  // Clicks are delivered through the message loop, so the counters are read only after
  // PumpMessages.
  view.getMenuButton().triggerClick();
  // The pencil is hidden by default, so it is shown first, as a screen that offers editing would.
  view.getEditSubtitleButton().setVisible(true);
  view.getEditSubtitleButton().triggerClick();
  orvane::testing::PumpMessages();
  EXPECT_EQ(menus, 1);
  EXPECT_EQ(edits, 1);

  // Empty actions make clicks do nothing: the counters stay at 1 and nothing throws.
  view.onMenu = nullptr;
  view.onEditSubtitle = nullptr;
  view.getMenuButton().triggerClick();
  view.getEditSubtitleButton().triggerClick();
  orvane::testing::PumpMessages();
  EXPECT_EQ(menus, 1);
  EXPECT_EQ(edits, 1);

  // The default menu action outside any stack does nothing.
  ContentBaseView alone(1, ContentBaseView::kCloseIcon);
  alone.getMenuButton().triggerClick();
  alone.getBackButton().setVisible(true);
  alone.getBackButton().triggerClick();
  orvane::testing::PumpMessages();
}

// A screen that can tell when it is gone.
class Screen : public ContentBaseView {
 public:
  Screen(int titleSize, int menuIcon, bool* deleted)
      : ContentBaseView(titleSize, menuIcon), deleted_(deleted) {}
  ~Screen() override {
    // A null pointer means the caller does not track this screen's deletion.
    if (deleted_ != nullptr) *deleted_ = true;
  }

 private:
  bool* deleted_;
};

TEST(ContentBaseView, BackAndMenuButtonsNavigateTheirStack) {
  ComponentStack stack;
  stack.setBounds(0, 0, 500, 300);
  stack.push(std::make_unique<Screen>(2, ContentBaseView::kInfoIcon, nullptr));
  juce::Component* root = stack.getTopScreen();

  bool firstDeleted = false;
  auto first = std::make_unique<Screen>(1, ContentBaseView::kCloseIcon, &firstDeleted);
  first->setBackButtonVisible(true);
  Screen* firstRaw = first.get();
  stack.push(std::move(first));
  // The back button deletes its own screen from inside its click.
  firstRaw->getBackButton().triggerClick();
  ASSERT_TRUE(orvane::testing::PumpMessagesUntil([&] { return firstDeleted; }));
  EXPECT_EQ(stack.getTopScreen(), root);
  EXPECT_TRUE(root->isVisible());

  bool secondDeleted = false;
  bool thirdDeleted = false;
  stack.push(std::make_unique<Screen>(1, ContentBaseView::kCloseIcon, &secondDeleted));
  auto third = std::make_unique<Screen>(1, ContentBaseView::kCloseIcon, &thirdDeleted);
  Screen* thirdRaw = third.get();
  stack.push(std::move(third));
  // The close (menu) button pops to the root, its own screen included.
  thirdRaw->getMenuButton().triggerClick();
  ASSERT_TRUE(orvane::testing::PumpMessagesUntil([&] { return thirdDeleted; }));
  EXPECT_TRUE(secondDeleted);
  EXPECT_EQ(stack.getNumScreens(), 1);
  EXPECT_EQ(stack.getTopScreen(), root);
}

// A screen as a person sees it: header, a control in the content area and the shadow over it.
std::unique_ptr<ContentBaseView> MakeSampleScreen(int titleSize, int menuIcon) {
  // Places a Save button 12 right and 10 down from the content origin, so the shadow strip is
  // drawn over a real control.
  class Sample : public ContentBaseView {
   public:
    Sample(int titleSize, int menuIcon) : ContentBaseView(titleSize, menuIcon) {
      button_.setButtonText("Save");
      addAndMakeVisible(button_);
    }
    void resized() override {
      ContentBaseView::resized();
      const Bounds content = getContentBounds();
      button_.setBounds(content.getX() + 12, content.getY() + 10, 140, 44);
    }

   private:
    IconTextButton button_;
  };
  return std::make_unique<Sample>(titleSize, menuIcon);
}

TEST(ContentBaseView, SnapshotsOfEveryHeaderSize) {
  struct Case {
    int titleSize;
    int menuIcon;
    bool back;
    bool pencil;
    const char* file;
  };
  // One case per header size, mixing icons, back button and pencil visibility, each written to its
  // own snapshot file.
  const Case cases[] = {
      {0, ContentBaseView::kGearIcon, false, false, "frame-size0"},
      {1, ContentBaseView::kCloseIcon, true, false, "frame-size1"},
      {2, ContentBaseView::kInfoIcon, false, true, "frame-size2"},
      {3, ContentBaseView::kGearIcon, true, true, "frame-size3"},
  };
  for (const Case& c : cases) {
    ui_testing::Backdrop backdrop(500, 300);
    ComponentStack stack;
    backdrop.addAndMakeVisible(stack);
    stack.setBounds(backdrop.getLocalBounds());
    std::unique_ptr<ContentBaseView> screen = MakeSampleScreen(c.titleSize, c.menuIcon);
    screen->setTitle("About");
    screen->setSubtitle("Orvane sender 1");
    screen->setBackButtonVisible(c.back);
    screen->setEditSubtitleButtonVisible(c.pencil);
    stack.push(std::move(screen));
    const juce::File file = orvane::testing::WriteSnapshot(backdrop, c.file);
    EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();

    // The title is drawn in white somewhere in its label.
    const juce::Image image = orvane::testing::RenderComponent(backdrop);
    auto* shown = dynamic_cast<ContentBaseView*>(stack.getTopScreen());
    ASSERT_NE(shown, nullptr);
    const Bounds title = shown->getTitleLabel().getBounds();
    bool white = false;
    // Scans the title label for any near-white pixel and stops at the first one.
    for (int y = title.getY(); y < title.getBottom() && !white; ++y) {
      for (int x = title.getX(); x < title.getRight() && !white; ++x) {
        white = image.getPixelAt(x, y).getBrightness() > 0.95f;
      }
    }
    // At size 0 the title label has zero height, so no white is expected there.
    EXPECT_EQ(white, !title.isEmpty()) << c.file;
  }
}

}  // namespace
