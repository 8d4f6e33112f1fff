#ifndef KIT_REFLECTOR_SESSIONSUBSCRIPTIONS_H
#define KIT_REFLECTOR_SESSIONSUBSCRIPTIONS_H

#include <cstdint>

#include "kit/reflector/DataNode.h"
#include "kit/reflector/NodePathMatcher.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class StorageReflectSession;

// A storage session's subscriptions: its path patterns (each with its filter, or none) and its
// counts in the nodes' subscriber tables, which say which sessions a node's change is reported
// to.
//
// What holds:
// - A node's count for the session is the number of its patterns that match the node's path
//   (filters aside), once the walks that set it have reached the node: a node attached later
//   is counted as it is attached (CountOn); the nodes there when a pattern comes or goes are
//   recounted (Recount sets the count; UpdateCounts adds to it), and an entry whose count
//   reaches 0 leaves the table.
// - GetDeepest is the depth of the deepest pattern the session ever held, so that taking the
//   session out of every table (DropAllCounts) looks at each node down to that depth once,
//   however many patterns it held, and reaches the nodes of patterns removed while their
//   recount still went on.
// - The tables are immutable and pooled (SubscriberTablePool): a change puts the node's new
//   table in place; one that cannot be had (out of memory) leaves the node's table as it was.
//
// Threads: the server's event-loop thread.
class SessionSubscriptions {
 public:
  // Subtracted from a count: removes the entry whatever it is.
  static constexpr int32_t kRemoveAll = -2147483647;

  // sessionID: the session's key in the subscriber tables.
  explicit SessionSubscriptions(uint32_t sessionID) : sessionID_(sessionID) {}

  // The patterns (paths relative to the tree's root, each with its filter).
  NodePathMatcher& GetPatterns() { return patterns_; }
  const NodePathMatcher& GetPatterns() const { return patterns_; }
  bool IsEmpty() const { return patterns_.GetEntries().IsEmpty(); }
  // Adds the pattern entryPath with filter (the counts are set by walks of their own).
  Status Put(const String& entryPath, const ConstQueryFilterRef& filter);
  uint32_t GetDeepest() const { return deepest_; }

  // The session's count on node.
  uint32_t GetCount(const DataNode& node) const;
  // Changes the session's count on node by delta (the entry leaves the table at 0).
  void ChangeCount(SubscriberTablePool& tables, DataNode& node, int32_t delta) const;
  // Sets the session's count on node to the number of patterns that match it; returns how many
  // patterns it compared node with.
  uint64_t Recount(SubscriberTablePool& tables, DataNode& node) const;
  // node was attached: counts the patterns that match it.
  void CountOn(SubscriberTablePool& tables, DataNode& node) const;
  // Changes the count on every node below root that matcher matches (paths only) by delta, in
  // one walk (called for session).
  void UpdateCounts(SubscriberTablePool& tables, StorageReflectSession& session, DataNode& root,
                    const NodePathMatcher& matcher, int32_t delta) const;
  // Takes the session out of the tables of root and its descendants down to the deepest
  // pattern's depth; returns how many nodes it looked at.
  uint64_t DropAllCounts(SubscriberTablePool& tables, DataNode& root) const;

 private:
  const uint32_t sessionID_;
  NodePathMatcher patterns_;
  uint32_t deepest_ = 0;
};

}  // namespace kit

#endif
