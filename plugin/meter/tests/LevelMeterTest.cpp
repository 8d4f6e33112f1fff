#include "plugin/meter/LevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/meter/LevelMeterSharedTimer.h"
#include "testing/plugin/MessageLoop.h"
#include "testing/plugin/MeterTestSupport.h"

namespace {

using qelm::LevelMeter;
using qelm_testing::dashboardScale;
using qelm_testing::FakeMillisecondClock;
using qelm_testing::RecordingSubscriber;

double fallen(double decibels) { return std::pow(10.0, -decibels / 20.0); }

// A meter of `channels` channels with one view on a fake clock; the view's first reads have
// been taken so that the ballistics start from the clock's present.
struct MeterWithView {
  explicit MeterWithView(int32_t channels) {
    meter.setNumChannels(channels);
    view.setClock(clock);
    meter.subscribe(view);
    for (int32_t i = 0; i < channels; ++i) {
      (void)view.getLevel(i);
      (void)view.getPeak(i);
    }
  }
  void deliver(int32_t channel, double peak) {
    ASSERT_TRUE(meter.push({channel, peak}));
    meter.drain();
  }

  LevelMeter meter;
  FakeMillisecondClock clock;
  RecordingSubscriber view;
};

TEST(LevelMeterTest, PushSamplesMeasuresThePeakMagnitudeOfEachChannel) {
  MeterWithView m(2);
  const float ramp[] = {-0.5f, -0.1f, 0.0f, 0.2f, 0.3f};
  const float silence[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const float* channels[] = {ramp, silence};
  m.meter.pushSamples(channels, 2, 5);

  const double rampDouble[] = {0.25, -0.75};
  const double* doubleChannels[] = {rampDouble};
  m.meter.pushSamples(doubleChannels, 1, 2);

  juce::AudioBuffer<float> buffer(2, 8);
  buffer.clear();
  buffer.setSample(1, 3, -0.9f);
  m.meter.pushSamples(buffer);

  m.meter.drain();
  ASSERT_EQ(m.view.entries.size(), 5u);
  const struct {
    int32_t channel;
    double peak;
  } expected[] = {{0, 0.5}, {1, 0.0}, {0, 0.75}, {0, 0.0}, {1, 0.9}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m.view.entries[i].channel, expected[i].channel) << "entry " << i;
    EXPECT_NEAR(m.view.entries[i].peak, expected[i].peak, 1e-6) << "entry " << i;
  }
}

TEST(LevelMeterTest, EntriesOutOfRangeAreIgnoredAndFullScaleClips) {
  MeterWithView m(2);
  m.deliver(5, 1.0);
  m.deliver(-1, 1.0);
  EXPECT_EQ(m.view.getPeak(0), 0.0);
  EXPECT_FALSE(m.view.isClipped(0));
  EXPECT_FALSE(m.view.isClipped(5));

  m.deliver(1, 0.999);
  EXPECT_FALSE(m.view.isClipped(1));
  m.deliver(1, 1.0);
  EXPECT_TRUE(m.view.isClipped(1));
  EXPECT_FALSE(m.view.isClipped(0));
  m.view.resetClipped();
  EXPECT_FALSE(m.view.isClipped(1));
}

// The peak marker holds a full-scale value for 2000 ms, then falls 11.7 dB per second from the
// last read: a read 500 ms later shows 10^(-5.85/20), about 0.51.
TEST(LevelMeterTest, PeakHoldsTwoSecondsThenFalls) {
  MeterWithView m(1);
  m.deliver(0, 1.0);
  EXPECT_EQ(m.view.getPeak(0), 1.0);
  for (int elapsed = 100; elapsed < 2000; elapsed += 100) {
    m.clock.advance(100);
    ASSERT_EQ(m.view.getPeak(0), 1.0) << "after " << elapsed << " ms";
  }
  m.clock.advance(99);  // 1999 ms: 1 ms of hold left
  EXPECT_EQ(m.view.getPeak(0), 1.0);
  m.clock.advance(500);
  const double value = m.view.getPeak(0);
  EXPECT_NEAR(value, fallen(5.85), 1e-9);
  EXPECT_NEAR(value, 0.51, 0.005);
}

TEST(LevelMeterTest, LevelHolds33MillisecondsThenFallsReadAfterRead) {
  MeterWithView m(1);
  m.deliver(0, 1.0);
  EXPECT_EQ(m.view.getLevel(0), 1.0);
  m.clock.advance(32);
  EXPECT_EQ(m.view.getLevel(0), 1.0);
  m.clock.advance(500);
  EXPECT_NEAR(m.view.getLevel(0), fallen(5.85), 1e-9);

  // Towards 0, read after read; below the scale's minimum it shows at the bottom.
  double previous = fallen(5.85);
  for (int read = 0; read < 60; ++read) {
    m.clock.advance(100);
    const double value = m.view.getLevel(0);
    ASSERT_LT(value, previous) << "read " << read;
    previous = value;
  }
  EXPECT_LT(20.0 * std::log10(previous), -60.0);
  EXPECT_EQ(dashboardScale().gainToPosition(previous), 0.0);
}

// One read so late that the fall passes the scale's floor (60 dB at 11.7 dB/s: 5.13 s) drops
// the value straight to 0; a read just before still shows what is left.
TEST(LevelMeterTest, AFallBeyondTheFloorInOneReadDropsToZero) {
  MeterWithView m(2);
  m.deliver(0, 1.0);
  m.deliver(1, 1.0);
  EXPECT_EQ(m.view.getLevel(0), 1.0);
  EXPECT_EQ(m.view.getLevel(1), 1.0);
  m.clock.advance(5000);
  EXPECT_NEAR(m.view.getLevel(0), fallen(58.5), 1e-12);
  m.clock.advance(200);  // channel 1's last read was 5200 ms ago
  EXPECT_EQ(m.view.getLevel(1), 0.0);
}

TEST(LevelMeterTest, ASmallerMaximumComesUpWhenTheDisplayFallsToIt) {
  MeterWithView m(1);
  m.deliver(0, 1.0);
  EXPECT_EQ(m.view.getLevel(0), 1.0);
  m.deliver(0, 0.5);
  m.clock.advance(20);
  EXPECT_EQ(m.view.getLevel(0), 1.0);  // still held
  m.clock.advance(1000);               // 1.0 would have fallen to 0.26
  EXPECT_EQ(m.view.getLevel(0), 0.5);
}

TEST(LevelMeterTest, TheBallisticsFollowTheCounterAcrossItsWrap) {
  MeterWithView m(1);
  m.clock.set(0xffffff00u);
  (void)m.view.getLevel(0);
  m.deliver(0, 1.0);
  EXPECT_EQ(m.view.getLevel(0), 1.0);
  m.clock.advance(0x200);  // wraps to 0x100: 512 ms later
  EXPECT_NEAR(m.view.getLevel(0), fallen(0.512 * 11.7), 1e-9);
}

TEST(LevelMeterTest, AViewSubscribedTwiceIsListedOnceAndMovesBetweenMeters) {
  MeterWithView m(2);
  m.meter.subscribe(m.view);
  EXPECT_EQ(m.view.channelCounts, (std::vector<int32_t>{2, 2}));
  m.deliver(0, 0.5);
  EXPECT_EQ(m.view.entries.size(), 1u);

  LevelMeter other;
  other.setNumChannels(3);
  other.subscribe(m.view);
  EXPECT_EQ(m.view.getNumChannels(), 3);
  m.deliver(0, 0.5);
  EXPECT_EQ(m.view.entries.size(), 1u);  // the first meter no longer reaches it
  ASSERT_TRUE(other.push({2, 0.25}));
  other.drain();
  EXPECT_EQ(m.view.entries.size(), 2u);
}

TEST(LevelMeterTest, ChannelCountReachesNewAndExistingViews) {
  LevelMeter meter;
  RecordingSubscriber early;
  meter.subscribe(early);
  EXPECT_EQ(early.channelCounts, (std::vector<int32_t>{0}));
  meter.setNumChannels(2);
  EXPECT_EQ(early.getNumChannels(), 2);
  RecordingSubscriber late;
  meter.subscribe(late);
  EXPECT_EQ(late.channelCounts, (std::vector<int32_t>{2}));
  EXPECT_EQ(meter.getNumChannels(), 2);
}

// The host's thread prepares while the editor is open: the count is stored there and handed to
// the views by the next tick on the message thread, never while a view is being read.
TEST(LevelMeterTest, AChannelCountSetOffTheMessageThreadReachesViewsAtTheNextDrain) {
  MeterWithView m(2);
  std::thread host([&] { m.meter.setNumChannels(6); });
  host.join();
  EXPECT_EQ(m.meter.getNumChannels(), 6);
  EXPECT_EQ(m.view.getNumChannels(), 2);
  m.meter.drain();
  EXPECT_EQ(m.view.getNumChannels(), 6);
  EXPECT_EQ(m.view.channelCounts.back(), 6);
  m.meter.drain();
  EXPECT_EQ(m.view.channelCounts.size(), 2u);  // told once
}

// Far more entries than the queue's starting room pile up while the message thread is busy:
// the queue grows and the next tick delivers every one, in order.
TEST(LevelMeterTest, EntriesPilingUpBetweenTicksAreAllDelivered) {
  MeterWithView m(2);
  const int numEntries = static_cast<int>(LevelMeter::kInitialQueueEntries) * 5;
  for (int i = 0; i < numEntries; ++i)
    ASSERT_TRUE(m.meter.push({i % 2, static_cast<double>(i) / numEntries}));
  m.meter.drain();
  ASSERT_EQ(m.view.entries.size(), static_cast<size_t>(numEntries));
  for (int i = 0; i < numEntries; ++i) {
    ASSERT_EQ(m.view.entries[static_cast<size_t>(i)].channel, i % 2);
    ASSERT_EQ(m.view.entries[static_cast<size_t>(i)].peak, static_cast<double>(i) / numEntries);
  }
}

TEST(LevelMeterTest, LevelsUpdatedFollowsEveryDrainEvenWithoutAudio) {
  MeterWithView m(2);
  const int before = m.view.numUpdates;
  m.meter.drain();
  m.meter.drain();
  m.meter.drain();
  EXPECT_EQ(m.view.numUpdates - before, 3);
  EXPECT_TRUE(m.view.entries.empty());
}

TEST(LevelMeterTest, AViewDestroyedFirstLeavesTheList) {
  LevelMeter meter;
  meter.setNumChannels(1);
  RecordingSubscriber staying;
  meter.subscribe(staying);
  {
    RecordingSubscriber leaving;
    meter.subscribe(leaving);
  }
  ASSERT_TRUE(meter.push({0, 0.5}));
  meter.drain();
  EXPECT_EQ(staying.entries.size(), 1u);
}

TEST(LevelMeterTest, AMeterDestroyedFirstSilencesItsViews) {
  FakeMillisecondClock clock;
  RecordingSubscriber view;
  view.setClock(clock);
  {
    LevelMeter meter;
    meter.setNumChannels(1);
    meter.subscribe(view);
    (void)view.getLevel(0);
    ASSERT_TRUE(meter.push({0, 1.0}));
    meter.drain();
    EXPECT_EQ(view.getLevel(0), 1.0);
    EXPECT_TRUE(view.isClipped(0));
  }
  EXPECT_EQ(view.getLevel(0), 0.0);
  EXPECT_FALSE(view.isClipped(0));
  EXPECT_EQ(view.numUpdates, 2);  // the drain, then the silence
  view.unsubscribe();             // runs the action on the orphaned list
}

// The shared timer exists while meters do, lists each once and drains them all on the message
// loop; a tick that finds its list empty stops it.
TEST(LevelMeterTest, TheSharedTimerDrainsEveryMeterOnTheMessageLoop) {
  auto first = std::make_unique<LevelMeter>();
  auto second = std::make_unique<LevelMeter>();
  RecordingSubscriber firstView;
  RecordingSubscriber secondView;
  first->subscribe(firstView);
  second->subscribe(secondView);

  LevelMeter::SharedTimer* timer = LevelMeter::SharedTimer::acquire();
  EXPECT_EQ(timer->getNumMeters(), 2u);
  EXPECT_TRUE(timer->isTicking());

  ASSERT_TRUE(first->push({0, 0.5}));
  EXPECT_TRUE(orvane::testing::PumpMessagesUntil(
      [&] { return firstView.numUpdates >= 3 && secondView.numUpdates >= 3; }));
  EXPECT_EQ(firstView.entries.size(), 1u);

  first.reset();
  second.reset();
  EXPECT_EQ(timer->getNumMeters(), 0u);
  EXPECT_TRUE(orvane::testing::PumpMessagesUntil([&] { return !timer->isTicking(); }));
  LevelMeter::SharedTimer::release();
}

}  // namespace
