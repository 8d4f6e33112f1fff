/*
 * Ignores the Message and tests only the given node's name with the string operators.
 */
#include "kit/regex/NodeNameQueryFilter.h"

namespace kit {

bool NodeNameQueryFilter::Matches(const ConstMessageRef&, const QueryFilterNode* optNode) const {
  return optNode != nullptr && MatchesText(optNode->GetNodeName());
}

}  // namespace kit
