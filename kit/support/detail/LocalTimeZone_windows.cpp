#include "kit/support/detail/LocalTimeZone.h"

#include <ctime>

namespace kit::kit_private::platform {

int64_t LocalTimeZoneOffsetSeconds(int64_t utcSeconds) {
  const __time64_t instant = static_cast<__time64_t>(utcSeconds);
  struct tm local {};
  if (_localtime64_s(&local, &instant) != 0) return 0;
  // The local calendar fields read back as if they were UTC: the difference is the offset.
  const __time64_t asIfUtc = _mkgmtime64(&local);
  return asIfUtc == -1 ? 0 : static_cast<int64_t>(asIfUtc - instant);
}

}  // namespace kit::kit_private::platform
