// The meters as the plug-in drives them: the audio thread pushes, the host's thread prepares
// (channel counts) and builds and drops processors (meters) while an editor's views are drawn
// from the shared timer on the message thread. Built to run under ThreadSanitizer.
#include "plugin/meter/LevelMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/ui/meter/LevelMeterComponent.h"
#include "plugin/meter/LevelMeterSharedTimer.h"
#include "testing/plugin/MeterTestSupport.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using qelm::LevelMeter;
using qelm::LevelMeterComponent;
using qelm_testing::dashboardScale;

constexpr int kBlockFrames = 64;

// Ticks seen by a view; the view paints into an image on every update, as the editor would.
class DrawnView : public LevelMeterComponent {
 public:
  DrawnView() : LevelMeterComponent(&dashboardScale()) { setSize(40, 120); }
  void levelsUpdated() override {
    LevelMeterComponent::levelsUpdated();
    juce::Graphics g(canvas);
    paint(g);
    ticks.fetch_add(1);
  }
  std::atomic<int> ticks{0};

 private:
  juce::Image canvas{juce::Image::ARGB, 40, 120, true};
};

TEST(LevelMeterThreadTest, HostThreadPreparesAndReplacesMetersWhileTheTimerRuns) {
  LevelMeter meter;
  meter.setNumChannels(2);
  DrawnView view;
  meter.subscribe(view);

  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> left(kBlockFrames, 0.25f);
    std::vector<float> right(kBlockFrames, -0.5f);
    const float* channels[] = {left.data(), right.data()};
    while (!stop.load()) meter.pushSamples(channels, 2, kBlockFrames);
  });
  std::atomic<int> prepares{0};
  std::thread host([&] {
    int32_t count = 1;
    while (!stop.load()) {
      meter.setNumChannels(count);
      count = count % 8 + 1;
      // A processor of another instance comes and goes with its own meters.
      auto other = std::make_unique<LevelMeter>();
      other->setNumChannels(count);
      ASSERT_TRUE(other->push({0, 0.5}));
      other.reset();
      prepares.fetch_add(1);
    }
  });

  const bool ticked = orvane::testing::PumpMessagesUntil(
      [&] { return view.ticks.load() >= 20 && prepares.load() >= 200; }, 20000);
  stop.store(true);
  audio.join();
  host.join();
  EXPECT_TRUE(ticked) << "ticks " << view.ticks.load() << ", prepares " << prepares.load();

  // The last count the host announced reaches the view at the next tick.
  const int32_t announced = meter.getNumChannels();
  const int seen = view.ticks.load();
  EXPECT_TRUE(orvane::testing::PumpMessagesUntil([&] { return view.ticks.load() > seen; }));
  EXPECT_EQ(view.getNumChannels(), announced);
}

// The last meter dropped on the host's thread while the timer ticks: the timer goes on the
// message thread, and a meter made afterwards ticks again.
TEST(LevelMeterThreadTest, TheLastMeterGoingOffTheMessageThreadLeavesNoTickBehind) {
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<LevelMeter> meter;
    std::thread([&] { meter = std::make_unique<LevelMeter>(); }).join();
    DrawnView view;
    meter->subscribe(view);
    ASSERT_TRUE(orvane::testing::PumpMessagesUntil([&] { return view.ticks.load() >= 2; }));
    view.subscription.unsubscribe();
    std::thread([&] { meter.reset(); }).join();
    orvane::testing::PumpMessages(50);
  }
  LevelMeter fresh;
  DrawnView view;
  fresh.subscribe(view);
  EXPECT_TRUE(orvane::testing::PumpMessagesUntil([&] { return view.ticks.load() >= 2; }));
}

}  // namespace
