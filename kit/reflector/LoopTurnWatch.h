#ifndef KIT_REFLECTOR_LOOPTURNWATCH_H
#define KIT_REFLECTOR_LOOPTURNWATCH_H

#include <cstdint>

#include "kit/support/IPAddress.h"

namespace kit {

// Watches how long each turn of the event loop takes of the loop thread's CPU time, so that a
// turn longer than a slice is seen in the log, with what caused it, before a listener hears it.
// A turn is split into parts as the loop works through it (Mark): the work since the last mark
// is one session's, with the kind of Message (its what code) that session was working on and
// its peer's address, or the loop's own. The largest part of a long turn is its cause.
//
// What holds: EndTurn says a turn is long when its CPU time is more than kLongTurnMicros; it
// asks for a line (ShouldLog) for the first long turn, and then for no more than one a
// kLogIntervalMicros of the monotonic clock, counting the long turns in between (the line
// tells how many). The clocks are given, never read here, so the tests drive both.
//
// Threads: the server's event-loop thread.
class LoopTurnWatch {
 public:
  // A turn longer than this (CPU microseconds) is long: far beyond a slice of walking, a
  // twentieth of a listener's second of audio.
  static constexpr uint64_t kLongTurnMicros = 50 * 1000;
  // At most one line per this many microseconds.
  static constexpr uint64_t kLogIntervalMicros = 1000 * 1000;

  // What a long turn was spent on, mostly.
  struct Cause {
    bool isSession = false;
    uint32_t what = 0;
    IPAddress peer;
  };

  void BeginTurn(uint64_t cpuNow);
  // The work since the last mark (or the turn's begin) was the cause's.
  void Mark(uint64_t cpuNow, const Cause& cause);
  // The work since the last mark was the loop's own.
  void MarkLoop(uint64_t cpuNow) { Mark(cpuNow, Cause()); }
  // Ends the turn at cpuNow, wallNow being the monotonic clock; true when it was long.
  bool EndTurn(uint64_t cpuNow, uint64_t wallNow);

  // After EndTurn: whether a line is due now, for the turn just ended.
  bool ShouldLog() const { return shouldLog_; }
  uint64_t GetTurnMicros() const { return turnMicros_; }
  const Cause& GetCause() const { return largest_; }
  uint64_t GetCauseMicros() const { return largestMicros_; }
  // The long turns since the last line was due, this one included.
  uint32_t GetNumLongTurnsToTell() const { return numToTell_; }
  // All long turns seen.
  uint64_t GetNumLongTurns() const { return numLongTurns_; }

 private:
  uint64_t turnStart_ = 0;
  uint64_t mark_ = 0;
  bool inTurn_ = false;
  Cause largest_;
  uint64_t largestMicros_ = 0;
  uint64_t turnMicros_ = 0;
  bool shouldLog_ = false;
  bool loggedAny_ = false;
  uint64_t lastLog_ = 0;
  uint32_t numUntold_ = 0;
  uint32_t numToTell_ = 0;
  uint64_t numLongTurns_ = 0;
};

}  // namespace kit

#endif
