#ifndef PLUGIN_METER_LEVELMETERSHAREDTIMER_H
#define PLUGIN_METER_LEVELMETERSHAREDTIMER_H

#include <memory>
#include <vector>

#include <juce_events/juce_events.h>

#include "plugin/meter/LevelMeter.h"

namespace qelm {

// The one process-wide timer that drains every meter 30 times a second on the message thread.
// It exists while at least one meter does: the first meter makes it (acquire), the last one
// gives it up (release). It runs while its list of meters is not empty; a tick that finds the
// list empty stops it, and the next addMeter starts it again.
//
// Threads: meters come and go on any thread (the host's thread prepares and builds processors
// while an editor is open), so the list is guarded by a lock that a tick holds for the whole
// walk: once a meter's removal action has returned, no tick touches that meter. The audio
// thread never takes it. The instance pointer and the user count are guarded by a spin lock
// taken only by acquire and release. The timer object is deleted on the message thread (after
// being stopped), never under a tick that may be running there.
class LevelMeter::SharedTimer final : private juce::Timer {
 public:
  static constexpr int kTicksPerSecond = 30;
  static constexpr int kIntervalMilliseconds = 1000 / kTicksPerSecond;

  // The shared instance, made when there was none; each call counts one user.
  static SharedTimer* acquire();
  // Gives up one use; the last user's release disposes of the instance.
  static void release();

  // Lists the meter (once) and starts ticking if the list was empty; the returned action takes
  // the meter off the list again, waiting for a tick in progress.
  ::Subscription addMeter(LevelMeter* meter);

  // Whether the timer is running, and how many meters it walks; for checks.
  bool isTicking() const;
  size_t getNumMeters() const;

  ~SharedTimer() override;

 private:
  struct MeterList {
    juce::CriticalSection lock;
    std::vector<LevelMeter*> meters;
  };

  SharedTimer();
  static void dispose(SharedTimer* timer);
  void timerCallback() override;

  std::shared_ptr<MeterList> list;
};

}  // namespace qelm

#endif
