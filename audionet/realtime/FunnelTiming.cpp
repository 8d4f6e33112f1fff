/*
 * Implements the timing rules declared in FunnelTiming.h: NotePush keeps a rolling sum over ten
 * counted push intervals and predicts the next pickup, and PlanPickupWake turns that prediction
 * into a sleep capped at two periods.
 */
#include "audionet/realtime/FunnelTiming.h"

namespace audionet {

bool FunnelTiming::NotePush(uint64_t now, uint64_t& retPredictedWakeTime) {
  const uint64_t sinceLast = now - lastTimingUpdate_;
  // Returning before lastTimingUpdate_ moves means later pieces of one host block are measured
  // from its first piece.
  if (sinceLast < chunkPeriod_ / 2) return false;

  bool planned = false;
  if (lastTimingUpdate_ != 0 && sinceLast < 2 * chunkPeriod_) {
    // Removing the overwritten slot first keeps intervalSum_ equal to the total of the ten slots.
    intervalSum_ -= intervalHistory_[historyIndex_];
    intervalHistory_[historyIndex_] = sinceLast;
    intervalSum_ += sinceLast;
    historyIndex_ = (historyIndex_ + 1) % kHistoryLength;
    const uint64_t average = intervalSum_ / kHistoryLength;
    // With an average of 1000, the wake lies at now + 1020.
    retPredictedWakeTime = now + average + average / kLatenessDivisor;
    planned = true;
  }
  lastTimingUpdate_ = now;
  return planned;
}

FunnelTiming::WakePlan FunnelTiming::PlanPickupWake(uint64_t now, uint64_t predictedWakeTime,
                                                    uint64_t lastTarget,
                                                    uint64_t chunkPeriodMicros) {
  WakePlan plan;
  plan.target = predictedWakeTime;
  if (plan.target <= lastTarget) plan.target = now + chunkPeriodMicros / 4;
  if (now < plan.target) {
    plan.wantedSleep = plan.target - now;
    const uint64_t longestSleep = 2 * chunkPeriodMicros;
    plan.sleepWasCapped = plan.wantedSleep > longestSleep;
    // When now has already reached the target, the plan keeps a sleep of 0.
    plan.sleepMicros = plan.sleepWasCapped ? longestSleep : plan.wantedSleep;
  }
  return plan;
}

}  // namespace audionet
