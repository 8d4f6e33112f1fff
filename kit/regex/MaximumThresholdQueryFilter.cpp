#include "kit/regex/MaximumThresholdQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"

namespace kit {

namespace fields = query_filter_fields;

bool MaximumThresholdQueryFilter::Matches(const ConstMessageRef& msg,
                                          const QueryFilterNode* optNode) const {
  return !MatchesThreshold(threshold_, msg, optNode);
}

Status MaximumThresholdQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = MultiQueryFilter::SaveToArchive(archive);
  if (base.IsError()) return base;
  if (threshold_ == kDefaultThreshold) return StatusOK;
  return archive.AddInt32(fields::kMaximum, static_cast<int32_t>(threshold_));
}

Status MaximumThresholdQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = MultiQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  threshold_ = static_cast<uint32_t>(
      archive.GetInt32(fields::kMaximum, static_cast<int32_t>(kDefaultThreshold)));
  return StatusOK;
}

}  // namespace kit
