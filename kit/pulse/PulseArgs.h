#ifndef KIT_PULSE_PULSEARGS_H
#define KIT_PULSE_PULSEARGS_H

#include <cstdint>

namespace kit {

// What a pulse node is told when it is asked for its next pulse time or pulsed. Times are
// microseconds of the kit's monotonic clock; TIME_NEVER means never.
class PulseArgs {
 public:
  constexpr PulseArgs(uint64_t callbackTime, uint64_t scheduledTime)
      : callbackTime_(callbackTime), scheduledTime_(scheduledTime) {}

  // The time at which this call is made, as the driving loop sees it.
  constexpr uint64_t GetCallbackTime() const { return callbackTime_; }

  // In GetPulseTime: the node's previous answer (TIME_NEVER when that answer was discarded).
  // In Pulse: the time the node asked for.
  constexpr uint64_t GetScheduledTime() const { return scheduledTime_; }

 private:
  uint64_t callbackTime_;
  uint64_t scheduledTime_;
};

}  // namespace kit

#endif
