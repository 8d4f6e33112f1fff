#ifndef ORVANE_TESTING_FAKECLOCK_H
#define ORVANE_TESTING_FAKECLOCK_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "kit/support/Clock.h"

namespace orvane {
namespace testing {

// Replaces the kit's monotonic clock for the life of the object: GetMonotonicMicros() returns
// the fake time on every thread until the test moves it with Advance or Set. The real clock
// comes back when the object goes away. One at a time.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(uint64_t startMicros = 1000000)
      : now_(std::make_shared<std::atomic<uint64_t>>(startMicros)) {
    std::shared_ptr<std::atomic<uint64_t>> now = now_;
    kit::SetMonotonicClockOverride([now] { return now->load(); });
  }
  ~ScopedFakeClock() { kit::SetMonotonicClockOverride(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  uint64_t Now() const { return now_->load(); }
  void Set(uint64_t micros) { now_->store(micros); }
  void Advance(uint64_t micros) { now_->fetch_add(micros); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> now_;
};

}  // namespace testing
}  // namespace orvane

#endif
