#include <windows.h>

#include "kit/support/detail/ThreadCpuTime.h"

namespace kit::kit_private::platform {

namespace {

// FILETIME counts 100-nanosecond intervals.
uint64_t HundredsOfNanos(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

uint64_t CallingThreadCpuMicros() {
  // Kernel and user time as the scheduler counts it: it moves in clock ticks (about 16 ms), not
  // continuously, which is as fine as Windows tells a thread's time in units of time.
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) return 0;
  return (HundredsOfNanos(kernel) + HundredsOfNanos(user)) / 10;
}

}  // namespace kit::kit_private::platform
