/*
 * Tests the about screen, the data-reporting screen and the page opener that both use.
 * RecordingOpener swaps the process-wide opener for one that records each requested page, so
 * clicks can be checked without a browser. The fixture places the about screen over a 500×300
 * backdrop, which makes its layout numbers absolute. The data-reporting tests build the view on a
 * FakeContext whose settings hold committed and pending choices. They check that Save turns on
 * when a toggle changes the pending choices and turns off again when they return to the committed
 * ones.
 */
#include "plugin/ui/SenderSettingsView.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/ui/Palette.h"
#include "plugin/ui/SenderSettingsDataReportingView.h"
#include "plugin/ui/WebPages.h"
#include "plugin/ui/tests/SenderUiTestSupport.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using Bounds = juce::Rectangle<int>;

// Every page the screens ask to open, and no browser.
class RecordingOpener {
 public:
  // The lambda returns true, so WebPages::open reports success while this opener is installed.
  RecordingOpener()
      : scoped_([this](const juce::URL& page) {
          opened.push_back(page.toString(false));
          return true;
        }) {}
  // Declared before scoped_, so it is built first and destroyed last: the opener that writes into
  // it is removed before the vector goes.
  std::vector<juce::String> opened;

 private:
  WebPages::ScopedOpener scoped_;
};

TEST(WebPagesTest, EveryPageIsAPathOnTheMakersSite) {
  EXPECT_EQ(WebPages::supportPage().toString(false),
            juce::String(WebPages::kMakerBaseAddress) + "/support/");
  EXPECT_EQ(WebPages::dataReportingPage().toString(false),
            juce::String(WebPages::kMakerBaseAddress) + "/data-reporting/");
  EXPECT_TRUE(juce::String(WebPages::kMakerBaseAddress).startsWith("https://"));
}

// Replacements nest. The inner opener takes over while it exists, and once it is destroyed the
// outer one is back, as its false result and its single recorded page show.
TEST(WebPagesTest, TheOpenerIsRestoredWhenTheReplacementGoes) {
  std::vector<juce::String> outer;
  WebPages::ScopedOpener first([&](const juce::URL& page) {
    outer.push_back(page.toString(false));
    return false;
  });
  {
    RecordingOpener inner;
    EXPECT_TRUE(WebPages::open(WebPages::supportPage()));
    EXPECT_EQ(inner.opened.size(), 1u);
  }
  EXPECT_FALSE(WebPages::open(WebPages::supportPage()));
  EXPECT_EQ(outer.size(), 1u);
}

// The screen fills the 500-pixel-wide backdrop, so 32 + 436 + 32 = 500 in the bounds below means
// equal side margins.
class SenderSettingsViewTest : public ::testing::Test {
 protected:
  SenderSettingsViewTest() : backdrop(500, 300) {
    backdrop.addAndMakeVisible(about);
    about.setBounds(backdrop.getLocalBounds());
  }
  // about is declared after backdrop and so is destroyed first; it is detached here before either
  // member goes.
  ~SenderSettingsViewTest() override { backdrop.removeChildComponent(&about); }

  ui_testing::Backdrop backdrop;
  SenderSettingsView about;
};

TEST_F(SenderSettingsViewTest, HeaderTextsAndLayout) {
  EXPECT_EQ(about.getTitleLabel().getText(), "About");
  EXPECT_TRUE(about.getBackButton().isVisible());
  EXPECT_EQ(about.getSupportButton().getButtonText(), "Quenlow support (opens in a browser)");
  EXPECT_EQ(about.getSupportButton().icon, nullptr);
  EXPECT_EQ(about.getLogo().getName(), "OrvaneLogo");
  EXPECT_NE(about.getLogo().getNormalImage(), nullptr);
  // The support button spans y 98 to 138. The logo ends at 258, and the version line runs from 269
  // to 299, one pixel short of the backdrop's bottom.
  EXPECT_EQ(about.getSupportButton().getBounds(), Bounds(32, 98, 436, 40));
  EXPECT_EQ(about.getLogo().getBounds(), Bounds(32, 233, 436, 25));
  EXPECT_EQ(about.getVersionText().getBounds(), Bounds(32, 269, 436, 30));
}

TEST_F(SenderSettingsViewTest, VersionLineCannotBeEdited) {
  EXPECT_EQ(SenderSettingsView::versionText(), "v1.0.4, build: 838457567, protocol version: 1");
  juce::TextEditor& version = about.getVersionText();
  EXPECT_EQ(version.getText(), "v1.0.4, build: 838457567, protocol version: 1");
  EXPECT_TRUE(version.isReadOnly());
  EXPECT_EQ(version.findColour(juce::TextEditor::textColourId), Palette::accent);
  EXPECT_EQ(version.findColour(juce::TextEditor::backgroundColourId), Palette::background);
  EXPECT_FLOAT_EQ(version.getFont().getHeight(), 21.0f);
  // The read-only editor refuses the key, and the next check shows that the text is untouched.
  EXPECT_FALSE(version.keyPressed(juce::KeyPress('x', 0, 'x')));
  EXPECT_EQ(version.getText(), "v1.0.4, build: 838457567, protocol version: 1");
}

TEST_F(SenderSettingsViewTest, SupportOpensTheSupportPageAndLeavesTheScreenAsItWas) {
  RecordingOpener opener;
  ui_testing::Click(about.getSupportButton());
  EXPECT_EQ(opener.opened, std::vector<juce::String>{juce::String(WebPages::kMakerBaseAddress) + "/support/"});
  EXPECT_EQ(about.getParentComponent(), &backdrop);
  EXPECT_TRUE(about.isVisible());

  // The logo does nothing.
  ui_testing::Click(about.getLogo());
  // Still one page, so the logo click opened nothing.
  EXPECT_EQ(opener.opened.size(), 1u);
}

TEST_F(SenderSettingsViewTest, Snapshot) {
  const juce::File file = orvane::testing::WriteSnapshot(backdrop, "about");
  EXPECT_TRUE(file.existsAsFile());
  // The version line blends into the background; the support button is filled.
  const juce::Image image = orvane::testing::RenderComponent(backdrop);
  // (34, 295) lies inside the version line (x 32 to 468, y 269 to 299), and (36, 118) lies inside
  // the support button (y 98 to 138), so each pixel shows that component's fill.
  EXPECT_EQ(image.getPixelAt(34, 295), Palette::background);
  EXPECT_EQ(image.getPixelAt(36, 118), Palette::button);
}

// A plug-in context with data-reporting settings on no database.
class FakeContext : public PluginContext {
 public:
  DataReportingSettings& getDataReportingSettings() override { return settings; }
  DataReportingSettings settings{nullptr};
};

// Pending starts equal to committed, so Save is off. One error-toggle click makes them differ and
// turns Save on, and a second click restores equality and turns it off.
TEST(SenderSettingsDataReportingViewTest, TogglesEditPendingAndSaveFollowsThem) {
  auto context = std::make_shared<FakeContext>();
  context->settings.committed = {true, false};
  context->settings.pending = {true, false};
  ui_testing::Backdrop backdrop(500, 300);
  SenderSettingsDataReportingView view(context);
  backdrop.addAndMakeVisible(view);
  view.setBounds(backdrop.getLocalBounds());

  EXPECT_EQ(view.getTitleLabel().getText(), "Data Reporting");
  EXPECT_TRUE(view.getUsageToggle().getToggleState());
  EXPECT_FALSE(view.getErrorToggle().getToggleState());
  EXPECT_FALSE(view.getSaveButton().isEnabled());

  ui_testing::Click(view.getErrorToggle());
  EXPECT_TRUE(context->settings.pending.errorReporting);
  EXPECT_TRUE(view.getSaveButton().isEnabled());
  ui_testing::Click(view.getErrorToggle());
  EXPECT_FALSE(view.getSaveButton().isEnabled());

  RecordingOpener opener;
  ui_testing::Click(view.getLearnMoreButton());
  EXPECT_EQ(opener.opened,
            std::vector<juce::String>{juce::String(WebPages::kMakerBaseAddress) + "/data-reporting/"});
  EXPECT_TRUE(orvane::testing::WriteSnapshot(backdrop, "data-reporting").existsAsFile());
  // The view is a local declared after the backdrop, so it is destroyed first; it is detached here
  // beforehand.
  backdrop.removeChildComponent(&view);
}

// The test drops its only reference to the context before any click. Passing means the toggle and
// save handlers returned without a crash.
TEST(SenderSettingsDataReportingViewTest, ClicksAfterThePlugInWentDoNothing) {
  auto context = std::make_shared<FakeContext>();
  SenderSettingsDataReportingView view(context);
  context.reset();
  ui_testing::Click(view.getUsageToggle());
  // Save is forced on so that the click gets past the disabled state instead of being stopped
  // there.
  view.getSaveButton().setEnabled(true);
  ui_testing::Click(view.getSaveButton());
  SUCCEED();
}

}  // namespace
