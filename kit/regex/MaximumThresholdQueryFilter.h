#ifndef KIT_REGEX_MAXIMUMTHRESHOLDQUERYFILTER_H
#define KIT_REGEX_MAXIMUMTHRESHOLDQUERYFILTER_H

#include <cstdint>

#include "kit/regex/ThresholdQueryFilter.h"

namespace kit {

// Matches unless more than min(threshold, N - 1) of its N children match: with the archive
// default 0 no child may match, with 0xFFFFFFFF (or any value of at least N - 1) not all of them.
// An empty list does not match. Archive: the children, then "max" when the threshold is not 0.
class MaximumThresholdQueryFilter : public ThresholdQueryFilter {
 public:
  static constexpr uint32_t kDefaultThreshold = 0;

  MaximumThresholdQueryFilter();
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_MAXMATCH; }
};

}  // namespace kit

#endif
