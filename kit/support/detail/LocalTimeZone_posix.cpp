/*
 * Reads the zone offset from localtime_r's tm_gmtoff at the given instant, and gives 0 when the
 * conversion fails.
 */
#include "kit/support/detail/LocalTimeZone.h"

#include <ctime>

namespace kit::kit_private::platform {

int64_t LocalTimeZoneOffsetSeconds(int64_t utcSeconds) {
  const time_t instant = static_cast<time_t>(utcSeconds);
  struct tm local {};
  if (localtime_r(&instant, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace kit::kit_private::platform
