#ifndef KIT_SUPPORT_LOGRATELIMITER_H
#define KIT_SUPPORT_LOGRATELIMITER_H

#include <cstdint>

namespace kit {

// Keeps the lines about a repeated event (refused peer input, a failing accept, lost audio) down
// to one per interval (a second by default) for the object that owns it, however often the event
// happens: the first one is logged at once, the next ones are only counted, and the first one
// after the interval has passed is logged with the number of events since the previous line,
// itself included. A flood thus costs one line a second, and the line still says how big it was.
// An owner that calls Count with no new event (numEvents 0) also gets the line for events still
// unreported once the interval has passed; an owner that waits for events (an event loop) wakes
// for it at GetNextLineTime, so the tail of a flood is told by the end of its interval.
//
// Time is the kit's monotonic clock in microseconds, passed in by the caller (tests drive it with
// a fake clock). Threads: its owner's only; it takes no lock and makes no call of its own, yet
// it is not for the audio thread, which logs nothing.
class LogRateLimiter {
 public:
  static constexpr uint64_t kDefaultIntervalMicros = 1000000;

  explicit LogRateLimiter(uint64_t intervalMicros = kDefaultIntervalMicros)
      : intervalMicros_(intervalMicros) {}

  // Counts numEvents events at `now`. True when a line is due: some events are unreported and no
  // line was logged within the interval before `now`. *retCount is then the number of events
  // since the previous line, these included, and the count starts again.
  bool Count(uint64_t now, uint64_t* retCount, uint64_t numEvents = 1) {
    sinceLastLine_ += numEvents;
    if (sinceLastLine_ == 0) return false;
    if (hasLogged_ && now - lastLine_ < intervalMicros_) return false;
    *retCount = sinceLastLine_;
    sinceLastLine_ = 0;
    lastLine_ = now;
    hasLogged_ = true;
    return true;
  }

  // Events counted since the last line.
  uint64_t GetNumUnreported() const { return sinceLastLine_; }
  // When the line for the events still unreported is due (~0: none are unreported).
  uint64_t GetNextLineTime() const {
    // Events are counted unreported only after a line (the first one is told at once).
    if (sinceLastLine_ == 0) return ~0ULL;
    return ~0ULL - lastLine_ < intervalMicros_ ? ~0ULL : lastLine_ + intervalMicros_;
  }

 private:
  const uint64_t intervalMicros_;
  uint64_t sinceLastLine_ = 0;
  uint64_t lastLine_ = 0;
  bool hasLogged_ = false;
};

}  // namespace kit

#endif
