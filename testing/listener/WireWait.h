#ifndef ORVANE_TESTING_LISTENER_WIREWAIT_H
#define ORVANE_TESTING_LISTENER_WIREWAIT_H

#include <vector>

namespace orvane::wire {

// Waits until one of the sockets (their handles; negative ones are passed over) has something
// to read, or the time-out passes. Platform part: WireWait_posix.cpp.
class WireWait {
 public:
  // Sets (*readable)[i] for each ready socket; false when none became ready in time.
  static bool ForReadable(const std::vector<int>& handles, int timeoutMs,
                          std::vector<bool>* readable);
};

}  // namespace orvane::wire

#endif
