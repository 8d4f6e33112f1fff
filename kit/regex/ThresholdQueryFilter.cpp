/*
 * Decides a threshold filter by comparing the result of the child-count test with the filter's
 * direction. It archives the threshold only when it differs from the default.
 */
#include "kit/regex/ThresholdQueryFilter.h"

namespace kit {

bool ThresholdQueryFilter::Matches(const ConstMessageRef& msg,
                                   const QueryFilterNode* optNode) const {
  return MatchesThreshold(threshold_, msg, optNode) == matchesOverThreshold_;
}

Status ThresholdQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = MultiQueryFilter::SaveToArchive(archive);
  if (base.IsError()) return base;
  // Left out at the default, because SetFromArchive reads a missing field back as the default, so
  // the value survives a round trip.
  if (threshold_ == defaultThreshold_) return StatusOK;
  return archive.AddInt32(fieldName_, static_cast<int32_t>(threshold_));
}

Status ThresholdQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = MultiQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  threshold_ =
      static_cast<uint32_t>(archive.GetInt32(fieldName_, static_cast<int32_t>(defaultThreshold_)));
  return StatusOK;
}

}  // namespace kit
