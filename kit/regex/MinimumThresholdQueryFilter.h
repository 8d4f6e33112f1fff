#ifndef KIT_REGEX_MINIMUMTHRESHOLDQUERYFILTER_H
#define KIT_REGEX_MINIMUMTHRESHOLDQUERYFILTER_H

#include <cstdint>

#include "kit/regex/ThresholdQueryFilter.h"

namespace kit {

// Matches when more than min(threshold, N - 1) of its N children match: with the archive default
// 0xFFFFFFFF every child must match, with 0 at least one. An empty list matches. Archive: the
// children, then "min" when the threshold is not 0xFFFFFFFF.
class MinimumThresholdQueryFilter : public ThresholdQueryFilter {
 public:
  static constexpr uint32_t kDefaultThreshold = 0xFFFFFFFF;

  MinimumThresholdQueryFilter();
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_MINMATCH; }
};

}  // namespace kit

#endif
