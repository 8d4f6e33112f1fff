#ifndef ORVANE_TESTING_SYSTEM_MANUALCALLBACKMECHANISM_H
#define ORVANE_TESTING_SYSTEM_MANUALCALLBACKMECHANISM_H

#include <atomic>
#include <cstdint>

#include "kit/system/ICallbackMechanism.h"

namespace orvane {
namespace testing {

// A callback mechanism whose dispatch thread is the test itself: signals are only counted, and
// the test runs the pending callbacks when it chooses (DispatchNow), on its own thread.
class ManualCallbackMechanism : public kit::ICallbackMechanism {
 public:
  void DispatchNow() { DispatchCallbacks(); }
  // Wake-ups asked for so far.
  uint32_t GetNumSignals() const { return numSignals_.load(); }

 protected:
  void SignalDispatchThread() override { numSignals_.fetch_add(1); }

 private:
  std::atomic<uint32_t> numSignals_{0};
};

}  // namespace testing
}  // namespace orvane

#endif
