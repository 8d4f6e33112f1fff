/*
 * Passes the threshold base the "min" field name, the default 0xFFFFFFFF and true as its third
 * argument.
 */
#include "kit/regex/MinimumThresholdQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"

namespace kit {

MinimumThresholdQueryFilter::MinimumThresholdQueryFilter()
    : ThresholdQueryFilter(query_filter_fields::kMinimum, kDefaultThreshold, true) {}

}  // namespace kit
