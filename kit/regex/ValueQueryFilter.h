#ifndef KIT_REGEX_VALUEQUERYFILTER_H
#define KIT_REGEX_VALUEQUERYFILTER_H

#include <cstdint>

#include "kit/regex/QueryFilter.h"
#include "kit/support/String.h"

namespace kit {

// Base of the filters that look at one item of one named field: it holds the field name and
// the item index and archives them as "fn" and "idx".
class ValueQueryFilter : public QueryFilter {
 public:
  // Writes "idx" (only when not 0) and "fn". Both are tried; the result is the error of the
  // later failing add, or success.
  Status SaveToArchive(Message& archive) const override;
  // Reads "idx" (0 when absent) and "fn", whose absence fails the load.
  Status SetFromArchive(const Message& archive) override;

  const String& GetFieldName() const { return fieldName_; }
  uint32_t GetIndex() const { return index_; }

 private:
  String fieldName_;
  uint32_t index_ = 0;
};

}  // namespace kit

#endif
