#ifndef KIT_SUPPORT_DETAIL_LOCALTIMEZONE_H
#define KIT_SUPPORT_DETAIL_LOCALTIMEZONE_H

#include <cstdint>

// Platform part of the local wall clock, one implementation per platform
// (LocalTimeZone_posix.cpp, LocalTimeZone_windows.cpp). Called by GetLocalWallClockMicros only.
namespace kit::kit_private::platform {

// Seconds the local time zone is ahead of UTC at the instant utcSeconds (seconds since
// 1970-01-01 00:00 UTC), daylight saving included; 0 when the zone cannot be read. Thread-safe.
int64_t LocalTimeZoneOffsetSeconds(int64_t utcSeconds);

}  // namespace kit::kit_private::platform

#endif
