#include "plugin/ui/meter/LevelMeterComponent.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MeterTestSupport.h"

namespace {

using qelm::LevelMeter;
using qelm::LevelMeterComponent;
using qelm_testing::dashboardScale;
using qelm_testing::FakeMillisecondClock;

// A meter view that counts the repaints its rule asks for.
class CountingMeterComponent : public LevelMeterComponent {
 public:
  CountingMeterComponent() : LevelMeterComponent(&dashboardScale()) {}
  int numRepaints = 0;

 protected:
  void requestRepaint() override {
    ++numRepaints;
    LevelMeterComponent::requestRepaint();
  }
};

// A meter with one counting view on a fake clock, `width` x `height` pixels.
struct MeterWithComponent {
  MeterWithComponent(int32_t channels, int width, int height) {
    meter.setNumChannels(channels);
    view.setClock(clock);
    view.setSize(width, height);
    meter.subscribe(view);
    // The first reads start the ballistics at the clock's present.
    for (int32_t i = 0; i < channels; ++i) {
      (void)view.getLevel(i);
      (void)view.getPeak(i);
    }
  }
  void deliver(std::initializer_list<double> peaks) {
    int32_t channel = 0;
    for (double peak : peaks) EXPECT_TRUE(meter.push({channel++, peak}));
    meter.drain();
  }

  LevelMeter meter;
  FakeMillisecondClock clock;
  CountingMeterComponent view;
};

juce::Image snapshotOf(juce::Component& component) {
  return orvane::testing::RenderComponent(component);
}

bool isBar(juce::Colour colour) { return colour == juce::Colour(LevelMeterComponent::kBarColour); }
bool isMarker(juce::Colour colour) {
  return colour == juce::Colour(LevelMeterComponent::kBarColour)
                       .brighter(LevelMeterComponent::kMarkerBrightening);
}

// Written with the other pictures in the build folder, for a person to look at.
void writePng(const juce::Image& image, const juce::String& name) {
  juce::File folder = orvane::testing::SnapshotFolder();
  (void)folder.createDirectory();
  const juce::File file = folder.getChildFile(name);
  (void)file.deleteFile();
  juce::FileOutputStream stream(file);
  ASSERT_TRUE(stream.openedOk()) << file.getFullPathName();
  ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
}

// While a channel shows something the view repaints after every drain; once all are quiet it
// repaints exactly once more, then not at all until a channel rises again.
TEST(LevelMeterComponentTest, RepaintsWhileActiveThenOnceMoreThenNotAtAll) {
  MeterWithComponent m(2, 40, 200);
  m.deliver({0.5, 0.25});
  EXPECT_EQ(m.view.numRepaints, 1);
  EXPECT_FALSE(m.view.isIdle());

  // Peak hold 2 s, then a 6 dB fall per tick of 500 ms: -60 dB is passed within 13 ticks.
  int activeTicks = 1;
  for (int tick = 0; tick < 30 && !m.view.isIdle(); ++tick) {
    m.clock.advance(500);
    m.meter.drain();
    if (!m.view.isIdle()) ++activeTicks;
  }
  ASSERT_TRUE(m.view.isIdle());
  EXPECT_EQ(m.view.numRepaints, activeTicks + 1);

  const int settled = m.view.numRepaints;
  for (int tick = 0; tick < 10; ++tick) {
    m.clock.advance(33);
    m.meter.drain();
  }
  EXPECT_EQ(m.view.numRepaints, settled);

  m.deliver({0.0, 0.1});
  EXPECT_EQ(m.view.numRepaints, settled + 1);
  EXPECT_FALSE(m.view.isIdle());
}

TEST(LevelMeterComponentTest, ASilentMeterRepaintsOnceAfterSubscribing) {
  MeterWithComponent m(2, 40, 200);
  m.meter.drain();
  m.meter.drain();
  EXPECT_EQ(m.view.numRepaints, 1);
  EXPECT_TRUE(m.view.isIdle());
}

TEST(LevelMeterComponentTest, ChannelCountChangesWaitForTheNextDrainToRepaint) {
  MeterWithComponent m(2, 40, 200);
  m.meter.drain();
  const int before = m.view.numRepaints;
  m.meter.setNumChannels(4);
  EXPECT_EQ(m.view.getNumChannels(), 4);
  EXPECT_EQ(m.view.numRepaints, before);
  EXPECT_EQ(m.view.getWidth(), 40);
}

TEST(LevelMeterComponentTest, AViewWithoutChannelsPaintsOnlyItsBorder) {
  CountingMeterComponent view;
  view.setSize(40, 60);
  const juce::Image image = snapshotOf(view);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool border = x == 0 || y == 0 || x == 39 || y == 59;
      const juce::Colour pixel = image.getPixelAt(x, y);
      if (border)
        ASSERT_EQ(pixel, juce::Colour(LevelMeterComponent::kBorderColour)) << x << "," << y;
      else
        ASSERT_TRUE(pixel.isTransparent()) << x << "," << y;
    }
  }
}

// 40 x 200, two channels: two 19.5-pixel bars with a one-pixel gap, full scale filling each to
// 10 pixels below the top.
TEST(LevelMeterComponentTest, VerticalBarsFillTheirStripsUpToTenPixelsBelowTheTop) {
  MeterWithComponent m(2, 40, 200);
  m.deliver({1.0, 1.0});
  const juce::Image image = snapshotOf(m.view);

  for (int x : {2, 10, 18, 22, 30, 37}) {
    EXPECT_TRUE(isBar(image.getPixelAt(x, 100))) << "x " << x;
    EXPECT_TRUE(isBar(image.getPixelAt(x, 11))) << "x " << x;
    EXPECT_FALSE(isBar(image.getPixelAt(x, 8))) << "x " << x;
  }
  // Between the strips (19.5 to 20.5) no pixel is fully covered by a bar.
  EXPECT_FALSE(isBar(image.getPixelAt(19, 100)));
  EXPECT_FALSE(isBar(image.getPixelAt(20, 100)));
  // The peak marker sits on the bar's top edge, row 10, across each strip.
  EXPECT_TRUE(isMarker(image.getPixelAt(5, 10)));
  EXPECT_TRUE(isMarker(image.getPixelAt(30, 10)));
}

// 200 x 40, two channels: bars grow from the left; each channel's peak line stays within its
// own strip.
TEST(LevelMeterComponentTest, HorizontalPeakLinesStayWithinTheirStrips) {
  MeterWithComponent m(2, 200, 40);
  m.deliver({0.0, 1.0});
  m.clock.advance(1000);  // channel 1's level falls to -11.7 dB; its peak marker is held
  const juce::Image image = snapshotOf(m.view);

  EXPECT_TRUE(isMarker(image.getPixelAt(190, 30)));  // x = 1.0 * (200 - 10)
  EXPECT_TRUE(isMarker(image.getPixelAt(190, 21)));  // the second strip starts at 20.5
  EXPECT_FALSE(isMarker(image.getPixelAt(190, 10)));
  EXPECT_FALSE(isMarker(image.getPixelAt(190, 19)));
  EXPECT_FALSE(isBar(image.getPixelAt(190, 10)));
  EXPECT_TRUE(isBar(image.getPixelAt(90, 30)));   // -11.7 dB: about half of 190 pixels
  EXPECT_FALSE(isBar(image.getPixelAt(110, 30)));
  EXPECT_FALSE(isBar(image.getPixelAt(50, 10)));
}

// What a person sees: a stereo meter, left at -6 dB with its peak held at -1 dB, right at
// -20 dB, each in its own strip, in a vertical and a horizontal form.
TEST(LevelMeterComponentTest, SnapshotOfAStereoMeter) {
  struct Backdrop : juce::Component {
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xffe8e4f0)); }
  } backdrop;
  backdrop.setSize(300, 220);

  LevelMeter meter;
  meter.setNumChannels(2);
  FakeMillisecondClock clock;
  CountingMeterComponent vertical;
  CountingMeterComponent horizontal;
  for (CountingMeterComponent* view : {&vertical, &horizontal}) {
    view->setClock(clock);
    meter.subscribe(*view);
    backdrop.addAndMakeVisible(*view);
  }
  vertical.setBounds(10, 10, 40, 200);
  horizontal.setBounds(70, 10, 220, 40);
  for (CountingMeterComponent* view : {&vertical, &horizontal}) {
    for (int32_t i = 0; i < 2; ++i) {
      (void)view->getLevel(i);
      (void)view->getPeak(i);
    }
  }

  const double minus1 = std::pow(10.0, -1.0 / 20.0);
  ASSERT_TRUE(meter.push({0, minus1}));
  ASSERT_TRUE(meter.push({1, std::pow(10.0, -20.0 / 20.0)}));
  meter.drain();
  clock.advance(420);  // levels fall about 5 dB; peak markers held
  ASSERT_TRUE(meter.push({0, std::pow(10.0, -6.0 / 20.0)}));
  meter.drain();

  const juce::Image image = snapshotOf(backdrop);
  writePng(image, "LevelMeterComponent-stereo.png");
  EXPECT_EQ(image.getWidth(), 300);
  // The left channel's bar in the vertical view, its peak marker well above it (-1 dB: row
  // 200 - 11/12 x 190 of the view), the right channel's lower bar.
  EXPECT_TRUE(isBar(image.getPixelAt(20, 150)));
  EXPECT_FALSE(isBar(image.getPixelAt(20, 60)));
  EXPECT_TRUE(isMarker(image.getPixelAt(20, 10 + 26)));
  EXPECT_TRUE(isBar(image.getPixelAt(40, 200)));
  EXPECT_FALSE(isBar(image.getPixelAt(40, 120)));
}

}  // namespace
