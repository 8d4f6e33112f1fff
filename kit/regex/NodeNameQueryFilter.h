#ifndef KIT_REGEX_NODENAMEQUERYFILTER_H
#define KIT_REGEX_NODENAMEQUERYFILTER_H

#include "kit/regex/StringQueryFilter.h"

namespace kit {

// Tests the node's name against the value by the StringQueryFilter operators; never matches
// without a node. The field name, index and default value are not used. Archives like
// StringQueryFilter, under its own type code.
class NodeNameQueryFilter : public StringQueryFilter {
 public:
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_NODENAME; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
};

}  // namespace kit

#endif
