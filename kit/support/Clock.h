#ifndef KIT_SUPPORT_CLOCK_H
#define KIT_SUPPORT_CLOCK_H

#include <cstdint>
#include <functional>

namespace kit {

// "Never" or "no limit" for any time or period in microseconds.
inline constexpr uint64_t TIME_NEVER = ~0ULL;

// time + delta, or TIME_NEVER when the sum would reach past it (a TIME_NEVER delta stays never).
constexpr uint64_t SaturatingTimeAdd(uint64_t time, uint64_t delta) {
  return (TIME_NEVER - time < delta) ? TIME_NEVER : time + delta;
}

// The deadline `timeout` after `now`: TIME_NEVER for a TIME_NEVER timeout; a finite timeout
// stays finite, saturating at TIME_NEVER - 1 instead of wrapping round to an early deadline.
constexpr uint64_t SaturatingDeadline(uint64_t now, uint64_t timeout) {
  if (timeout == TIME_NEVER) return TIME_NEVER;
  return (TIME_NEVER - now <= timeout) ? TIME_NEVER - 1 : now + timeout;
}

// Microseconds of a clock that never goes backwards (not related to the calendar). All timing
// in the kit runs on this clock, so tests can replace it (SetMonotonicClockOverride).
// Lock-free and allocation-free while no override is installed.
uint64_t GetMonotonicMicros();

// Microseconds the calling thread has run on a processor, user and system time together: what
// the thread's own work took, without the time it waited or was preempted. Only differences
// between two reads on the same thread mean anything. A system call on every read (on Linux,
// unlike the monotonic clock, no vDSO serves it): see WorkClock for a cheaper one. Never
// overridden: tests that need the loop's work to take a given time give a clock of their own.
uint64_t GetThreadCpuMicros();

// Microseconds since 1970-01-01 00:00 UTC.
uint64_t GetWallClockMicros();

// The same instant as a local calendar time counts it: microseconds since 1970-01-01 00:00 in
// the computer's time zone (GetWallClockMicros plus the zone's offset from UTC at that moment,
// daylight saving included). The offset is 0 when the zone cannot be read.
uint64_t GetLocalWallClockMicros();

// Makes GetMonotonicMicros return what source returns, for every thread; an empty function
// restores the real clock. Meant for tests (see testing/support/FakeClock.h).
void SetMonotonicClockOverride(std::function<uint64_t()> source);

// The number of whole milliseconds that covers micros. Sleeps are made in whole milliseconds
// (the unit of the Windows sleep), rounded up so that a sleep never ends before the time asked.
uint64_t MicrosToMillisRoundedUp(uint64_t micros);

// Sleeps the calling thread for micros rounded up to whole milliseconds; 0 returns at once.
// Tests can replace the sleep (SetSleepOverride) so that no test waits for real time to pass.
void SleepMicros(uint64_t micros);

// Makes SleepMicros call sleeper with the rounded duration in microseconds instead of sleeping,
// on every thread; an empty function restores the real sleep. Meant for tests (see
// testing/support/FakeClock.h).
void SetSleepOverride(std::function<void(uint64_t roundedMicros)> sleeper);

}  // namespace kit

#endif
