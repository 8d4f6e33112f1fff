#ifndef PLUGIN_METER_BALLISTICS_H
#define PLUGIN_METER_BALLISTICS_H

#include <cstdint>

namespace qelm {

// The motion of one shown value: a new maximum jumps up and is held for `holdTime`
// milliseconds, then the value falls by `fallRate` decibels per second. All of it is computed
// lazily when the value is read, from the time since the last read, so the work does not depend
// on how often audio arrives.
//
// Threads: message thread only (owned by a view's channel).
struct Ballistics {
  // The meters' fall of 11.7 dB per second.
  static constexpr double kDefaultFallRate = 11.7;
  // A new channel's floor, until the view's scale gives its own.
  static constexpr double kNewChannelFloorDecibels = -100.0;

  // Takes in a measured peak (linear): a maximum above the shown value restarts the hold.
  void receive(double peak);

  // The value advanced to `now` (a millisecond counter, wrapping at 32 bits).
  double getValue(uint32_t now);

  // Back to silence; the fall rate and the floor stay.
  void silence();

  double fallRate = kDefaultFallRate;
  double incoming = 0.0;
  double current = 0.0;
  uint32_t lastTime = 0;
  double floorDecibels = kNewChannelFloorDecibels;
  int32_t holdTime = 0;
  int32_t holdRemaining = 0;
};

}  // namespace qelm

#endif
