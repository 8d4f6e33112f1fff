/*
 * Tests the editor's main view: a stack of screens that starts with the dashboard, with buttons
 * that push the settings screen or the stream name screen and pop them again, deleting each popped
 * screen. Banners from showMessage lie above the stack. The last two tests build and destroy views
 * repeatedly. The final one does so while a host thread keeps changing the sender, so late posted
 * calls must find their views gone.
 */
#include "plugin/ui/SenderMainView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/ui/Palette.h"
#include "plugin/ui/PurpleLookAndFeel.h"
#include "plugin/ui/SenderDashboardView.h"
#include "plugin/ui/SenderSettingsView.h"
#include "plugin/ui/StreamNameSettingsView.h"
#include "plugin/ui/tests/SenderUiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::PumpMessages;

// The editor's content at the editor's size.
class SenderMainViewTest : public ::testing::Test {
 protected:
  SenderMainViewTest() : view(fake.sender, nullptr) { view.setBounds(0, 0, 500, 300); }

  ComponentStack& stack() { return view.getStack(); }
  // Casts the top screen; the tests use it only while the top is a ContentBaseView.
  ContentBaseView& top() { return *dynamic_cast<ContentBaseView*>(stack().getTopScreen()); }

  orvane::testing::FakeAssemblySender fake;
  SenderMainView view;
};

TEST_F(SenderMainViewTest, StartsWithTheDashboardFillingTheEditor) {
  ASSERT_EQ(stack().getNumScreens(), 1);
  auto* dashboard = dynamic_cast<SenderDashboardView*>(stack().getScreen(0));
  ASSERT_NE(dashboard, nullptr);
  EXPECT_TRUE(dashboard->isVisible());
  EXPECT_EQ(dashboard->getBounds(), juce::Rectangle<int>(0, 0, 500, 300));
  EXPECT_EQ(stack().getBounds(), juce::Rectangle<int>(0, 0, 500, 300));
  EXPECT_EQ(&view.getLookAndFeel(), &getPurpleLookAndFeel());
  EXPECT_EQ(&dashboard->getLookAndFeel(), &getPurpleLookAndFeel());
}

TEST_F(SenderMainViewTest, InfoOpensAboutAndBackReturnsToTheSameDashboard) {
  juce::Component* dashboard = stack().getScreen(0);
  // The dashboard's menu button pushes the settings screen over it and hides the dashboard.
  ui_testing::Click(top().getMenuButton());
  ASSERT_EQ(stack().getNumScreens(), 2);
  juce::Component::SafePointer<juce::Component> about = stack().getTopScreen();
  ASSERT_NE(dynamic_cast<SenderSettingsView*>(about.getComponent()), nullptr);
  EXPECT_FALSE(dashboard->isVisible());
  EXPECT_TRUE(about->isVisible());

  // Back pops and deletes the settings screen; the dashboard left below is the same object, shown
  // again.
  ui_testing::Click(top().getBackButton());
  EXPECT_EQ(stack().getNumScreens(), 1);
  EXPECT_EQ(stack().getScreen(0), dashboard);
  EXPECT_TRUE(dashboard->isVisible());
  EXPECT_EQ(about.getComponent(), nullptr);  // deleted

  // Its close button leads back as well.
  ui_testing::Click(top().getMenuButton());
  // The second click goes to the settings screen's menu button, which closes it.
  ui_testing::Click(top().getMenuButton());
  EXPECT_EQ(stack().getNumScreens(), 1);
  EXPECT_EQ(stack().getTopScreen(), dashboard);
}

TEST_F(SenderMainViewTest, PencilOpensTheStreamNameScreenAndCloseDeletesIt) {
  juce::Component* dashboard = stack().getScreen(0);
  ui_testing::Click(top().getEditSubtitleButton());
  ASSERT_EQ(stack().getNumScreens(), 2);
  juce::Component::SafePointer<juce::Component> rename = stack().getTopScreen();
  ASSERT_NE(dynamic_cast<StreamNameSettingsView*>(rename.getComponent()), nullptr);

  // On the stream name screen the menu button closes the screen and deletes it.
  ui_testing::Click(top().getMenuButton());
  EXPECT_EQ(rename.getComponent(), nullptr);
  EXPECT_EQ(stack().getNumScreens(), 1);
  EXPECT_TRUE(dashboard->isVisible());
}

TEST_F(SenderMainViewTest, EveryPushMakesAFreshScreenAndUnsavedEditsGoWithIt) {
  ui_testing::Click(top().getEditSubtitleButton());
  auto* rename = dynamic_cast<StreamNameSettingsView*>(stack().getTopScreen());
  ASSERT_NE(rename, nullptr);
  const juce::String name = fake.sender.getStreamInfo().name;
  // Type adds unsaved text; after back and a second push, the new screen shows the sender's name
  // again.
  ui_testing::Type(rename->getNameField().getControl(), " unsaved");
  ui_testing::Click(top().getBackButton());
  ui_testing::Click(top().getEditSubtitleButton());
  rename = dynamic_cast<StreamNameSettingsView*>(stack().getTopScreen());
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->getNameField().getControl().getText(), name);
}

TEST_F(SenderMainViewTest, ResizingResizesHiddenScreensToo) {
  ui_testing::Click(top().getMenuButton());
  // Hidden screens below the top get the new size as well.
  view.setBounds(0, 0, 600, 400);
  EXPECT_EQ(stack().getScreen(0)->getBounds(), juce::Rectangle<int>(0, 0, 600, 400));
  EXPECT_EQ(stack().getScreen(1)->getBounds(), juce::Rectangle<int>(0, 0, 600, 400));
}

TEST_F(SenderMainViewTest, AnEmptyScreenIsNotPushed) {
  bool configured = false;
  // A null screen is dropped before the configuring function would run.
  view.pushView(nullptr, [&](ContentBaseView&) { configured = true; });
  EXPECT_FALSE(configured);
  EXPECT_EQ(stack().getNumScreens(), 1);
}

TEST_F(SenderMainViewTest, BannersShowOverTheScreens) {
  view.showMessage(1, "Saved");
  ASSERT_EQ(view.getNumBanners(), 1);
  // A higher child index is drawn later, above the stack.
  EXPECT_GT(view.getIndexOfChildComponent(view.getBanner(0)), view.getIndexOfChildComponent(&stack()));
}

TEST_F(SenderMainViewTest, Snapshot) {
  fake.reportListeners(2);
  ASSERT_TRUE(fake.sender.prepareToPlay(48000.0, 2, 256));
  fake.sender.releaseResources();
  EXPECT_TRUE(orvane::testing::WriteSnapshot(view, "main-view").existsAsFile());
  // A pixel near the bottom middle shows the plain background.
  EXPECT_EQ(orvane::testing::RenderComponent(view).getPixelAt(250, 292), Palette::background);
}

// Closing and opening the editor again shows the dashboard, whatever was on top.
TEST(SenderMainViewLifecycleTest, ReopeningShowsTheDashboard) {
  orvane::testing::FakeAssemblySender fake;
  {
    // The first view is closed with the settings screen on top; the second starts from the
    // dashboard alone, so no screens carry over between views.
    SenderMainView view(fake.sender, nullptr);
    view.setBounds(0, 0, 500, 300);
    ui_testing::Click(dynamic_cast<ContentBaseView*>(view.getStack().getTopScreen())->getMenuButton());
    ASSERT_EQ(view.getStack().getNumScreens(), 2);
  }
  SenderMainView view(fake.sender, nullptr);
  EXPECT_EQ(view.getStack().getNumScreens(), 1);
  EXPECT_NE(dynamic_cast<SenderDashboardView*>(view.getStack().getTopScreen()), nullptr);
}

// The host's thread prepares, restores state and the server changes listener counts while the
// editor is opened and closed over and over (this runs under ThreadSanitizer).
TEST(SenderMainViewLifecycleTest, EditorOpenedAndClosedWhileTheHostWorks) {
  orvane::testing::FakeAssemblySender fake;
  constexpr int kOpenings = 200;
  std::atomic<bool> editorDone{false};

  // Each host round prepares at 48000 or 44100 Hz, restores a new name and switch pattern, reports
  // 0 to 3 listeners and releases, until the editor loop ends.
  std::thread host([&] {
    flat::PluginStateT state;
    state.stream_source_id = "00112233445566778899aabbccddeeff";
    uint32_t round = 0;
    while (!editorDone.load()) {
      EXPECT_TRUE(fake.sender.prepareToPlay(round % 2 == 0 ? 48000.0 : 44100.0, 2, 128));
      state.stream_name = "Host " + std::to_string(round);
      state.stream_muted = round % 3 == 0;
      state.passthrough_muted = round % 5 == 0;
      EXPECT_TRUE(fake.sender.restoreState(state));
      fake.reportListeners(round % 4);
      fake.sender.releaseResources();
      ++round;
    }
  });

  // Of the 200 openings, one in three pushes the stream name screen, one in three the settings
  // screen, and one in ten is rendered.
  for (int opening = 0; opening < kOpenings; ++opening) {
    auto view = std::make_unique<SenderMainView>(fake.sender, nullptr);
    view->setBounds(0, 0, 500, 300);
    auto& dashboard = *dynamic_cast<ContentBaseView*>(view->getStack().getTopScreen());
    // The screen callbacks are called directly, as the buttons would call them.
    if (opening % 3 == 1) dashboard.onEditSubtitle();
    if (opening % 3 == 2) dashboard.onMenu();
    PumpMessages(1);
    if (opening % 10 == 0) (void)orvane::testing::RenderComponent(*view);
    // Destroying the view may leave calls posted for it; even openings pump them at once, and odd
    // ones leave them for the next opening.
    view.reset();
    if (opening % 2 == 0) PumpMessages(1);  // calls posted for a closed editor
  }
  // Stops the host, waits for it, then runs any calls posted after the last view was destroyed.
  editorDone = true;
  host.join();
  PumpMessages(5);
}

}  // namespace
