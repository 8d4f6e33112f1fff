#ifndef KIT_REGEX_XORQUERYFILTER_H
#define KIT_REGEX_XORQUERYFILTER_H

#include <cstdint>

#include "kit/regex/MultiQueryFilter.h"

namespace kit {

// Matches when an odd number of its children match; every non-empty child is evaluated. An
// empty list does not match. Archives exactly like MultiQueryFilter.
class XorQueryFilter : public MultiQueryFilter {
 public:
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_XOR; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
};

}  // namespace kit

#endif
