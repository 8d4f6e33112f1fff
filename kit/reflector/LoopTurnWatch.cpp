/*
 * BeginTurn, Mark and EndTurn bracket one loop turn in CPU time, keeping its largest part and that
 * part's cause; EndTurn then decides whether the turn was long and whether a rate-limited line is
 * due.
 */
#include "kit/reflector/LoopTurnWatch.h"

namespace kit {

void LoopTurnWatch::BeginTurn(uint64_t cpuNow) {
  turnStart_ = cpuNow;
  mark_ = cpuNow;
  inTurn_ = true;
  largest_ = Cause();
  largestMicros_ = 0;
}

void LoopTurnWatch::Mark(uint64_t cpuNow, const Cause& cause) {
  if (!inTurn_) return;
  // A CPU clock that did not advance gives a part of 0, and mark_ never moves back.
  const uint64_t part = cpuNow > mark_ ? cpuNow - mark_ : 0;
  if (part > largestMicros_) {
    largestMicros_ = part;
    largest_ = cause;
  }
  if (cpuNow > mark_) mark_ = cpuNow;
}

bool LoopTurnWatch::EndTurn(uint64_t cpuNow, uint64_t wallNow) {
  shouldLog_ = false;
  if (!inTurn_) return false;
  MarkLoop(cpuNow);
  inTurn_ = false;
  turnMicros_ = cpuNow > turnStart_ ? cpuNow - turnStart_ : 0;
  if (turnMicros_ <= kLongTurnMicros) return false;
  ++numLongTurns_;
  ++numUntold_;
  if (!loggedAny_ || wallNow - lastLog_ >= kLogIntervalMicros) {
    shouldLog_ = true;
    loggedAny_ = true;
    lastLog_ = wallNow;
    numToTell_ = numUntold_;
    numUntold_ = 0;
  }
  return true;
}

}  // namespace kit
