#ifndef KIT_REGEX_WHATCODEQUERYFILTER_H
#define KIT_REGEX_WHATCODEQUERYFILTER_H

#include <cstdint>

#include "kit/regex/QueryFilter.h"

namespace kit {

// Matches Messages whose what code lies in [lowest, highest], compared unsigned. Archive: "min"
// (lowest; written when not 0) and "max" (highest; written when it differs from lowest, and
// equal to lowest when absent).
class WhatCodeQueryFilter : public QueryFilter {
 public:
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_WHATCODE; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  Status SaveToArchive(Message& archive) const override;
  Status SetFromArchive(const Message& archive) override;

 private:
  uint32_t lowest_ = 0;
  uint32_t highest_ = 0;
};

}  // namespace kit

#endif
