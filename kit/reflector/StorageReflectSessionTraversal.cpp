// How NodePathMatcher matches nodes, and the whole walk (NodePathWalk) on
// which every node operation rests.

#include <cstdint>

#include "kit/reflector/NodePathWalk.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/StringMatcher.h"

namespace kit {

namespace {

// Gives the entry's clause matchers, or null when the entry has none; callers skip such entries.
const Queue<StringMatcherRef>* ClausesOf(const PathPatternEntry& entry) {
  const StringMatcherQueueRef& clauses = entry.GetClauses();
  return clauses ? &clauses->GetMatchers() : nullptr;
}

// The names of node's ancestors below startDepth and of node itself, top-down, into names;
// false when node is not below startDepth.
bool CollectNames(const DataNode& node, uint32_t startDepth,
                  const String* (&names)[DataNode::kMaxNodeDepth + 1], uint32_t& numNames) {
  const uint32_t depth = node.GetDepth();
  // The depth below startDepth must fit the names array. For example, depth 5 and startDepth 2
  // give three names: the grandparent's, the parent's and the node's own, in that order.
  if (depth <= startDepth || depth - startDepth > DataNode::kMaxNodeDepth + 1) return false;
  numNames = depth - startDepth;
  const DataNode* walker = &node;
  for (uint32_t i = numNames; i > 0; --i) {
    if (walker == nullptr) return false;
    names[i - 1] = &walker->GetNodeName();
    walker = walker->GetParent();
  }
  return true;
}

// Clause i is tested against names[i], so names must hold at least as many entries as there are
// clauses. A null clause matches any name.
bool ClausesMatchNames(const Queue<StringMatcherRef>& clauses, const String* const* names) {
  for (uint32_t i = 0; i < clauses.GetNumItems(); ++i) {
    const StringMatcherRef& clause = clauses[i];
    if (clause && !clause->Match(names[i]->Cstr())) return false;
  }
  return true;
}

}  // namespace

// Runs the whole walk in one call, with no step limit, and returns how many times the callback was
// called.
uint32_t NodePathMatcher::DoTraversal(PathMatchCallback callback, StorageReflectSession& session,
                                      DataNode& start, bool useFilters, void* userData) const {
  NodePathWalk walk(*this, callback, session, start, useFilters, userData);
  (void)walk.Continue(NodePathWalk::kUnlimitedSteps);
  return walk.GetNumCalls();
}

bool NodePathMatcher::MatchesNode(const DataNode& node, const Message* optPayload,
                                  uint32_t startDepth) const {
  const String* names[DataNode::kMaxNodeDepth + 1];
  uint32_t numNames = 0;
  if (!CollectNames(node, startDepth, names, numNames)) return false;
  // Only an entry with exactly one clause per collected name can match. Entries are tried in turn
  // until one matches.
  for (auto it = GetEntries().GetIterator(); it.HasData(); ++it) {
    const PathPatternEntry& entry = it.GetValue();
    const Queue<StringMatcherRef>* clauses = ClausesOf(entry);
    if (clauses == nullptr || clauses->GetNumItems() != numNames) continue;
    if (!ClausesMatchNames(*clauses, names)) continue;
    const ConstQueryFilterRef& filter = entry.GetFilter();
    // With no filter, or no payload to test a filter against, the path match is enough.
    if (!filter || optPayload == nullptr) return true;
    // The caller's Message outlives the call, so the reference need not count.
    if (filter->Matches(ConstMessageRef(optPayload, false), &node)) return true;
  }
  return false;
}

// Uses the same path test as MatchesNode but ignores filters, counting every entry that matches.
uint32_t NodePathMatcher::CountMatchingEntries(const DataNode& node, uint32_t startDepth) const {
  const String* names[DataNode::kMaxNodeDepth + 1];
  uint32_t numNames = 0;
  if (!CollectNames(node, startDepth, names, numNames)) return 0;
  uint32_t count = 0;
  for (auto it = GetEntries().GetIterator(); it.HasData(); ++it) {
    const Queue<StringMatcherRef>* clauses = ClausesOf(it.GetValue());
    if (clauses != nullptr && clauses->GetNumItems() == numNames &&
        ClausesMatchNames(*clauses, names)) {
      ++count;
    }
  }
  return count;
}

// Uses the same test as CountMatchingEntries on names the caller has already collected, and
// returns at the first entry that matches.
bool NodePathMatcher::MatchesNames(const String* const* names, uint32_t numNames) const {
  for (auto it = GetEntries().GetIterator(); it.HasData(); ++it) {
    const Queue<StringMatcherRef>* clauses = ClausesOf(it.GetValue());
    if (clauses != nullptr && clauses->GetNumItems() == numNames &&
        ClausesMatchNames(*clauses, names)) {
      return true;
    }
  }
  return false;
}

}  // namespace kit
