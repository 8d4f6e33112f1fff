// A storage session's subscriptions and its counts in the nodes' subscriber tables.

#include "kit/reflector/SessionSubscriptions.h"

#include <algorithm>
#include <vector>

#include "kit/regex/PathMatcher.h"

namespace kit {

namespace {

struct UpdateContext {
  const SessionSubscriptions* subscriptions;
  SubscriberTablePool* tables;
  int32_t delta;
};

int UpdateCountCallback(StorageReflectSession& /*session*/, DataNode& node, void* userData) {
  const auto& context = *static_cast<const UpdateContext*>(userData);
  context.subscriptions->ChangeCount(*context.tables, node, context.delta);
  return static_cast<int>(node.GetDepth());
}

}  // namespace

Status SessionSubscriptions::Put(const String& entryPath, const ConstQueryFilterRef& filter) {
  const Status status = patterns_.PutPathString(entryPath, filter);
  if (status.IsOK()) deepest_ = std::max(deepest_, GetPathDepth(entryPath.Cstr()));
  return status;
}

uint32_t SessionSubscriptions::GetCount(const DataNode& node) const {
  const ConstSubscriberTableRef table = DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  const uint32_t* current = table ? table->Get(sessionID_) : nullptr;
  return current != nullptr ? *current : 0;
}

void SessionSubscriptions::ChangeCount(SubscriberTablePool& tables, DataNode& node,
                                       int32_t delta) const {
  if (delta == 0) return;
  const ConstSubscriberTableRef table = DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  const uint32_t* current = table ? table->Get(sessionID_) : nullptr;
  const int64_t updated = static_cast<int64_t>(current != nullptr ? *current : 0) + delta;
  const ConstSubscriberTableRef changed =
      updated > 0 ? tables.GetWithPut(table, sessionID_, static_cast<uint32_t>(updated))
                  : tables.GetWithRemove(table, sessionID_);
  // A table that could not be had (out of memory, logged) leaves the node's table as it was.
  if (changed || changed.GetStatus() != OutOfMemory) node.SetSubscriberTable(changed);
}

uint64_t SessionSubscriptions::Recount(SubscriberTablePool& tables, DataNode& node) const {
  // Set, not added to: a node made since the pattern was put counted it as it was attached.
  const uint32_t wanted = patterns_.CountMatchingEntries(node, 0);
  const int64_t delta = static_cast<int64_t>(wanted) - GetCount(node);
  ChangeCount(tables, node, static_cast<int32_t>(delta));
  return patterns_.GetEntries().GetNumItems();
}

void SessionSubscriptions::CountOn(SubscriberTablePool& tables, DataNode& node) const {
  if (IsEmpty()) return;
  const uint32_t count = patterns_.CountMatchingEntries(node, 0);
  if (count > 0) ChangeCount(tables, node, static_cast<int32_t>(count));
}

void SessionSubscriptions::UpdateCounts(SubscriberTablePool& tables, StorageReflectSession& session,
                                        DataNode& root, const NodePathMatcher& matcher,
                                        int32_t delta) const {
  if (matcher.GetEntries().IsEmpty() || delta == 0) return;
  UpdateContext context{this, &tables, delta};
  (void)matcher.DoTraversal(&UpdateCountCallback, session, root, false, &context);
}

uint64_t SessionSubscriptions::DropAllCounts(SubscriberTablePool& tables, DataNode& root) const {
  // A walk of the patterns would compare every node it reaches with each of them, in one turn
  // as the session goes; this looks at each node once, whatever the session subscribed to.
  // Patterns removed while their nodes' recount still goes on count too (deepest_).
  uint32_t maxDepth = deepest_;
  for (auto it = patterns_.GetEntries().GetIterator(); it.HasData(); ++it) {
    maxDepth = std::max(maxDepth, GetPathDepth(it.GetKey().Cstr()));
  }
  uint64_t numLookedAt = 0;
  std::vector<DataNode*> toVisit{&root};
  while (!toVisit.empty()) {
    DataNode* node = toVisit.back();
    toVisit.pop_back();
    ++numLookedAt;
    const ConstSubscriberTableRef table =
        DynamicCastRef<SubscriberTable>(node->GetSubscriberTable());
    if (table && table->Get(sessionID_) != nullptr) ChangeCount(tables, *node, kRemoveAll);
    const DataNodeRefTable* children = node->GetChildren();
    if (children == nullptr || node->GetDepth() >= maxDepth) continue;
    for (auto it = children->GetIterator(); it.HasData(); ++it) {
      if (it.GetValue()) toVisit.push_back(it.GetValue().get());
    }
  }
  return numLookedAt;
}

}  // namespace kit
