/*
 * Supplies the system clock: one function-local instance reading JUCE's millisecond counter, made
 * on the first call to system() and kept for the process.
 */
#include "plugin/meter/MillisecondClock.h"

#include <juce_core/juce_core.h>

namespace qelm {

namespace {

class SystemMillisecondClock final : public MillisecondClock {
 public:
  uint32_t getMillisecondCounter() const override { return juce::Time::getMillisecondCounter(); }
};

}  // namespace

const MillisecondClock& MillisecondClock::system() {
  static const SystemMillisecondClock clock;
  return clock;
}

}  // namespace qelm
