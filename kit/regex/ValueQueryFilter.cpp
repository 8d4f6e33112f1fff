/*
 * Archives and restores the field name and item index that the value filters share, on top of the
 * base filter's fields.
 */
#include "kit/regex/ValueQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"

namespace kit {

namespace fields = query_filter_fields;

Status ValueQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = QueryFilter::SaveToArchive(archive);
  if (base.IsError()) return base;
  const Status indexStatus =
      index_ != 0 ? archive.AddInt32(fields::kItemIndex, static_cast<int32_t>(index_)) : StatusOK;
  const Status nameStatus = archive.AddString(fields::kFieldName, fieldName_);
  // The name add runs even when the index add failed; a name failure takes precedence over an
  // index failure.
  return nameStatus.IsError() ? nameStatus : indexStatus;
}

Status ValueQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = QueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  index_ = static_cast<uint32_t>(archive.GetInt32(fields::kItemIndex, 0));
  return archive.FindString(fields::kFieldName, 0, fieldName_);
}

}  // namespace kit
