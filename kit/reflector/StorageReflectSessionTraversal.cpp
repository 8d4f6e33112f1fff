// The tree walk of StorageReflectSession::NodePathMatcher, on which every node operation rests.

#include <cstdint>

#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/StringMatcher.h"

namespace kit {

namespace {

using EntryTable = Hashtable<String, PathPatternEntry>;

const Queue<StringMatcherRef>* ClausesOf(const PathPatternEntry& entry) {
  const StringMatcherQueueRef& clauses = entry.GetClauses();
  return clauses ? &clauses->GetMatchers() : nullptr;
}

// Whether a clause can be answered by looking names up: a plain literal or a comma list of them.
bool IsLookupClause(const StringMatcherRef& clause) {
  return clause && (clause->IsPatternUnique() || clause->IsPatternLiteralList());
}

// The names a lookup clause stands for: the literal, or each piece of the comma list (split at
// commas without a backslash before them, escapes removed, empty pieces skipped).
void NamesOfLookupClause(const StringMatcher& clause, Queue<String>& names) {
  const String& pattern = clause.GetPattern();
  if (clause.IsPatternUnique()) {
    (void)names.AddTail(StripEscapeCharacters(pattern));
    return;
  }
  uint32_t begin = 0;
  for (uint32_t i = 0; i <= pattern.Length(); ++i) {
    const bool atEnd = i == pattern.Length();
    if (!atEnd && (pattern.CharAt(i) != ',' || (i > 0 && pattern.CharAt(i - 1) == '\\'))) continue;
    const String piece = StripEscapeCharacters(pattern.Substring(begin, i));
    if (!piece.IsEmpty()) (void)names.AddTail(piece);
    begin = i + 1;
  }
}

// The names of node's ancestors below startDepth and of node itself, top-down, into names;
// false when node is not below startDepth.
bool CollectNames(const DataNode& node, uint32_t startDepth, const String* (&names)[DataNode::kMaxNodeDepth + 1],
                  uint32_t& numNames) {
  const uint32_t depth = node.GetDepth();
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

bool ClausesMatchNames(const Queue<StringMatcherRef>& clauses, const String* const* names) {
  for (uint32_t i = 0; i < clauses.GetNumItems(); ++i) {
    const StringMatcherRef& clause = clauses[i];
    if (clause && !clause->Match(names[i]->Cstr())) return false;
  }
  return true;
}

}  // namespace

struct StorageReflectSession::NodePathMatcher::Walk {
  PathMatchCallback callback;
  StorageReflectSession& session;
  uint32_t startDepth;
  bool useFilters;
  void* userData;
  uint32_t numCalls;
};

uint32_t StorageReflectSession::NodePathMatcher::DoTraversal(PathMatchCallback callback,
                                                             StorageReflectSession& session,
                                                             DataNode& start, bool useFilters,
                                                             void* userData) const {
  if (callback == nullptr || GetEntries().IsEmpty()) return 0;
  // Held for the walk: a callback may take the start node out of the tree.
  const DataNodeRef holder(&start);
  Walk walk{callback, session, start.GetDepth(), useFilters, userData, 0};
  (void)VisitNode(walk, start);
  return walk.numCalls;
}

int StorageReflectSession::NodePathMatcher::VisitNode(Walk& walk, DataNode& node) const {
  const int nodeDepth = static_cast<int>(node.GetDepth());
  const uint32_t level = node.GetDepth() - walk.startDepth;
  const EntryTable& entries = GetEntries();

  bool anyEntryGoesDeeper = false;
  bool mustScan = false;
  for (auto it = entries.GetIterator(); it.HasData(); ++it) {
    const Queue<StringMatcherRef>* clauses = ClausesOf(it.GetValue());
    if (clauses == nullptr || clauses->GetNumItems() <= level) continue;
    anyEntryGoesDeeper = true;
    if (!IsLookupClause((*clauses)[level])) mustScan = true;
  }
  if (!anyEntryGoesDeeper || node.GetNumChildren() == 0) return nodeDepth;

  if (mustScan) {
    for (auto it = node.GetChildren()->GetIterator(); it.HasData(); ++it) {
      const DataNodeRef child = it.GetValue();  // held: the callback may remove it
      const int result = ExamineChild(walk, *child, nullptr);
      if (result < static_cast<int>(child->GetDepth()) - 1) return result;
    }
    return nodeDepth;
  }

  // Every clause at this level names its children: look them up instead of scanning, and
  // examine each child found at most once.
  Queue<const DataNode*> examined;
  for (auto it = entries.GetIterator(); it.HasData(); ++it) {
    const PathPatternEntry& entry = it.GetValue();
    const Queue<StringMatcherRef>* clauses = ClausesOf(entry);
    if (clauses == nullptr || clauses->GetNumItems() <= level) continue;
    Queue<String> names;
    NamesOfLookupClause(*(*clauses)[level], names);
    for (const String& name : names) {
      const DataNodeRef child = node.GetChild(name);
      if (!child || examined.Contains(child.get())) continue;
      (void)examined.AddTail(child.get());
      const int result = ExamineChild(walk, *child, &entry);
      if (result < static_cast<int>(child->GetDepth()) - 1) return result;
    }
  }
  return nodeDepth;
}

int StorageReflectSession::NodePathMatcher::ExamineChild(Walk& walk, DataNode& child,
                                                         const PathPatternEntry* optChosen) const {
  const int childDepth = static_cast<int>(child.GetDepth());
  const uint32_t level = child.GetDepth() - walk.startDepth - 1;
  bool visited = false;
  bool reportDecided = false;
  bool reported = false;
  for (auto it = GetEntries().GetIterator(); it.HasData(); ++it) {
    const PathPatternEntry& entry = it.GetValue();
    const Queue<StringMatcherRef>* clauses = ClausesOf(entry);
    if (clauses == nullptr || clauses->GetNumItems() <= level) continue;
    if (&entry != optChosen) {
      const StringMatcherRef& clause = (*clauses)[level];
      if (clause && !clause->Match(child.GetNodeName().Cstr())) continue;
    }

    if (clauses->GetNumItems() > level + 1) {
      // On this entry's way down.
      if (visited) continue;
      visited = true;
      const int result = VisitNode(walk, child);
      if (result < childDepth - 1) return result;
      if (reported) break;
    } else {
      if (reportDecided) continue;
      reportDecided = true;
      if (!Qualifies(walk, child, entry)) continue;
      reported = true;
      ++walk.numCalls;
      const int result = walk.callback(walk.session, child, walk.userData);
      if (result < childDepth - 1) return result;
      if (visited) break;
    }
  }
  return childDepth;
}

bool StorageReflectSession::NodePathMatcher::Qualifies(const Walk& walk, const DataNode& child,
                                                       const PathPatternEntry& entry) const {
  if (!walk.useFilters || GetFilterCount() == 0) return true;
  const MessageRef& payload = child.GetData();
  if (!payload) return true;
  if (GetEntries().GetNumItems() == 1) {
    const ConstQueryFilterRef& filter = entry.GetFilter();
    return !filter || filter->Matches(payload, &child);
  }
  return MatchesNode(child, payload.get(), walk.startDepth);
}

bool StorageReflectSession::NodePathMatcher::MatchesNode(const DataNode& node,
                                                         const Message* optPayload,
                                                         uint32_t startDepth) const {
  const String* names[DataNode::kMaxNodeDepth + 1];
  uint32_t numNames = 0;
  if (!CollectNames(node, startDepth, names, numNames)) return false;
  for (auto it = GetEntries().GetIterator(); it.HasData(); ++it) {
    const PathPatternEntry& entry = it.GetValue();
    const Queue<StringMatcherRef>* clauses = ClausesOf(entry);
    if (clauses == nullptr || clauses->GetNumItems() != numNames) continue;
    if (!ClausesMatchNames(*clauses, names)) continue;
    const ConstQueryFilterRef& filter = entry.GetFilter();
    if (!filter || optPayload == nullptr) return true;
    // The caller's Message outlives the call, so the reference need not count.
    if (filter->Matches(ConstMessageRef(optPayload, false), &node)) return true;
  }
  return false;
}

uint32_t StorageReflectSession::NodePathMatcher::CountMatchingEntries(const DataNode& node,
                                                                      uint32_t startDepth) const {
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

bool StorageReflectSession::NodePathMatcher::MatchesNames(const String* const* names,
                                                          uint32_t numNames) const {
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
