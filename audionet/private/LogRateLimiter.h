#ifndef AUDIONET_PRIVATE_LOGRATELIMITER_H
#define AUDIONET_PRIVATE_LOGRATELIMITER_H

#include <cstdint>

namespace audionet {

// Keeps the lines about refused peer input down to one per interval (a second by default) for
// the session that owns it, however fast a peer sends: the first refusal is logged at once, the
// next ones are only counted, and the first one after the interval has passed is logged with the
// number of refusals since the previous line, itself included. A flood thus costs one line a
// second, and the line still says how big it was.
//
// Time is the kit's monotonic clock in microseconds, passed in by the caller (tests drive it with
// a fake clock). Threads: its owner's only.
class LogRateLimiter {
 public:
  static constexpr uint64_t kDefaultIntervalMicros = 1000000;

  explicit LogRateLimiter(uint64_t intervalMicros = kDefaultIntervalMicros)
      : intervalMicros_(intervalMicros) {}

  // Counts numRefused refusals at `now`. True when a line is due: *retCount is then the number of
  // refusals since the previous line, these included, and the count starts again.
  bool Count(uint64_t now, uint64_t* retCount, uint64_t numRefused = 1) {
    sinceLastLine_ += numRefused;
    if (hasLogged_ && now - lastLine_ < intervalMicros_) return false;
    *retCount = sinceLastLine_;
    sinceLastLine_ = 0;
    lastLine_ = now;
    hasLogged_ = true;
    return true;
  }

  // Refusals counted since the last line.
  uint64_t GetNumUnreported() const { return sinceLastLine_; }

 private:
  const uint64_t intervalMicros_;
  uint64_t sinceLastLine_ = 0;
  uint64_t lastLine_ = 0;
  bool hasLogged_ = false;
};

}  // namespace audionet

#endif
