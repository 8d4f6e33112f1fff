/*
 * Reads CLOCK_THREAD_CPUTIME_ID and converts seconds and nanoseconds to whole microseconds,
 * truncating; a failed read gives 0.
 */
#include <time.h>

#include "kit/support/detail/ThreadCpuTime.h"

namespace kit::kit_private::platform {

uint64_t CallingThreadCpuMicros() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace kit::kit_private::platform
