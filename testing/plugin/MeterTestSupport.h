#ifndef ORVANE_TESTING_PLUGIN_METERTESTSUPPORT_H
#define ORVANE_TESTING_PLUGIN_METERTESTSUPPORT_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "plugin/meter/LevelMeter.h"
#include "plugin/meter/MillisecondClock.h"
#include "plugin/meter/Scale.h"

namespace qelm_testing {

// A millisecond counter the test moves by hand.
class FakeMillisecondClock final : public qelm::MillisecondClock {
 public:
  explicit FakeMillisecondClock(uint32_t start = 100000) : now(start) {}
  uint32_t getMillisecondCounter() const override { return now.load(); }
  void set(uint32_t millis) { now.store(millis); }
  void advance(uint32_t millis) { now.fetch_add(millis); }

 private:
  std::atomic<uint32_t> now;
};

// The dashboard's scale: -60 dB at the bottom, finer steps near the top.
inline const qelm::Scale& dashboardScale() {
  static const qelm::Scale scale(-60.0, {-60.0, -40.0, -30.0, -24.0, -20.0, -16.0, -12.0, -9.0,
                                         -6.0, -3.0, -2.0, -1.0, 0.0});
  return scale;
}

// A subscriber that records what its meter tells it.
class RecordingSubscriber : public qelm::LevelMeter::Subscriber {
 public:
  explicit RecordingSubscriber(const qelm::Scale* viewScale = &dashboardScale())
      : Subscriber(viewScale) {}

  void levelReceived(const qelm::LevelMeter::Entry& entry) override {
    entries.push_back(entry);
    Subscriber::levelReceived(entry);
  }
  void levelsUpdated() override { ++numUpdates; }
  void numChannelsChanged(int32_t count) override { channelCounts.push_back(count); }

  std::vector<qelm::LevelMeter::Entry> entries;
  std::vector<int32_t> channelCounts;
  std::atomic<int> numUpdates{0};
};

}  // namespace qelm_testing

#endif
