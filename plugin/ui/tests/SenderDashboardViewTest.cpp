/*
 * Tests the sender dashboard against a fake sender: the texts and tile values it shows, the tile
 * geometry at 500 x 300, listener and sample rate formatting, and the mute buttons' round trip to
 * the sender. Changes made on the sender from the message thread reach the tiles at once, so most
 * tests read the tiles right after the call. Pixel checks render the whole backdrop, and snapshots
 * are written for inspection. The second fixture draws a level meter alone to check its columns.
 */
#include "plugin/ui/SenderDashboardView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "plugin/ui/CustomLevelMeterComponent.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/tests/SenderUiTestSupport.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::PumpMessages;
using orvane::testing::PumpMessagesUntil;

// The dashboard as the editor shows it: 500 x 300 on the purple backdrop.
class SenderDashboardViewTest : public ::testing::Test {
 protected:
  // Mounts the dashboard on a backdrop so rendering includes the backdrop's colours around the
  // tiles.
  SenderDashboardViewTest() : backdrop(500, 300) {
    dashboard = std::make_unique<SenderDashboardView>(fake.sender);
    backdrop.addAndMakeVisible(*dashboard);
    dashboard->setBounds(backdrop.getLocalBounds());
  }
  ~SenderDashboardViewTest() override { backdrop.removeChildComponent(dashboard.get()); }

  // Renders the whole backdrop on each call so the pixel reflects the current state.
  juce::Colour pixelAt(juce::Point<int> point) {
    return orvane::testing::RenderComponent(backdrop).getPixelAt(point.x, point.y);
  }

  // Declared first so it is destroyed after the dashboard built on its sender.
  orvane::testing::FakeAssemblySender fake;
  ui_testing::Backdrop backdrop;
  std::unique_ptr<SenderDashboardView> dashboard;
};

TEST_F(SenderDashboardViewTest, ShowsTheSendersStateBeforeTheFirstPaint) {
  // Everything here is read from the sender when the dashboard is built; the sender has not been
  // prepared, so the rate is 0.0 and there are 0 listeners.
  EXPECT_EQ(dashboard->getTitleLabel().getText(), "Hi there!");
  EXPECT_EQ(dashboard->getSubtitleLabel().getText(), fake.sender.getStreamInfo().name);
  EXPECT_TRUE(dashboard->getEditSubtitleButton().isVisible());
  EXPECT_TRUE(dashboard->getMenuButton().isVisible());

  EXPECT_EQ(dashboard->getStreamTile().getTitleLabel().getText(), "Stream");
  EXPECT_EQ(dashboard->getSampleRateTile().getTitleLabel().getText(), "Sample rate");
  EXPECT_EQ(dashboard->getListenersTile().getTitleLabel().getText(), "Connected");
  EXPECT_EQ(dashboard->getPassthroughTile().getTitleLabel().getText(), "Passthrough");

  EXPECT_EQ(dashboard->getSampleRateTile().getValue(), "0.0");
  EXPECT_EQ(dashboard->getSampleRateTile().getUnit(), "kHz");
  EXPECT_EQ(dashboard->getListenersTile().getValue(), "0");
  EXPECT_EQ(dashboard->getListenersTile().getUnit(), "listeners");
  EXPECT_FALSE(dashboard->getStreamTile().isMuted());
  EXPECT_EQ(dashboard->getStreamTile().getButton().getShownText(false), "MUTE");
}

TEST_F(SenderDashboardViewTest, TilesFollowTheReferenceLayout) {
  const auto stream = dashboard->getStreamTile().getBounds();
  const auto rate = dashboard->getSampleRateTile().getBounds();
  const auto listeners = dashboard->getListenersTile().getBounds();
  const auto passthrough = dashboard->getPassthroughTile().getBounds();
  // The tiles span 19 to 481: 104 + 112 + 112 + 104 plus three 10-pixel gaps make 462 = 481 - 19.
  EXPECT_EQ(stream.getX(), 19);
  EXPECT_EQ(stream.getY(), 130);
  EXPECT_EQ(stream.getHeight(), 151);
  EXPECT_EQ(passthrough.getRight(), 481);
  EXPECT_NEAR(stream.getWidth(), 104, 1);
  EXPECT_NEAR(rate.getWidth(), 112, 1);
  EXPECT_NEAR(listeners.getWidth(), 112, 1);
  EXPECT_NEAR(passthrough.getWidth(), 104, 1);
  EXPECT_EQ(rate.getX() - stream.getRight(), 10);
  // The meter keeps 21 pixels off the value area's sides, 14 below its top, 6 above its bottom.
  EXPECT_EQ(dashboard->getStreamTile().getMeterView().getBounds(),
            juce::Rectangle<int>(29, 44, stream.getWidth() - 58, 151 - 30 - 30 - 20));
}

TEST_F(SenderDashboardViewTest, ListenerCountsWithTheirUnit) {
  struct Case {
    uint32_t listeners;
    const char* value;
    const char* unit;
  };
  // One listener takes the singular unit; zero and every other count take the plural.
  const Case cases[] = {{1, "1", "listener"}, {0, "0", "listeners"}, {2, "2", "listeners"},
                        {12, "12", "listeners"}};
  for (const Case& c : cases) {
    // reportListeners runs on the message thread here, so the tile changes before the next line.
    fake.reportListeners(c.listeners);
    EXPECT_EQ(dashboard->getListenersTile().getValue(), c.value);
    EXPECT_EQ(dashboard->getListenersTile().getUnit(), c.unit);
  }
}

// The units at the tiles' size in the 500 x 300 editor: whole, inside the unit's area, and at
// the tile's unit size (32 pixels) wherever that fits.
TEST_F(SenderDashboardViewTest, EveryUnitIsShownWholeAndAtItsSizeWhereItFits) {
  struct Case {
    uint32_t listeners;
    const char* unit;
    float fontHeight;
  };
  const Case cases[] = {{1, "listener", 32.0f}, {0, "listeners", 32.0f}, {2, "listeners", 32.0f}};
  // Lays out the unit again as the tile would: all glyphs together must spell the whole unit, the
  // last must end inside the area, and each must be 32 pixels tall.
  auto check = [](const InfoTile& tile, float fontHeight, const std::string& what) {
    const juce::Rectangle<float> area = tile.getUnitArea();
    juce::GlyphArrangement glyphs = InfoTile::layOutUnit(tile.getUnit(), area);
    juce::String shown;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i) shown += juce::String::charToString(glyphs.getGlyph(i).getCharacter());
    EXPECT_EQ(shown, tile.getUnit()) << what;
    // Must hold before the last glyph is indexed on the next line.
    ASSERT_GT(glyphs.getNumGlyphs(), 0) << what;
    const juce::PositionedGlyph& last = glyphs.getGlyph(glyphs.getNumGlyphs() - 1);
    EXPECT_LE(last.getRight(), area.getRight()) << what;
    EXPECT_FLOAT_EQ(last.getBottom() - last.getTop(), fontHeight) << what;
  };
  for (const Case& c : cases) {
    fake.reportListeners(c.listeners);
    ASSERT_EQ(dashboard->getListenersTile().getUnit(), c.unit);
    check(dashboard->getListenersTile(), c.fontHeight, std::to_string(c.listeners) + " listeners");
  }
  check(dashboard->getSampleRateTile(), 32.0f, "the sample rate");
}

TEST_F(SenderDashboardViewTest, SampleRatesInKilohertzWithOneDecimal) {
  struct Case {
    double rate;
    const char* shown;
  };
  const Case cases[] = {{48000.0, "48.0"}, {44100.0, "44.1"}, {96000.0, "96.0"},
                        {88200.0, "88.2"}, {0.0, "0.0"},     {192000.0, "192.0"}};
  // Kilohertz with one decimal: 44100 becomes 44.1 and 192000 becomes 192.0.
  for (const Case& c : cases) EXPECT_EQ(SenderDashboardView::formatSampleRate(c.rate), c.shown);

  // prepareToPlay on this thread updates the tile at once; the resources are released again at the
  // end.
  ASSERT_TRUE(fake.sender.prepareToPlay(96000.0, 2, 256));
  EXPECT_EQ(dashboard->getSampleRateTile().getValue(), "96.0");
  ASSERT_TRUE(fake.sender.prepareToPlay(44100.0, 2, 256));
  EXPECT_EQ(dashboard->getSampleRateTile().getValue(), "44.1");
  fake.sender.releaseResources();
}

TEST_F(SenderDashboardViewTest, ClickingMuteCallsTheSenderOnceAndShowsMuted) {
  ui_testing::SenderLog log;
  fake.sender.subscribe(&log);
  log.clear();

  // Switch 0 is the stream and switch 1 passthrough; each log line gives the switch number, then
  // the new state.
  ui_testing::Click(dashboard->getStreamTile().getButton());
  PumpMessages();
  // The sender's own report of the switch comes back to the tile and is not sent again.
  EXPECT_EQ(log.heard, std::vector<std::string>{"mute 0 1"});
  EXPECT_TRUE(dashboard->getStreamTile().isMuted());
  EXPECT_FALSE(dashboard->getPassthroughTile().isMuted());
  EXPECT_EQ(dashboard->getStreamTile().getButton().getShownText(true), "MUTED");
  EXPECT_FALSE(fake.sender.getState()->passthrough_muted);
  EXPECT_TRUE(fake.sender.getState()->stream_muted);

  // The filled button, left of its text (drawn as after the click's flash).
  dashboard->getStreamTile().getButton().setState(juce::Button::buttonNormal);
  const auto button = ui_testing::BoundsIn(backdrop, dashboard->getStreamTile().getButton());
  // Six pixels in from its left edge the muted button is filled with the button colour; unmuted,
  // the tile body shows there instead.
  EXPECT_EQ(pixelAt({button.getX() + 6, button.getCentreY()}), Palette::button);

  log.clear();
  ui_testing::Click(dashboard->getStreamTile().getButton());
  // A second click switches the stream back on, again with one call.
  EXPECT_EQ(log.heard, std::vector<std::string>{"mute 0 0"});
  EXPECT_FALSE(dashboard->getStreamTile().isMuted());
  dashboard->getStreamTile().getButton().setState(juce::Button::buttonNormal);
  EXPECT_EQ(pixelAt({button.getX() + 6, button.getCentreY()}), Palette::tileBody);

  log.clear();
  ui_testing::Click(dashboard->getPassthroughTile().getButton());
  // The passthrough tile reports switch 1.
  EXPECT_EQ(log.heard, std::vector<std::string>{"mute 1 1"});
}

TEST_F(SenderDashboardViewTest, SwitchesSetElsewhereTurnTheButtonsWithoutAClick) {
  ui_testing::SenderLog log;
  fake.sender.subscribe(&log);
  log.clear();

  flat::PluginStateT state;
  state.stream_source_id = "00112233445566778899aabbccddeeff";
  state.stream_name = "Restored";
  state.passthrough_muted = true;
  // A restore changes the name and both switches at once, and the tiles follow each notification.
  ASSERT_TRUE(fake.sender.restoreState(state));
  EXPECT_TRUE(dashboard->getPassthroughTile().isMuted());
  EXPECT_FALSE(dashboard->getStreamTile().isMuted());
  EXPECT_EQ(dashboard->getSubtitleLabel().getText(), "Restored");
  // Only the restore's own notifications: the tiles sent nothing back.
  EXPECT_EQ(log.heard, (std::vector<std::string>{"mute 0 0", "mute 1 1", "info Restored"}));

  // Switch numbers other than the two tiles' change nothing.
  fake.sender.setMuted(2, true);
  EXPECT_FALSE(dashboard->getStreamTile().isMuted());
  EXPECT_TRUE(dashboard->getPassthroughTile().isMuted());
}

TEST_F(SenderDashboardViewTest, PencilFollowsTheStreamName) {
  AudioNetSender::StreamInfo info = fake.sender.getStreamInfo();
  info.name = "A";
  ASSERT_TRUE(fake.sender.setStreamInfo(info));
  // Measured with a one-letter name, then compared with a long one: the pencil moves more than 100
  // pixels to the right.
  const int shortX = dashboard->getEditSubtitleButton().getX();
  info.name = "A much longer stream name";
  ASSERT_TRUE(fake.sender.setStreamInfo(info));
  EXPECT_EQ(dashboard->getSubtitleLabel().getText(), "A much longer stream name");
  EXPECT_GT(dashboard->getEditSubtitleButton().getX(), shortX + 100);
}

TEST_F(SenderDashboardViewTest, TileColours) {
  const juce::Image image = orvane::testing::RenderComponent(backdrop);
  for (Tile* tile : std::vector<Tile*>{&dashboard->getStreamTile(), &dashboard->getSampleRateTile(),
                                       &dashboard->getListenersTile(), &dashboard->getPassthroughTile()}) {
    // Bounds in backdrop coordinates, to match the rendered image.
    const auto bounds = ui_testing::BoundsIn(backdrop, *tile);
    // Right edge of the title strip and of the body, clear of texts and meters.
    EXPECT_EQ(image.getPixelAt(bounds.getRight() - 4, bounds.getY() + 20), Palette::tileHeader);
    EXPECT_EQ(image.getPixelAt(bounds.getRight() - 4, bounds.getY() + 60), Palette::tileBody);
    // The rounded corners leave the background showing.
    EXPECT_EQ(image.getPixelAt(bounds.getX(), bounds.getY()), Palette::background);
    EXPECT_EQ(image.getPixelAt(bounds.getRight() - 1, bounds.getBottom() - 1), Palette::background);
  }
  // The MUTE button's line along its top edge.
  const auto button = ui_testing::BoundsIn(backdrop, dashboard->getStreamTile().getButton());
  EXPECT_EQ(image.getPixelAt(button.getX() + 6, button.getY()), Palette::tileHeader);
}

TEST_F(SenderDashboardViewTest, Snapshot) {
  // Fixed content for the snapshot: one listener, a sender prepared and released, passthrough
  // muted and meters at -12 and -6 dB.
  fake.reportListeners(1);
  ASSERT_TRUE(fake.sender.prepareToPlay(48000.0, 2, 256));
  fake.sender.releaseResources();
  dashboard->getPassthroughTile().setMuted(true);
  // A still clock keeps the meters' time fixed, so the drawing depends only on the levels
  // received.
  ui_testing::StillClock clock;
  for (MeterTile* tile : {&dashboard->getStreamTile(), &dashboard->getPassthroughTile()}) {
    CustomLevelMeterComponent& meter = tile->getMeterView();
    meter.setClock(clock);
    meter.setNumChannels(2);
    meter.levelReceived({0, juce::Decibels::decibelsToGain(-12.0)});
    meter.levelReceived({1, juce::Decibels::decibelsToGain(-6.0)});
  }
  const juce::File file = orvane::testing::WriteSnapshot(backdrop, "dashboard");
  EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();
  // The other form of the unit, which needs the most room.
  for (uint32_t listeners : {0u, 2u}) {
    // Each count is written as its own snapshot beside the main one.
    fake.reportListeners(listeners);
    const juce::File other = orvane::testing::WriteSnapshot(
        backdrop, "dashboard-" + juce::String(listeners) + "-listeners");
    EXPECT_TRUE(other.existsAsFile()) << other.getFullPathName();
  }
}

// The meter columns: n columns 5 pixels apart over the meter's width, filled from the bottom by
// the level on the -60..0 dB tick scale.
class SenderDashboardViewMeterColumnTest : public ::testing::Test {
 protected:
  // The 62 x 120 meter alone, with a still clock so drawing depends only on levels received.
  SenderDashboardViewMeterColumnTest() {
    meter.setClock(clock);
    meter.setBounds(0, 0, 62, 120);
  }
  juce::Image render() { return orvane::testing::RenderComponent(meter); }

  ui_testing::StillClock clock;
  CustomLevelMeterComponent meter;
};

TEST_F(SenderDashboardViewMeterColumnTest, FillByLevel) {
  // The colour of an empty column: meterBackground darkened by 0.4.
  const juce::Colour empty = Palette::meterBackground.darker(0.4f);
  EXPECT_EQ(empty, juce::Colour(0xff322a37u));
  struct Case {
    double decibels;
    double fill;
  };
  // Levels at or below -60 dB fill nothing and levels at or above 0 dB fill all; between them the
  // scale is not linear in decibels, with -12 dB filling half.
  const Case cases[] = {{-70.0, 0.0}, {-60.0, 0.0}, {-12.0, 0.5}, {-9.0, 7.0 / 12.0}, {0.0, 1.0},
                        {3.0, 1.0}};
  // One channel gives one column across the whole width, so x 31 lies inside it.
  meter.setNumChannels(1);
  for (const Case& c : cases) {
    // reset runs before each level so one case's level does not carry into the next.
    meter.reset();
    meter.levelReceived({0, juce::Decibels::decibelsToGain(c.decibels, -200.0)});
    const juce::Image image = render();
    // Row where the fill begins: a fill of 0.5 gives 120 - 60 = 60, and a fill of 0 gives 120,
    // meaning no bar.
    const int top = 120 - static_cast<int>(std::lround(c.fill * 120));
    const int x = 31;
    // Checks stay a pixel or two off the boundary row and off the image edges.
    if (top < 120) {
      EXPECT_EQ(image.getPixelAt(x, top + 1), Palette::meterBar) << c.decibels << " dB";
      EXPECT_EQ(image.getPixelAt(x, 118), Palette::meterBar) << c.decibels << " dB";
    } else {
      EXPECT_EQ(image.getPixelAt(x, 118), empty) << c.decibels << " dB";
    }
    if (top > 0) {
      EXPECT_EQ(image.getPixelAt(x, top - 2), empty) << c.decibels << " dB";
      EXPECT_EQ(image.getPixelAt(x, 2), empty) << c.decibels << " dB";
    }
  }
}

TEST_F(SenderDashboardViewMeterColumnTest, StereoHasTwoEqualColumnsMonoOne) {
  meter.setNumChannels(2);
  // Full-scale levels, so both columns are filled at mid-height.
  meter.levelReceived({0, 1.0});
  meter.levelReceived({1, 1.0});
  juce::Image image = render();
  // Columns of (62 - 5) / 2 = 28.5 pixels: the gap from 28.5 to 33.5 is left clear.
  EXPECT_EQ(image.getPixelAt(14, 60), Palette::meterBar);
  EXPECT_EQ(image.getPixelAt(47, 60), Palette::meterBar);
  EXPECT_EQ(image.getPixelAt(30, 60).getAlpha(), 0);
  EXPECT_EQ(image.getPixelAt(31, 60).getAlpha(), 0);

  // Levels already received stay after the channel count changes; the one column now covers nearly
  // the whole width, from x 3 to x 58.
  meter.setNumChannels(1);
  image = render();
  EXPECT_EQ(image.getPixelAt(31, 60), Palette::meterBar);
  EXPECT_EQ(image.getPixelAt(3, 60), Palette::meterBar);
  EXPECT_EQ(image.getPixelAt(58, 60), Palette::meterBar);

  // With no channels nothing is drawn.
  meter.setNumChannels(0);
  image = render();
  EXPECT_EQ(image.getPixelAt(31, 60).getAlpha(), 0);
}

}  // namespace
