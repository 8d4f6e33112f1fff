#ifndef KIT_REGEX_PATHPATTERNENTRY_H
#define KIT_REGEX_PATHPATTERNENTRY_H

#include "kit/regex/QueryFilter.h"
#include "kit/regex/StringMatcherQueue.h"
#include "kit/support/String.h"

namespace kit {

// One pattern of a PathMatcher: its clause matchers and an optional filter on the matching
// node's Message. Both are shared, never copied.
class PathPatternEntry {
 public:
  PathPatternEntry() = default;
  PathPatternEntry(const StringMatcherQueueRef& clauses, const ConstQueryFilterRef& filter)
      : clauses_(clauses), filter_(filter) {}

  const StringMatcherQueueRef& GetClauses() const { return clauses_; }
  const ConstQueryFilterRef& GetFilter() const { return filter_; }
  void SetFilter(const ConstQueryFilterRef& filter) { filter_ = filter; }

  // "Parser=[<clauses>]" and, with a filter, " filter=<address>" (diagnostics only).
  String ToString() const;

 private:
  StringMatcherQueueRef clauses_;
  ConstQueryFilterRef filter_;
};

}  // namespace kit

#endif
