#ifndef PLUGIN_METER_MILLISECONDCLOCK_H
#define PLUGIN_METER_MILLISECONDCLOCK_H

#include <cstdint>

namespace qelm {

// The millisecond counter the meters' ballistics read (32 bits, wrapping). The system clock is
// JUCE's millisecond counter; tests give views a clock of their own to move time by hand.
//
// Threads: read on the message thread; implementations must outlive the views that use them.
class MillisecondClock {
 public:
  virtual ~MillisecondClock() = default;
  virtual uint32_t getMillisecondCounter() const = 0;

  // JUCE's millisecond counter; lives for the whole process.
  static const MillisecondClock& system();
};

}  // namespace qelm

#endif
