/*
 * Builds the About screen: a support button that opens the support page, a read-only version line
 * made from the constants below, and the logo. resized places them in one band 32 pixels in from
 * each side of the content. The button goes near the top, the version line at a fixed offset, and
 * the logo at the bottom of whatever height remains above a reserved margin.
 */
#include "plugin/ui/SenderSettingsView.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Icons.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/WebPages.h"

namespace {

constexpr const char* kVersion = "1.0.4";
constexpr const char* kBuild = "838457567";
// The version of the stream protocol this sender speaks, as listeners read it.
constexpr int kProtocolVersion = 1;

constexpr int kHeaderSize = 1;
constexpr float kVersionFontSize = -1.0f;
constexpr int kContentInset = 19;
// The band keeps 32 pixels off each side: the content inset and 13 more.
constexpr int kBandExtraInset = 13;
constexpr int kVersionTop = 202;
constexpr int kVersionHeight = 30;
constexpr int kSupportTop = 12;
constexpr int kSupportHeight = 40;
constexpr int kLogoBottomRoom = 23;
constexpr int kLogoHeight = 25;

}  // namespace

SenderSettingsView::SenderSettingsView()
    : ContentBaseView(kHeaderSize, kCloseIcon),
      logo_("OrvaneLogo", juce::DrawableButton::ImageFitted) {
  setBackButtonVisible(true);
  setTitle("About");

  supportButton_.setButtonText("Quenlow support (opens in a browser)");
  supportButton_.onClick = [] { (void)WebPages::open(WebPages::supportPage()); };
  addAndMakeVisible(supportButton_);

  versionText_.setColour(juce::TextEditor::textColourId, Palette::accent);
  versionText_.setColour(juce::TextEditor::backgroundColourId, Palette::background);
  versionText_.setFont(regularFont(kVersionFontSize));
  versionText_.setReadOnly(true);
  versionText_.setJustification(juce::Justification::centredTop);
  // Set once here; nothing updates it afterwards.
  versionText_.setText(versionText(), false);
  addAndMakeVisible(versionText_);

  std::unique_ptr<juce::Drawable> logo = Icons::logo();
  // With no logo drawable the button stays without images. setImages keeps its own copy, so logo
  // may be freed when it leaves scope.
  if (logo != nullptr) logo_.setImages(logo.get());
  addAndMakeVisible(logo_);
}

SenderSettingsView::~SenderSettingsView() = default;

juce::String SenderSettingsView::versionText() {
  return juce::String("v") + kVersion + ", build: " + kBuild +
         ", protocol version: " + juce::String(kProtocolVersion);
}

void SenderSettingsView::resized() {
  ContentBaseView::resized();
  const auto content = getContentBounds();
  const int bandX = content.getX() + kContentInset + kBandExtraInset;
  // The two insets stop at zero one after the other: content 80 wide gives 80 − 38 = 42, then 42 −
  // 26 = 16.
  const int bandWidth =
      juce::jmax(0, juce::jmax(0, content.getWidth() - 2 * kContentInset) - 2 * kBandExtraInset);
  const int y0 = content.getY() + kContentInset;
  int rest = juce::jmax(0, content.getHeight() - 2 * kContentInset);

  // The version line sits a fixed 202 pixels below the content top, with no clamp against the
  // space left.
  versionText_.setBounds(bandX, content.getY() + kVersionTop, bandWidth, kVersionHeight);

  int y = y0;
  // rest is the height still free. Each step takes at most that, so a short screen squeezes the
  // button and then the logo.
  const int supportGap = juce::jmin(kSupportTop, rest);
  y += supportGap;
  rest -= supportGap;
  const int supportHeight = juce::jmin(rest, kSupportHeight);
  supportButton_.setBounds(bandX, y, bandWidth, supportHeight);
  y += supportHeight;
  rest -= supportHeight;

  const int bottomRoom = juce::jmin(rest, kLogoBottomRoom);
  rest -= bottomRoom;
  const int logoHeight = juce::jmin(rest, kLogoHeight);
  // The logo goes at the bottom of what remains after the reserved room. With 100 left, the room
  // takes 23 and leaves 77, so the 25-pixel logo starts at y + 52.
  logo_.setBounds(bandX, y + rest - logoHeight, bandWidth, logoHeight);
}
