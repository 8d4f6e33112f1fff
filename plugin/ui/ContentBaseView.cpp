/*
 * Builds the header every screen shares and lays it out. The constructor creates the menu, back
 * and pencil buttons with recoloured icons, the two labels and the shadow. resized derives the
 * header height from the title size, leaves the rest of the view as the content area, and places
 * the header's parts inside a padded band. Clicks go through runMenuAction, runEditSubtitleAction
 * or goBack; goBack pops the enclosing ComponentStack. The visibility setters and setSubtitle only
 * change state, so resized must run after them before the layout follows.
 */
#include "plugin/ui/ContentBaseView.h"

#include <memory>

#include "plugin/ui/ComponentStack.h"
#include "plugin/ui/Fonts.h"
#include "plugin/ui/Icons.h"
#include "plugin/ui/Palette.h"

namespace {

constexpr int kCloseIconEdgeIndent = 14;
constexpr int kIconEdgeIndent = 10;
constexpr int kPencilEdgeIndent = 6;

constexpr int kHeaderPadding = 12;
constexpr int kTallBandThreshold = 150;
constexpr int kTallBandDrop = 20;
constexpr int kButtonSize = 42;
constexpr int kTallButtonSize = 46;
constexpr int kSubtitleStripHeight = 30;
constexpr int kSubtitleDrop = 5;
constexpr int kPencilGap = 10;
constexpr int kTitleRowHeight = 40;
constexpr int kTitleDrop = 3;
constexpr int kBackButtonWidth = 33;
constexpr int kShadowHeight = 30;

// The title font is the subtitle's plus this offset.
constexpr float kTitleFontExtra = 12.0f;

// Header height per title size. Size 1 is shorter when the view is wider than tall (67 against
// 94). Size 0 or any unknown size gives no header, so the content area fills the view.
int HeaderHeight(int titleSize, int width, int height) {
  switch (titleSize) {
    case 0: return 0;
    case 1: return width > height ? 67 : 94;
    case 2: return 101;
    case 3: return 205;
    default: return 0;
  }
}

// Subtitle size per title size, before the font helpers add their base height. For size 2 the
// subtitle is semiBoldFont(14), 34 pixels, and the title is semiBoldFont(26), 46 pixels. Unknown
// sizes give 0, so the title still gets 12.
float SubtitleFontSize(int titleSize) {
  switch (titleSize) {
    case 0:
    case 1: return 12.0f;
    case 2: return 14.0f;
    case 3: return 18.0f;
    default: return 0.0f;
  }
}

// The plain image in the button colour, the hover image in the hover colour; the icon's own
// drawing colour is replaced in each.
void SetIcon(juce::DrawableButton& button, std::unique_ptr<juce::Drawable> plain,
             juce::Colour drawnIn, int edgeIndent) {
  if (plain == nullptr) return;
  // The copy is taken before the plain image is recoloured, while it still contains drawnIn;
  // copied afterwards, it would have nothing left for the hover colour to replace.
  std::unique_ptr<juce::Drawable> hover = plain->createCopy();
  hover->replaceColour(drawnIn, Palette::buttonHover);
  plain->replaceColour(drawnIn, Palette::button);
  button.setImages(plain.get(), hover.get(), plain.get());
  button.setEdgeIndent(edgeIndent);
}

std::unique_ptr<juce::Drawable> MenuIconDrawable(int menuIcon) {
  switch (menuIcon) {
    case ContentBaseView::kCloseIcon: return Icons::close();
    case ContentBaseView::kGearIcon: return Icons::gear();
    case ContentBaseView::kInfoIcon: return Icons::info();
    default: return nullptr;
  }
}

bool HasMenuIcon(int menuIcon) {
  return menuIcon >= ContentBaseView::kCloseIcon && menuIcon <= ContentBaseView::kInfoIcon;
}

}  // namespace

ContentBaseView::ContentBaseView(int titleSize, int menuIcon)
    : titleSize_(titleSize),
      menuButton_("MenuButton", juce::DrawableButton::ImageFitted),
      backButton_("BackButton", juce::DrawableButton::ImageFitted),
      pencilButton_("EditSubtitleButton", juce::DrawableButton::ImageFitted) {
  // A screen may replace this default; it does nothing when the view is not inside a
  // ComponentStack.
  onMenu = [this] {
    if (auto* stack = findParentComponentOfClass<ComponentStack>()) stack->popToRoot();
  };

  // Without a valid icon the menu button is never made a child, so setMenuButtonVisible cannot
  // show it, though resized still gives it bounds.
  if (HasMenuIcon(menuIcon)) {
    // The close icon gets the larger indent, so it is drawn smaller inside the same button.
    SetIcon(menuButton_, MenuIconDrawable(menuIcon), juce::Colours::black,
            menuIcon == kCloseIcon ? kCloseIconEdgeIndent : kIconEdgeIndent);
    menuButton_.onClick = [this] { runMenuAction(); };
    addAndMakeVisible(menuButton_);
  }

  SetIcon(backButton_, Icons::back(), juce::Colours::black, kIconEdgeIndent);
  backButton_.onClick = [this] { goBack(); };
  addChildComponent(backButton_);

  // The pencil icon is drawn in white, so white rather than black is the colour replaced.
  SetIcon(pencilButton_, Icons::pencil(), juce::Colours::white, kPencilEdgeIndent);
  pencilButton_.onClick = [this] { runEditSubtitleAction(); };
  addChildComponent(pencilButton_);

  const float subtitleSize = SubtitleFontSize(titleSize);
  titleLabel_.setFont(semiBoldFont(subtitleSize + kTitleFontExtra));
  titleLabel_.setColour(juce::Label::textColourId, Palette::text);
  titleLabel_.setInterceptsMouseClicks(false, false);
  subtitleLabel_.setFont(semiBoldFont(subtitleSize));
  subtitleLabel_.setColour(juce::Label::textColourId, Palette::accent);
  subtitleLabel_.setJustificationType(juce::Justification::bottomLeft);
  subtitleLabel_.setInterceptsMouseClicks(false, false);
  addAndMakeVisible(titleLabel_);
  addAndMakeVisible(subtitleLabel_);
  addAndMakeVisible(dropShadow_);
}

ContentBaseView::~ContentBaseView() = default;

void ContentBaseView::setTitle(const juce::String& title) {
  titleLabel_.setText(title, juce::dontSendNotification);
}

void ContentBaseView::setSubtitle(const juce::String& subtitle) {
  subtitleLabel_.setText(subtitle, juce::dontSendNotification);
}

void ContentBaseView::setMenuButtonVisible(bool visible) { menuButton_.setVisible(visible); }
void ContentBaseView::setBackButtonVisible(bool visible) { backButton_.setVisible(visible); }
void ContentBaseView::setEditSubtitleButtonVisible(bool visible) {
  pencilButton_.setVisible(visible);
}

// The action may delete this screen (popping the stack): run a copy, so the function object
// being executed is not the member that dies with the screen, and touch nothing afterwards.
void ContentBaseView::runMenuAction() {
  const std::function<void()> action = onMenu;
  if (action) action();
}

void ContentBaseView::runEditSubtitleAction() {
  const std::function<void()> action = onEditSubtitle;
  if (action) action();
}

void ContentBaseView::goBack() {
  if (auto* stack = findParentComponentOfClass<ComponentStack>()) stack->pop();
}

// Example, title size 2 in a 400 by 600 view with no back button: the header is 101 and the
// content (0, 101, 400, 499). The inner band starts at x 12, y 12 and is 376 by 77. The menu
// button is (346, 12, 42, 42) and the subtitle (12, 64, 376, 30). That leaves 47, so the title
// label is (12, 22, 376, 40).
void ContentBaseView::resized() {
  const juce::Rectangle<int> bounds = getLocalBounds();
  const int x = bounds.getX();
  const int y = bounds.getY();
  const int w = bounds.getWidth();
  const int h = bounds.getHeight();

  // Clipped to the view height, so a view shorter than its header gets an empty content area
  // rather than a negative one.
  const int header = juce::jmin(h, HeaderHeight(titleSize_, w, h));
  contentBounds_ = {x, y + header, w, h - header};

  int ix = x + kHeaderPadding;
  int iy = y + kHeaderPadding;
  int iw = juce::jmax(0, w - 2 * kHeaderPadding);
  int ih = juce::jmax(0, header - 2 * kHeaderPadding);

  int buttonSize = kButtonSize;
  // Of the header heights above, only size 3's 205 gives a band over the threshold (181). The band
  // then starts 20 lower and the buttons grow to 46.
  if (ih > kTallBandThreshold) {
    ih -= kTallBandDrop;
    iy += kTallBandDrop;
    buttonSize = kTallButtonSize;
  }

  const int side = juce::jmin(iw, buttonSize);
  menuButton_.setBounds(ix + iw - side, iy, side, buttonSize);

  // Only sizes 2 and 3 have a subtitle strip at the bottom of the band; for sizes 0 and 1 the
  // subtitle and pencil get no bounds here.
  if (titleSize_ == 2 || titleSize_ == 3) {
    const int strip = juce::jmin(ih, kSubtitleStripHeight);
    const int top = iy + ih - strip;
    subtitleLabel_.setBounds(ix, top + kSubtitleDrop, iw, strip);
    ih -= strip;
    // The pencil follows the measured subtitle text, so after setSubtitle it moves only when
    // resized runs again.
    const int textWidth = subtitleLabel_.getFont().getStringWidth(subtitleLabel_.getText());
    pencilButton_.setBounds(ix + kPencilGap + textWidth, top - 1, strip, strip);
  }

  const int row = juce::jmin(kTitleRowHeight, ih);
  const int rowY = iy + ih - row;

  // For size 1 the menu button moves down into the title row, and its width is taken off the
  // title.
  if (titleSize_ == 1) {
    menuButton_.setBounds(menuButton_.getX(), rowY, side, row);
    iw -= side;
  }

  // Reads the current visibility, so setBackButtonVisible must come before the layout it should
  // affect.
  if (backButton_.isVisible()) {
    const int backWidth = juce::jmin(iw, kBackButtonWidth);
    backButton_.setBounds(ix, rowY, backWidth, row);
    ix += backWidth;
    iw -= backWidth;
  }

  titleLabel_.setBounds(ix, rowY + kTitleDrop, iw, row);
  dropShadow_.setBounds(contentBounds_.getX(), contentBounds_.getY(), contentBounds_.getWidth(),
                        kShadowHeight);
  // Screens add their controls after this base was built; the shadow stays over them.
  dropShadow_.toFront(false);
}
