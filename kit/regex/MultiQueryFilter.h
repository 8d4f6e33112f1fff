#ifndef KIT_REGEX_MULTIQUERYFILTER_H
#define KIT_REGEX_MULTIQUERYFILTER_H

#include <cstdint>

#include "kit/regex/QueryFilter.h"
#include "kit/support/Queue.h"

namespace kit {

// Base of the filters that combine the results of a list of child filters. Archive: one "kid"
// Message per non-empty child, in list order. Children are rebuilt through the process-wide
// filter factory.
class MultiQueryFilter : public QueryFilter {
 public:
  // "Bad Argument" when a child cannot be saved (or no Message can be had for it).
  Status SaveToArchive(Message& archive) const override;
  // Replaces the child list with the children built from "kid"; "CreateQueryFilter() failed"
  // when one cannot be built (the ones built before it stay), "Out of Memory" when the list
  // cannot grow.
  Status SetFromArchive(const Message& archive) override;

  // The children in list order; entries may be empty.
  const Queue<ConstQueryFilterRef>& GetChildren() const { return children_; }

 protected:
  // True when more than min(threshold, N - 1) of the N children match (always true for N = 0).
  // Children are evaluated in list order only until the outcome is settled; empty entries never
  // match and are not evaluated.
  bool MatchesThreshold(uint32_t threshold, const ConstMessageRef& msg,
                        const QueryFilterNode* optNode) const;

 private:
  Queue<ConstQueryFilterRef> children_;
};

}  // namespace kit

#endif
