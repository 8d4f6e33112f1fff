/*
 * Counts the node's children and hands the count to the int32 comparison only when the filter
 * names the empty field at index 0.
 */
#include "kit/regex/ChildCountQueryFilter.h"

namespace kit {

bool ChildCountQueryFilter::Matches(const ConstMessageRef&, const QueryFilterNode* optNode) const {
  const int32_t count = optNode != nullptr ? static_cast<int32_t>(optNode->GetNumChildren()) : 0;
  const bool countIsThere = GetFieldName().IsEmpty() && GetIndex() == 0;
  return MatchesItem(countIsThere ? &count : nullptr);
}

}  // namespace kit
