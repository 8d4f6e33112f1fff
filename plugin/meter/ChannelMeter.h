#ifndef PLUGIN_METER_CHANNELMETER_H
#define PLUGIN_METER_CHANNELMETER_H

#include "plugin/meter/Ballistics.h"

namespace qelm {

// What a view keeps per channel: the level with a short hold, the peak marker with a long one,
// and whether full scale was reached since the flag was last cleared.
struct ChannelMeter {
  static constexpr int32_t kLevelHoldMilliseconds = 33;
  static constexpr int32_t kPeakHoldMilliseconds = 2000;

  Ballistics level;
  Ballistics peak;
  bool clipped = false;
};

}  // namespace qelm

#endif
