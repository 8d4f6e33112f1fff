#ifndef AUDIONET_REALTIME_FUNNELTIMING_H
#define AUDIONET_REALTIME_FUNNELTIMING_H

#include <cstdint>

namespace audionet {

// When a funnel's pickup thread should next look at the ring, worked out from the producer's
// push times. Pure arithmetic on times given by the caller (microseconds of the kit's monotonic
// clock), so the rules can be checked without threads or clocks.
//
// The producer side (NotePush) keeps the last ten intervals between pushes that count: pushes
// closer than half a chunk period to the previous one count as one (a host block cut in
// pieces), and an interval of two periods or more only restarts the measuring (a pause). Each
// counted interval plans the next wake-up about 2 % later than the average interval after the
// push, so the pickup thread looks just after the next block is due. Until ten intervals are
// known the empty slots count as 0 and the plan comes early.
//
// Threads: an object belongs to the producer thread; PlanPickupWake is a free computation for
// the pickup thread. No locks, no allocation.
class FunnelTiming {
 public:
  static constexpr uint32_t kHistoryLength = 10;
  // The wake-up lies avg + avg / kLatenessDivisor after the push: 2 % late.
  static constexpr uint64_t kLatenessDivisor = 50;

  explicit FunnelTiming(uint64_t chunkPeriodMicros) : chunkPeriod_(chunkPeriodMicros) {}

  // audio thread: lock-free, no allocation
  // Notes a push at `now`; true when it planned a wake-up, written to retPredictedWakeTime.
  bool NotePush(uint64_t now, uint64_t& retPredictedWakeTime);

  // What one pickup cycle does before it cuts.
  struct WakePlan {
    uint64_t target = 0;          // the time this cycle waits for (remembered as lastTarget)
    uint64_t sleepMicros = 0;     // how long to sleep now, after the cap
    uint64_t wantedSleep = 0;     // before the cap
    bool sleepWasCapped = false;  // wantedSleep was more than two periods
  };
  // A predicted wake-up not later than the previous cycle's target is stale (no push planned a
  // new one): the thread then looks again a quarter period from now. Sleeps are capped at two
  // periods so that a stopped funnel ends soon.
  static WakePlan PlanPickupWake(uint64_t now, uint64_t predictedWakeTime, uint64_t lastTarget,
                                 uint64_t chunkPeriodMicros);

  uint64_t GetLastTimingUpdate() const { return lastTimingUpdate_; }
  uint64_t GetIntervalSum() const { return intervalSum_; }

 private:
  uint64_t chunkPeriod_;
  uint64_t lastTimingUpdate_ = 0;
  uint64_t intervalHistory_[kHistoryLength] = {};
  uint64_t intervalSum_ = 0;
  uint32_t historyIndex_ = 0;
};

}  // namespace audionet

#endif
