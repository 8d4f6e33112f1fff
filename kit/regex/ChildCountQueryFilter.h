#ifndef KIT_REGEX_CHILDCOUNTQUERYFILTER_H
#define KIT_REGEX_CHILDCOUNTQUERYFILTER_H

#include "kit/regex/NumericQueryFilter.h"

namespace kit {

// Compares the node's number of children (0 without a node) as an int32 numeric filter. The
// count stands where the filter would find an item of a one-field Message whose field has the
// empty name, so the filter sees it only with an empty field name and index 0; otherwise its
// default value, if any, is compared instead. The Message itself is not used. Archives like the
// int32 numeric filter, under its own type code.
class ChildCountQueryFilter : public ChildCountNumericQueryFilter {
 public:
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
};

}  // namespace kit

#endif
