/*
 * Toggles a parity flag for each non-empty child that matches; every child is evaluated, so an
 * empty list yields false.
 */
#include "kit/regex/XorQueryFilter.h"

namespace kit {

bool XorQueryFilter::Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const {
  bool odd = false;
  for (const ConstQueryFilterRef& child : GetChildren()) {
    if (child && child->Matches(msg, optNode)) odd = !odd;
  }
  return odd;
}

}  // namespace kit
