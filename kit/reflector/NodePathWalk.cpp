#include "kit/reflector/NodePathWalk.h"

#include <utility>

#include "kit/regex/StringMatcher.h"

namespace kit {

namespace {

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

// Whether node still hangs from top (a removed subtree keeps its inner links).
bool IsBelow(const DataNode& node, const DataNode& top) {
  const DataNode* walker = &node;
  while (walker != nullptr && walker != &top) walker = walker->GetParent();
  return walker == &top;
}

}  // namespace

NodePathWalk::NodePathWalk(const NodePathMatcher& matcher, PathMatchCallback callback,
                           StorageReflectSession& session, DataNode& start, bool useFilters,
                           void* userData)
    : matcher_(matcher),
      callback_(callback),
      session_(session),
      start_(&start),  // kept for the walk: a callback may take it out of the tree
      startDepth_(start.GetDepth()),
      useFilters_(useFilters),
      userData_(userData) {
  if (callback_ == nullptr || matcher_.GetEntries().IsEmpty()) return;
  stepsPerVisit_ = matcher_.GetEntries().GetNumItems();
  // The path down never grows deeper than the tree: frames never move while iterators stand in
  // them.
  frames_.reserve(DataNode::kMaxNodeDepth + 2);
  PushFrame(start, nullptr);
}

void NodePathWalk::PushFrame(DataNode& node, const PathPatternEntry* reportAfter) {
  frames_.emplace_back();
  Frame& frame = frames_.back();
  frame.node = DataNodeRef(&node);
  frame.reportAfter = reportAfter;
  const uint32_t level = node.GetDepth() - startDepth_;
  bool anyEntryGoesDeeper = false;
  bool mustScan = false;
  for (auto it = matcher_.GetEntries().GetIterator(); it.HasData(); ++it) {
    const Queue<StringMatcherRef>* clauses = ClausesOf(it.GetValue());
    if (clauses == nullptr || clauses->GetNumItems() <= level) continue;
    anyEntryGoesDeeper = true;
    if (!IsLookupClause((*clauses)[level])) mustScan = true;
  }
  const DataNodeRefTable* children = node.GetChildren();
  if (!anyEntryGoesDeeper || children == nullptr || children->IsEmpty()) {
    frame.childrenDone = true;
    return;
  }
  if (mustScan) {
    frame.scan = children->GetIterator();
    return;
  }
  // Every clause at this level names its children: they are looked up instead of scanned, and
  // each child found is visited once.
  frame.byLookup = true;
  Hashtable<const DataNode*, bool> found;
  for (auto it = matcher_.GetEntries().GetIterator(); it.HasData(); ++it) {
    const PathPatternEntry& entry = it.GetValue();
    const Queue<StringMatcherRef>* clauses = ClausesOf(entry);
    if (clauses == nullptr || clauses->GetNumItems() <= level) continue;
    Queue<String> names;
    NamesOfLookupClause(*(*clauses)[level], names);
    for (const String& name : names) {
      DataNodeRef child = node.GetChild(name);
      if (!child || found.ContainsKey(child.get())) continue;
      (void)found.Put(child.get(), true);
      (void)frame.lookups.AddTail(Lookup{std::move(child), &entry});
    }
  }
}

bool NodePathWalk::HasNextChild(Frame& frame) const {
  if (!frame.byLookup) return frame.scan.HasData();
  // One taken away since it was looked up is not visited.
  while (frame.nextLookup < frame.lookups.GetNumItems() &&
         frame.lookups[frame.nextLookup].child->GetParent() != frame.node.get()) {
    ++frame.nextLookup;
  }
  return frame.nextLookup < frame.lookups.GetNumItems();
}

void NodePathWalk::NextChild(Frame& frame, DataNodeRef& child, const PathPatternEntry*& chosen) {
  if (frame.byLookup) {
    const Lookup& lookup = frame.lookups[frame.nextLookup++];
    child = lookup.child;
    chosen = lookup.entry;
    return;
  }
  chosen = nullptr;
  child = frame.scan.GetValue();
  ++frame.scan;
}

NodePathWalk::Decision NodePathWalk::Decide(const DataNode& child,
                                            const PathPatternEntry* optChosen) const {
  Decision decision;
  const uint32_t level = child.GetDepth() - startDepth_ - 1;
  bool reportDecided = false;
  for (auto it = matcher_.GetEntries().GetIterator(); it.HasData(); ++it) {
    const PathPatternEntry& entry = it.GetValue();
    const Queue<StringMatcherRef>* clauses = ClausesOf(entry);
    if (clauses == nullptr || clauses->GetNumItems() <= level) continue;
    if (&entry != optChosen) {
      const StringMatcherRef& clause = (*clauses)[level];
      if (clause && !clause->Match(child.GetNodeName().Cstr())) continue;
    }
    if (clauses->GetNumItems() > level + 1) {
      // On this entry's way down.
      decision.descend = true;
    } else if (!reportDecided) {
      // The first entry that ends here decides whether the node is reported, and whether
      // before or after what lies below it.
      // A report after that waits for it to judge the filter.
      reportDecided = true;
      decision.report = &entry;
      decision.reportFirst = !decision.descend;
      if (decision.reportFirst && !Qualifies(child, entry)) decision.report = nullptr;
    }
    if (decision.descend && reportDecided) break;
  }
  return decision;
}

bool NodePathWalk::Qualifies(const DataNode& child, const PathPatternEntry& entry) const {
  if (!useFilters_ || matcher_.GetFilterCount() == 0) return true;
  const MessageRef& payload = child.GetData();
  if (!payload) return true;
  if (matcher_.GetEntries().GetNumItems() == 1) {
    const ConstQueryFilterRef& filter = entry.GetFilter();
    return !filter || filter->Matches(payload, &child);
  }
  return matcher_.MatchesNode(child, payload.get(), startDepth_);
}

bool NodePathWalk::Report(DataNode& node) {
  const DataNodeRef holder(&node);  // the callback may remove it
  ++numCalls_;
  const int result = callback_(session_, node, userData_);
  if (result >= static_cast<int>(node.GetDepth()) - 1) return true;
  Unwind(result);
  return false;
}

void NodePathWalk::Unwind(int result) {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    const int depth = static_cast<int>(top.node->GetDepth());
    if (result < depth - 1) {
      frames_.pop_back();  // below the ancestor the result names, and not that node's report
    } else {
      if (result < depth) top.childrenDone = true;
      return;
    }
  }
}

void NodePathWalk::DropDetachedFrames() {
  for (size_t i = 1; i < frames_.size(); ++i) {
    if (frames_[i].node->GetParent() != frames_[i - 1].node.get()) {
      frames_.resize(i);
      return;
    }
  }
}

bool NodePathWalk::Continue(uint64_t maxSteps) {
  DropDetachedFrames();
  if (!frames_.empty() && !IsBelow(*frames_.back().node, *start_)) frames_.clear();
  const uint64_t stepsBefore = numSteps_;
  bool visited = false;
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (!top.childrenDone && !HasNextChild(top)) top.childrenDone = true;
    if (top.childrenDone) {
      // This node's children are done: it goes, reported now when it waited for them.
      const DataNodeRef node = top.node;
      const PathPatternEntry* reportAfter = top.reportAfter;
      frames_.pop_back();
      if (reportAfter != nullptr && Qualifies(*node, *reportAfter)) (void)Report(*node);
      continue;
    }
    if (visited && numSteps_ - stepsBefore >= maxSteps) return false;
    DataNodeRef child;
    const PathPatternEntry* chosen = nullptr;
    NextChild(top, child, chosen);
    visited = true;
    ++numVisits_;
    numSteps_ += stepsPerVisit_;
    const Decision decision = Decide(*child, chosen);
    if (decision.report != nullptr && decision.reportFirst && !Report(*child)) continue;
    if (decision.descend) PushFrame(*child, decision.reportFirst ? nullptr : decision.report);
  }
  return true;
}

}  // namespace kit
