// The editor's objects across JUCE shutdowns: a host may shut JUCE down (last plug-in instance
// gone) and start it again in the same process, or unload the plug-in. The shared typefaces and
// the look-and-feel must go with JUCE's shutdown and come back on the next use; nothing may
// refer to them in between. Run under AddressSanitizer, this shows any use after free.

#include <gtest/gtest.h>

#include "plugin/ui/ComponentStack.h"
#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/Fonts.h"
#include "plugin/ui/MessageContainer.h"
#include "plugin/ui/PurpleLookAndFeel.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

constexpr int kCycles = 3;

// What an editor session builds and shows, then takes down again.
void RunEditorSession() {
  ui_testing::Backdrop backdrop(500, 300);
  MessageContainer container;
  backdrop.addAndMakeVisible(container);
  container.setBounds(backdrop.getLocalBounds());
  auto stack = std::make_unique<ComponentStack>();
  stack->push(std::make_unique<ContentBaseView>(2, ContentBaseView::kInfoIcon));
  auto about = std::make_unique<ContentBaseView>(1, ContentBaseView::kCloseIcon);
  about->setTitle("About");
  about->setBackButtonVisible(true);
  stack->push(std::move(about));
  container.setContent(std::move(stack));
  container.showMessage(2, "Session message", "Open");
  orvane::testing::PumpMessages();
  const juce::Image image = orvane::testing::RenderComponent(backdrop);
  EXPECT_TRUE(image.isValid());
  EXPECT_EQ(regularFont(0).getTypefacePtr()->getName(), "Poppins");
  backdrop.removeChildComponent(&container);
}

TEST(PurpleLookAndFeelLifecycleTest, ThemeObjectsGoWithJuceShutdownAndReturnAfterRestart) {
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    RunEditorSession();
    ASSERT_TRUE(isPurpleLookAndFeelCreated());
    ASSERT_TRUE(areTypefacesLoaded());

    juce::shutdownJuce_GUI();
    EXPECT_FALSE(isPurpleLookAndFeelCreated()) << "the look-and-feel outlived JUCE, cycle " << cycle;
    EXPECT_FALSE(areTypefacesLoaded()) << "the typefaces outlived JUCE, cycle " << cycle;
    juce::initialiseJuce_GUI();
  }
  RunEditorSession();
}

}  // namespace
