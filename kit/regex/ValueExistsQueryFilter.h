#ifndef KIT_REGEX_VALUEEXISTSQUERYFILTER_H
#define KIT_REGEX_VALUEEXISTSQUERYFILTER_H

#include <cstdint>

#include "kit/message/TypeCodes.h"
#include "kit/regex/ValueQueryFilter.h"

namespace kit {

// Matches Messages that have a field of the filter's name holding items of the filter's type
// code (any type for TYPE_ANY). The item index is not consulted. Archive: the value filter's
// fields, then "type" when the type code is not TYPE_ANY.
class ValueExistsQueryFilter : public ValueQueryFilter {
 public:
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_VALUEEXISTS; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  Status SaveToArchive(Message& archive) const override;
  Status SetFromArchive(const Message& archive) override;

 private:
  uint32_t fieldTypeCode_ = TYPE_ANY;
};

}  // namespace kit

#endif
