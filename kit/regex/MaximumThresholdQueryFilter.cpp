/*
 * Passes the threshold base the "max" field name, the default 0 and false as its third argument.
 */
#include "kit/regex/MaximumThresholdQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"

namespace kit {

MaximumThresholdQueryFilter::MaximumThresholdQueryFilter()
    : ThresholdQueryFilter(query_filter_fields::kMaximum, kDefaultThreshold, false) {}

}  // namespace kit
