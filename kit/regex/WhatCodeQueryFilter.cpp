/*
 * Matches messages whose what code lies in the inclusive range from lowest_ to highest_, and
 * archives that range in a compact form.
 */
#include "kit/regex/WhatCodeQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"

namespace kit {

namespace fields = query_filter_fields;

bool WhatCodeQueryFilter::Matches(const ConstMessageRef& msg, const QueryFilterNode*) const {
  // A range with lowest_ above highest_ matches nothing.
  return lowest_ <= msg->what && msg->what <= highest_;
}

Status WhatCodeQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = QueryFilter::SaveToArchive(archive);
  if (base.IsError()) return base;
  // The maximum is left out when it equals the minimum, and the minimum when it is 0. Loading
  // defaults them to the minimum and to 0, so lowest 5, highest 5 saves only the minimum 5 and
  // loads back as 5-5.
  const Status maxStatus = highest_ != lowest_
                               ? archive.AddInt32(fields::kMaximum, static_cast<int32_t>(highest_))
                               : StatusOK;
  const Status minStatus =
      lowest_ != 0 ? archive.AddInt32(fields::kMinimum, static_cast<int32_t>(lowest_)) : StatusOK;
  return minStatus.IsError() ? minStatus : maxStatus;
}

Status WhatCodeQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = QueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  lowest_ = static_cast<uint32_t>(archive.GetInt32(fields::kMinimum, 0));
  highest_ = static_cast<uint32_t>(
      archive.GetInt32(fields::kMaximum, static_cast<int32_t>(lowest_)));
  return StatusOK;
}

}  // namespace kit
