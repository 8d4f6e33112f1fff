#ifndef KIT_REFLECTOR_CONTINUEDWALK_H
#define KIT_REFLECTOR_CONTINUEDWALK_H

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/message/Message.h"
#include "kit/reflector/DataNode.h"
#include "kit/reflector/NodePathMatcher.h"
#include "kit/reflector/NodePathWalk.h"
#include "kit/reflector/PendingReply.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class StorageReflectSession;

// The long work behind a storage session's replies, continued a slice at a time so that no
// Message keeps the loop busy for longer than a slice: the walks behind a '!Pc5' or '!PcC'
// reply, a subscription's counts and initial data, the recount of a '!Pc3' that removes
// subscriptions and a filter change's reports (ContinuedWalk), and the build of a '!PcC'
// reply's subtrees (SubtreeBuild).
//
// A ContinuedWalk is two walks in turn (NodePathWalk): first the counting (the nodes the
// counting patterns match get the session's subscription count set: Owner::RecountNode, its
// comparisons counted as steps), then the finding (the nodes a reply is of, in walk order and
// without the nodes the session leaves out of replies; or, for a filter change, the report of
// each node the change lets through or no longer does, with its payload as the walk found it:
// a removal when it no longer does). Either may be empty. What holds:
// - Continue takes no more steps than it is given (a step is a comparison: each pattern that
//   judges a node, each subscription a recount compares it with), at least one visit when given
//   any, and finds what a walk run to its end would find, in the same order, however it is
//   sliced (as NodePathWalk).
// - What it has found is handed over at each Continue; nothing is found twice.
// - Without a tree (the session detached) both walks end at once.
//
// A SubtreeBuild builds one node's subtree as StorageReflectSession::SaveNodeTree would, a
// node at a time: a step is a node saved, each entry of its ordered index and each child it
// lists; it stops once its steps are used up (having saved at least one node when given any),
// and goes on from there. It keeps the nodes it has listed, so that a node removed meanwhile is
// built as it was listed. Out of memory it gives up (a null result).
//
// Threads: the server's event-loop thread. The tree may change between slices (NodePathWalk).
class ContinuedWalk {
 public:
  // What the walk asks of the session it works for.
  class Owner {
   public:
    // Sets the session's subscription count on node to the number of its subscriptions that
    // match it; returns how many subscriptions it compared node with.
    virtual uint64_t RecountNode(DataNode& node) = 0;
    // Whether the session's replies leave node out (and what is below it).
    virtual bool IsLeftOutOfReplies(const DataNode& node) const = 0;

   protected:
    ~Owner() = default;
  };

  explicit ContinuedWalk(Owner& owner) : owner_(owner) {}
  ContinuedWalk(const ContinuedWalk&) = delete;
  ContinuedWalk& operator=(const ContinuedWalk&) = delete;

  // The patterns whose nodes are recounted first (paths only).
  Status SetCounting(const NodePathMatcher& matcher) {
    return counting_.PutPathsFromMatcher(matcher);
  }
  // The patterns whose nodes the reply is of (their filters judge the payloads).
  NodePathMatcher& GetFinding() { return finding_; }
  // The finding is a filter change of the subscription entryPath: oldFilter before, newFilter
  // after (null: none).
  Status SetFilterChange(const String& entryPath, const ConstQueryFilterRef& oldFilter,
                         const ConstQueryFilterRef& newFilter);

  // Walks on within stepsLeft (taking what it used) below root (null: no tree), handing what it
  // found to nodes (a reply's nodes) or reports (a filter change's); true once it has ended.
  // session is whom the walk's callbacks are called for.
  bool Continue(StorageReflectSession& session, DataNode* root, uint64_t& stepsLeft,
                Queue<DataNodeRef>& nodes, Queue<NodeReport>& reports);
  bool HasEnded() const { return phase_ == Phase::kEnded; }

 private:
  enum class Phase { kCounting, kFinding, kEnded };
  static int RecountCallback(StorageReflectSession& session, DataNode& node, void* userData);
  static int CollectCallback(StorageReflectSession& session, DataNode& node, void* userData);
  static int FilterChangeCallback(StorageReflectSession& session, DataNode& node, void* userData);

  Owner& owner_;
  Phase phase_ = Phase::kCounting;
  NodePathMatcher counting_;
  NodePathMatcher finding_;
  bool filterChange_ = false;
  ConstQueryFilterRef oldFilter_;
  ConstQueryFilterRef newFilter_;
  std::unique_ptr<NodePathWalk> walk_;
  Queue<DataNodeRef> found_;
  Queue<NodeReport> reports_;
};

class SubtreeBuild {
 public:
  // The subtree of root, to maxDepth levels below it (PendingReply::kAllLevels: all).
  SubtreeBuild(const DataNodeRef& root, int32_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  // Builds on within stepsLeft (taking what it used); true when the subtree is whole
  // (GetResult) or given up (a null result). saver saves each node's level.
  bool Continue(const StorageReflectSession& saver, uint64_t& stepsLeft);
  const MessageRef& GetResult() const { return result_; }
  // How many nodes it has saved so far.
  uint64_t GetNumNodesSaved() const { return numNodesSaved_; }

 private:
  // One node whose children are still being built (the deepest last).
  struct Frame {
    MessageRef target;
    MessageRef kids;
    String name;
    int32_t childDepth = PendingReply::kAllLevels;
    Queue<DataNodeRef> children;
  };
  bool Open(const StorageReflectSession& saver, const DataNode& node, int32_t maxDepth,
            uint64_t& stepsLeft);

  DataNodeRef root_;
  int32_t maxDepth_;
  std::vector<Frame> frames_;
  bool started_ = false;
  MessageRef result_;
  uint64_t numNodesSaved_ = 0;
};

}  // namespace kit

#endif
