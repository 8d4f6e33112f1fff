#ifndef KIT_SUPPORT_CLOCK_H
#define KIT_SUPPORT_CLOCK_H

#include <cstdint>
#include <functional>

namespace kit {

// "Never" or "no limit" for any time or period in microseconds.
inline constexpr uint64_t TIME_NEVER = ~0ULL;

// Microseconds of a clock that never goes backwards (not related to the calendar). All timing
// in the kit runs on this clock, so tests can replace it (SetMonotonicClockOverride).
// Lock-free and allocation-free while no override is installed.
uint64_t GetMonotonicMicros();

// Microseconds since 1970-01-01 00:00 UTC.
uint64_t GetWallClockMicros();

// Makes GetMonotonicMicros return what source returns, for every thread; an empty function
// restores the real clock. Meant for tests (see testing/FakeClock.h).
void SetMonotonicClockOverride(std::function<uint64_t()> source);

}  // namespace kit

#endif
