/*
 * Tests whether a message holds item 0 of the named field with the filter's type code. It archives
 * that type code only when it is not TYPE_ANY.
 */
#include "kit/regex/ValueExistsQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"

namespace kit {

namespace fields = query_filter_fields;

bool ValueExistsQueryFilter::Matches(const ConstMessageRef& msg, const QueryFilterNode*) const {
  const void* data = nullptr;
  // Only item 0 is looked up, so any such field with at least one item matches.
  return msg->FindData(GetFieldName(), fieldTypeCode_, 0, data, nullptr).IsOK();
}

Status ValueExistsQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = ValueQueryFilter::SaveToArchive(archive);
  if (base.IsError()) return base;
  // TYPE_ANY is left out because SetFromArchive reads a missing "type" as TYPE_ANY.
  if (fieldTypeCode_ == TYPE_ANY) return StatusOK;
  return archive.AddInt32(fields::kTypeCode, static_cast<int32_t>(fieldTypeCode_));
}

Status ValueExistsQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = ValueQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  fieldTypeCode_ = static_cast<uint32_t>(
      archive.GetInt32(fields::kTypeCode, static_cast<int32_t>(TYPE_ANY)));
  return StatusOK;
}

}  // namespace kit
