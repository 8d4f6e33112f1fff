/*
 * Stores and archives the child list shared by the combining filters, and tests that list against
 * a threshold. Each child is saved into its own pooled Message under "kid" and rebuilt on load
 * through the global factory. MatchesThreshold counts matching children only until the result is
 * certain.
 */
#include "kit/regex/MultiQueryFilter.h"

#include <algorithm>

#include "kit/regex/QueryFilterArchiveFields.h"
#include "kit/regex/QueryFilterFactory.h"

namespace kit {

namespace fields = query_filter_fields;

Status MultiQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = QueryFilter::SaveToArchive(archive);
  if (base.IsError()) return base;
  for (const ConstQueryFilterRef& child : children_) {
    // Empty entries are skipped, so reloading the archive drops them and moves later children up.
    if (!child) continue;
    MessageRef childArchive = GetMessageFromPool();
    if (childArchive && child->SaveToArchive(*childArchive).IsError()) childArchive.Reset();
    // An empty reference is refused with "Bad Argument", which is the result for both failures.
    const Status status = archive.AddMessage(fields::kChild, childArchive);
    if (status.IsError()) return status;
  }
  return StatusOK;
}

Status MultiQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = QueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  // The old list is cleared first, so a failure part way leaves only the children built so far.
  children_.Clear();
  const QueryFilterFactoryRef factory = GetGlobalQueryFilterFactory();
  ConstMessageRef childArchive;
  // Reads "kid" items 0, 1, 2 and so on, stopping at the first missing index.
  for (uint32_t i = 0; archive.FindMessage(fields::kChild, i, childArchive).IsOK(); ++i) {
    const ConstQueryFilterRef child = factory->CreateQueryFilter(*childArchive);
    if (!child) return CreateQueryFilterFailed;
    if (children_.AddTail(child).IsError()) return OutOfMemory;
  }
  return StatusOK;
}

bool MultiQueryFilter::MatchesThreshold(uint32_t threshold, const ConstMessageRef& msg,
                                        const QueryFilterNode* optNode) const {
  const uint32_t numChildren = children_.GetNumItems();
  if (numChildren == 0) return true;
  // More than this many children must match.
  const uint32_t mustExceed = std::min(threshold, numChildren - 1);
  uint32_t numMatched = 0;
  for (uint32_t i = 0; i < numChildren; ++i) {
    // numMatched <= mustExceed here, so the subtraction cannot wrap.
    const uint32_t stillNeeded = mustExceed - numMatched + 1;
    // Stops as soon as the children left cannot reach the count. With 3 children that must all
    // match, a failure at child 0 leaves 2 children against 3 still needed, so it returns false at
    // i = 1.
    if (numChildren - i < stillNeeded) return false;
    const ConstQueryFilterRef& child = children_[i];
    if (child && child->Matches(msg, optNode) && ++numMatched > mustExceed) return true;
  }
  return false;
}

}  // namespace kit
