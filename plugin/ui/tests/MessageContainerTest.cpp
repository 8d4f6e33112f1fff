/*
 * Tests for the banner container: each showMessage either adds a banner below the others or, for
 * the same text and action text, merges into the existing one, counting repeats and restarting its
 * countdown. The fixture gives the container a fixed 500 x 300 area, so every expected rectangle
 * follows from the layout numbers. It drives countdowns with Tick instead of a running timer.
 * Results, shadows, outline colours and the content component behind the banners are checked
 * through the container's accessors, pumping the message loop wherever work is posted for a later
 * turn.
 */
#include "plugin/ui/MessageContainer.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/ui/ComponentStack.h"
#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using Result = MessageComponent::Result;
using Bounds = juce::Rectangle<int>;

class MessageContainerTest : public ::testing::Test {
 protected:
  // All expected bounds below derive from this 500-pixel width and 300-pixel height.
  MessageContainerTest() { container.setBounds(0, 0, 500, 300); }
  // Runs one turn of posted work, such as a pending shadow, while the container still exists;
  // members are destroyed only after this body.
  ~MessageContainerTest() override { orvane::testing::PumpMessages(1); }

  // Records a non-fatal failure when no banner sits at index, so a missing banner shows up in the
  // test output.
  MessageComponent& Banner(int index) {
    MessageComponent* banner = container.getBanner(index);
    EXPECT_NE(banner, nullptr);
    return *banner;
  }

  // One second of every banner's countdown, as the timer would deliver it.
  void Tick() {
    // Pointers are gathered first because a banner reaching zero removes itself inside its own
    // callback, which shifts the indices; a SafePointer turns null if its banner is gone, and such
    // entries are skipped.
    std::vector<juce::Component::SafePointer<MessageComponent>> banners;
    for (int i = 0; i < container.getNumBanners(); ++i) {
      banners.emplace_back(container.getBanner(i));
    }
    for (auto& banner : banners) {
      // Banners that are not counting down, such as those with a zero timeout, get no callback at
      // all.
      if (banner != nullptr && banner->isCountingDown()) banner->timerCallback();
    }
  }

  MessageContainer container;
};

TEST_F(MessageContainerTest, SameMessageTwiceCountsARepetition) {
  container.showMessage(3, "Network is down");
  Tick();
  Tick();
  // The default timeout starts at 5, so two ticks leave 3.
  EXPECT_EQ(Banner(0).getRemainingSeconds(), 3);
  container.showMessage(3, "Network is down");
  ASSERT_EQ(container.getNumBanners(), 1);
  EXPECT_EQ(Banner(0).getRepeatCount(), 2);
  EXPECT_EQ(Banner(0).getDisplayedText(), "Network is down [2 times]");
  // The repeat restarts the countdown at 5, and the button text follows the new count.
  EXPECT_EQ(Banner(0).getRemainingSeconds(), 5);
  EXPECT_EQ(Banner(0).getDismissButton().getButtonText(), "Dismiss [5]");
  EXPECT_TRUE(Banner(0).isCountingDown());
}

// Identical text with a different action text is a different message, so it gets a banner of its
// own.
TEST_F(MessageContainerTest, DifferentActionTextGivesASecondBannerBelow) {
  container.showMessage(1, "Saved");
  container.showMessage(1, "Saved", "Undo");
  ASSERT_EQ(container.getNumBanners(), 2);
  EXPECT_EQ(Banner(0).getBounds(), Bounds(10, 20, 480, 50));
  // Each banner sits spacing plus height lower than the one before: 20 + 50 + 20 = 90.
  EXPECT_EQ(Banner(1).getBounds(), Bounds(10, 90, 480, 50));
  EXPECT_EQ(Banner(1).getActionText(), "Undo");
  // Two banners of 20 spacing plus 50 height, plus 10: 150 pixels.
  EXPECT_EQ(container.getRequiredHeight(), 2 * (50 + 20) + 10);
}

TEST_F(MessageContainerTest, RepeatKeepsTheLongerCountdown) {
  struct Case {
    int repeatTimeout;
    int expected;
  };
  // Both cases start from a banner with 4 seconds left: a repeat with 3 keeps the 4, and one with
  // 9 takes the 9. Closing at the end of each pass lets the next pass start from a fresh banner.
  for (const Case c : {Case{3, 4}, Case{9, 9}}) {
    container.showMessage(2, "Level high");
    Tick();
    ASSERT_EQ(Banner(0).getRemainingSeconds(), 4);
    container.showMessage(2, "Level high", {}, c.repeatTimeout);
    EXPECT_EQ(Banner(0).getRemainingSeconds(), c.expected);
    container.closeMessage("Level high", {});
    ASSERT_EQ(container.getNumBanners(), 0);
  }
}

TEST_F(MessageContainerTest, CountdownShowsInTheDismissButtonAndClosesTheBanner) {
  std::vector<Result> results;
  // Kind 0 with a 5-second timeout and a function that records each result.
  container.showMessage(0, "Hello", {}, 5, [&results](Result r) { results.push_back(r); });
  EXPECT_EQ(Banner(0).getDismissButton().getButtonText(), "Dismiss [5]");
  EXPECT_TRUE(Banner(0).isCountingDown());
  // One Tick stands for one timer interval, so each Tick is one second of countdown.
  EXPECT_EQ(MessageComponent::kTimerIntervalMs, 1000);
  for (int remaining = 4; remaining >= 1; --remaining) {
    Tick();
    EXPECT_EQ(Banner(0).getDismissButton().getButtonText(),
              "Dismiss [" + juce::String(remaining) + "]");
  }
  Tick();  // reaches 0: dismissed from inside its own timer callback
  EXPECT_EQ(container.getNumBanners(), 0);
  // No child components remain: the banner is removed, not only hidden.
  EXPECT_EQ(container.getNumChildComponents(), 0);
  // Expiry reports exactly one result, dismissed.
  EXPECT_EQ(results, std::vector<Result>{Result::dismissed});
}

TEST_F(MessageContainerTest, ZeroTimeoutNeverClosesByItself) {
  container.showMessage(0, "Stays", {}, 0);
  // With no countdown the button shows its plain text without a number.
  EXPECT_EQ(Banner(0).getDismissButton().getButtonText(), "Dismiss");
  EXPECT_FALSE(Banner(0).isCountingDown());
  Tick();
  EXPECT_EQ(container.getNumBanners(), 1);
}

TEST_F(MessageContainerTest, CountdownClosesBannersWithoutDismissButton) {
  // The final false hides the dismiss button; the one-second countdown still closes the banner
  // after one Tick.
  container.showMessage(0, "Brief", {}, 1, nullptr, false);
  EXPECT_FALSE(Banner(0).getDismissButton().isVisible());
  Tick();
  EXPECT_EQ(container.getNumBanners(), 0);
}

TEST_F(MessageContainerTest, ResultFunctionsOfARepeatedBannerRunInOrder) {
  std::vector<juce::String> calls;
  // Both functions attach to one merged banner; the Result is cast to int, so the action reports 0
  // and dismissal reports 1 in the strings below.
  container.showMessage(1, "Done", "Open", 5, [&calls](Result r) {
    calls.push_back("first " + juce::String(static_cast<int>(r)));
  });
  container.showMessage(1, "Done", "Open", 5, [&calls](Result r) {
    calls.push_back("second " + juce::String(static_cast<int>(r)));
  });
  Banner(0).getActionButton().triggerClick();
  // Runs anything the click posted before the calls are checked.
  orvane::testing::PumpMessages();
  EXPECT_EQ(calls, (std::vector<juce::String>{"first 0", "second 0"}));
  ASSERT_EQ(container.getNumBanners(), 1);  // the action leaves the banner up

  calls.clear();
  Banner(0).getDismissButton().triggerClick();
  // Removal after dismissal is waited for rather than expected at once.
  ASSERT_TRUE(orvane::testing::PumpMessagesUntil([this] { return container.getNumBanners() == 0; }));
  EXPECT_EQ(calls, (std::vector<juce::String>{"first 1", "second 1"}));
}

TEST_F(MessageContainerTest, BannerWithoutTimeoutOrDismissStaysAfterItsAction) {
  int actions = 0;
  // Zero timeout and a hidden dismiss button leave closeMessage as the only way to remove this
  // banner.
  container.showMessage(2, "Update available", "Install", 0, [&actions](Result) { ++actions; },
                        false);
  Banner(0).getActionButton().triggerClick();
  orvane::testing::PumpMessages();
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(container.getNumBanners(), 1);
  // closeMessage must match both the text and the action text.
  container.closeMessage("Update available", "Install");
  EXPECT_EQ(container.getNumBanners(), 0);
  EXPECT_EQ(actions, 1);  // closing calls no result function
}

TEST_F(MessageContainerTest, ResultFunctionMayCloseItsOwnBanner) {
  int calls = 0;
  // The first function closes the banner while its result is being delivered, so the second
  // function, attached by the repeat, must then be skipped.
  container.showMessage(3, "Oops", "Retry", 5, [this, &calls](Result) {
    ++calls;
    container.closeMessage("Oops", "Retry");
  });
  container.showMessage(3, "Oops", "Retry", 5, [&calls](Result) { ++calls; });
  Banner(0).getActionButton().triggerClick();
  ASSERT_TRUE(orvane::testing::PumpMessagesUntil([this] { return container.getNumBanners() == 0; }));
  // One more turn gives a late call to the second function the chance to show up in the count.
  orvane::testing::PumpMessages();
  EXPECT_EQ(calls, 1);  // the banner went with the first function; the second is not called
}

TEST_F(MessageContainerTest, ClosingUnknownMessagesDoesNothing) {
  container.showMessage(0, "One", "A");
  // Neither call matches: the first has the right text but no action, and the second has the right
  // action but other text.
  container.closeMessage("One", {});
  container.closeMessage("Two", "A");
  EXPECT_EQ(container.getNumBanners(), 1);
}

TEST_F(MessageContainerTest, ShadowIsAttachedOnTheNextTurnOnlyIfTheBannerStillExists) {
  // Shadows are attached one turn later; the second banner is closed before that turn, so the
  // posted attachment must skip it.
  container.showMessage(0, "Shadowed");
  container.showMessage(0, "Gone before its shadow");
  EXPECT_FALSE(Banner(0).hasShadow());
  container.closeMessage("Gone before its shadow", {});
  orvane::testing::PumpMessages();
  EXPECT_TRUE(Banner(0).hasShadow());

  // A layout with the shadow turned off makes later banners come up without one.
  container.setLayout({1.0f, 20, 50, false});
  container.showMessage(0, "Plain");
  orvane::testing::PumpMessages();
  EXPECT_FALSE(Banner(1).hasShadow());
}

TEST_F(MessageContainerTest, BannerLaysOutItsButtonsFromTheRight) {
  // Buttons are 90 x 30, 10 pixels in from the banner's right and top: 480 - 10 - 90 = 380, and
  // the action button sits 100 pixels further left at 280.
  container.showMessage(0, "Two buttons", "Open");
  container.showMessage(0, "Dismiss only");
  container.showMessage(0, "Action only", "Open", 5, nullptr, false);
  EXPECT_EQ(Banner(0).getDismissButton().getBounds(), Bounds(380, 10, 90, 30));
  EXPECT_EQ(Banner(0).getActionButton().getBounds(), Bounds(280, 10, 90, 30));
  EXPECT_EQ(Banner(1).getDismissButton().getBounds(), Bounds(380, 10, 90, 30));
  EXPECT_FALSE(Banner(1).getActionButton().isVisible());
  // With the dismiss button hidden, the action button takes the rightmost slot.
  EXPECT_EQ(Banner(2).getActionButton().getBounds(), Bounds(380, 10, 90, 30));
}

TEST_F(MessageContainerTest, LayoutRules) {
  container.showMessage(0, "a");
  container.showMessage(0, "b");
  container.showMessage(0, "c");
  container.showMessage(0, "d");
  container.showMessage(0, "e");
  // Going down 20 + 50 at a time: the fifth banner gets the last 20 pixels' gap and no height.
  EXPECT_EQ(Banner(3).getBounds(), Bounds(10, 230, 480, 50));
  EXPECT_EQ(Banner(4).getBounds(), Bounds(10, 300, 480, 0));

  // updateLayout changes the layout in place and lays out the banners already shown: margins of (1
  // - widthProportion) x 500 = 100 on each side leave a width of 300, and the second banner starts
  // at 5 + 40 + 5 = 50.
  container.updateLayout([](MessageContainer::Layout& layout) {
    layout.widthProportion = 0.8f;
    layout.spacing = 5;
    layout.bannerHeight = 40;
  });
  EXPECT_EQ(Banner(0).getBounds(), Bounds(100, 5, 300, 40));
  EXPECT_EQ(Banner(1).getBounds(), Bounds(100, 50, 300, 40));
  // A null function leaves the layout as it was.
  container.updateLayout(nullptr);
  EXPECT_EQ(container.getLayout().spacing, 5);
  container.updateLayout([](MessageContainer::Layout& layout) {
    layout.widthProportion = 1.0f;
    layout.shadow = false;
  });
  // A proportion of 1.0 leaves no side margin: x 0, width 500.
  EXPECT_EQ(Banner(0).getBounds(), Bounds(0, 5, 500, 40));
  // Five banners of 5 spacing plus 40 height: 225 pixels.
  EXPECT_EQ(container.getRequiredHeight(), 5 * 45);
}

TEST_F(MessageContainerTest, OutlineColourByKind) {
  // Kinds 0 to 3 map to their own colours; kind 7, outside that range, gets the last colour
  // listed.
  const juce::Colour expected[] = {juce::Colour(0xff000000u), Palette::success, Palette::warning,
                                   Palette::error, juce::Colour(0xffffffffu)};
  const int kinds[] = {0, 1, 2, 3, 7};
  for (int i = 0; i < 5; ++i) {
    // Timeout 0 keeps the banner still while it is rendered; closing it at the end of each pass
    // keeps the next one at index 0.
    container.showMessage(kinds[i], "kind " + juce::String(kinds[i]), {}, 0);
    MessageComponent& banner = Banner(0);
    EXPECT_EQ(banner.getOutlineColour(), expected[i]);
    const juce::Image image = orvane::testing::RenderComponent(banner);
    // The corner pixel is the outline; (3, 3) is already inside, on the background.
    EXPECT_EQ(image.getPixelAt(0, 0), expected[i]) << kinds[i];
    EXPECT_EQ(image.getPixelAt(3, 3), Palette::background) << kinds[i];
    container.closeMessage("kind " + juce::String(kinds[i]), {});
  }
}

TEST_F(MessageContainerTest, ContentSitsBehindTheBannersWithThePurpleLook) {
  container.showMessage(0, "Over the content");
  auto content = std::make_unique<juce::Component>();
  juce::Component* raw = content.get();
  // setContent puts the content at child index 0, behind the banners, sizes it to the whole
  // container and gives it the purple look and feel.
  container.setContent(std::move(content));
  EXPECT_EQ(container.getContent(), raw);
  EXPECT_EQ(container.getIndexOfChildComponent(raw), 0);
  EXPECT_EQ(raw->getBounds(), Bounds(0, 0, 500, 300));
  EXPECT_EQ(&raw->getLookAndFeel(), &getPurpleLookAndFeel());

  juce::Component::SafePointer<juce::Component> previous(raw);
  // Replacing the content deletes the previous one, which the SafePointer observes as null.
  container.setContent(std::make_unique<juce::Component>());
  EXPECT_EQ(previous, nullptr);
  container.setContent(nullptr);
  EXPECT_EQ(container.getContent(), nullptr);
}

// The container over a content stack with one screen, showing a success banner and an error banner
// whose message comes twice and merges into one.
TEST(MessageContainerBannersTest, SnapshotOfTwoBannersOverAScreen) {
  ui_testing::Backdrop backdrop(500, 300);
  auto container = std::make_unique<MessageContainer>();
  MessageContainer* banners = container.get();
  backdrop.addAndMakeVisible(*container);
  container->setBounds(backdrop.getLocalBounds());
  auto stack = std::make_unique<ComponentStack>();
  auto screen = std::make_unique<ContentBaseView>(2, ContentBaseView::kInfoIcon);
  screen->setTitle("Orvane sender");
  screen->setSubtitle("Studio A");
  screen->setEditSubtitleButtonVisible(true);
  stack->push(std::move(screen));
  container->setContent(std::move(stack));

  banners->showMessage(1, "Stream name saved", "Undo");
  banners->showMessage(3, "Could not reach the network");
  banners->showMessage(3, "Could not reach the network");
  orvane::testing::PumpMessages();  // shadows attach on the next turn
  const juce::File file = orvane::testing::WriteSnapshot(backdrop, "banners");
  EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();

  const juce::Image image = orvane::testing::RenderComponent(backdrop);
  // Each pixel is the top-left corner of a banner, where its outline is drawn.
  EXPECT_EQ(image.getPixelAt(10, 20), Palette::success);   // first banner's outline
  EXPECT_EQ(image.getPixelAt(10, 90), Palette::error);     // second banner's outline
  // Shadows are attached; JUCE draws them only for components showing on a display.
  EXPECT_TRUE(banners->getBanner(0)->hasShadow());
  EXPECT_TRUE(banners->getBanner(1)->hasShadow());
  // Detaches the container from the backdrop before the locals are destroyed.
  backdrop.removeChildComponent(container.get());
}

}  // namespace
