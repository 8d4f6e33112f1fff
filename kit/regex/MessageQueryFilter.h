#ifndef KIT_REGEX_MESSAGEQUERYFILTER_H
#define KIT_REGEX_MESSAGEQUERYFILTER_H

#include <cstdint>

#include "kit/regex/ValueQueryFilter.h"

namespace kit {

// Matches Messages that hold a sub-Message at its field name and index which passes its child
// filter (any sub-Message when there is no child). Archive: the value filter's fields, then the
// child's archive as item 0 of "kid" when a child is set.
class MessageQueryFilter : public ValueQueryFilter {
 public:
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_MESSAGE; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  // "Bad Argument" when the child cannot be saved.
  Status SaveToArchive(Message& archive) const override;
  // "CreateQueryFilter() failed" (and no child) when "kid" holds an archive that cannot be built.
  Status SetFromArchive(const Message& archive) override;

  const ConstQueryFilterRef& GetChildFilter() const { return child_; }

 private:
  ConstQueryFilterRef child_;
};

}  // namespace kit

#endif
