#ifndef KIT_REGEX_THRESHOLDQUERYFILTER_H
#define KIT_REGEX_THRESHOLDQUERYFILTER_H

#include <cstdint>

#include "kit/regex/MultiQueryFilter.h"

namespace kit {

// Base of the filters that count their matching children against a threshold: whether more
// than min(threshold, N - 1) of its N children match decides, as it is (the minimum filter) or
// reversed (the maximum filter). Archive: the children, then the threshold under the filter's
// field when it is not the filter's default; a missing field reads as the default.
class ThresholdQueryFilter : public MultiQueryFilter {
 public:
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  Status SaveToArchive(Message& archive) const override;
  Status SetFromArchive(const Message& archive) override;

 protected:
  // fieldName names the threshold in archives (a string that lives as long as the program);
  // matchesOverThreshold says whether the filter matches when more than the threshold match.
  ThresholdQueryFilter(const char* fieldName, uint32_t defaultThreshold, bool matchesOverThreshold)
      : fieldName_(fieldName),
        defaultThreshold_(defaultThreshold),
        matchesOverThreshold_(matchesOverThreshold),
        threshold_(defaultThreshold) {}

 private:
  const char* const fieldName_;
  const uint32_t defaultThreshold_;
  const bool matchesOverThreshold_;
  uint32_t threshold_;
};

}  // namespace kit

#endif
