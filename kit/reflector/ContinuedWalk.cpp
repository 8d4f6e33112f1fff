// The walks behind a storage session's replies and the builds of '!PcC' subtrees, continued a
// slice at a time.

#include "kit/reflector/ContinuedWalk.h"

#include <utility>

#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// What a filter says about a payload: a node without payload, or no filter, lets it through.
bool FilterLetsThrough(const ConstQueryFilterRef& filter, const DataNode& node) {
  // A null filter lets every node through, and so does a node without payload, so only
  // payload-bearing nodes can change their verdict under a filter change.
  return !filter || !node.GetData() || filter->Matches(node.GetData(), &node);
}

}  // namespace

// ---- ContinuedWalk ----

Status ContinuedWalk::SetFilterChange(const String& entryPath, const ConstQueryFilterRef& oldFilter,
                                      const ConstQueryFilterRef& newFilter) {
  // The entry path is matched without a filter of its own, so the walk visits every node under it
  // and the callback compares the two filters itself.
  const Status status = finding_.PutPathString(entryPath, ConstQueryFilterRef());
  if (status.IsError()) return status;
  filterChange_ = true;
  oldFilter_ = oldFilter;
  newFilter_ = newFilter;
  return status;
}

bool ContinuedWalk::Continue(StorageReflectSession& session, DataNode* root, uint64_t& stepsLeft,
                             Queue<DataNodeRef>& nodes, Queue<NodeReport>& reports) {
  // Phases run kCounting, then kFinding, then kEnded; a phase whose matcher has no entries, or a
  // null root, is skipped without a walk.
  while (phase_ != Phase::kEnded) {
    if (!walk_) {
      const bool counting = phase_ == Phase::kCounting;
      const NodePathMatcher& matcher = counting ? counting_ : finding_;
      if (root == nullptr || matcher.GetEntries().IsEmpty()) {
        phase_ = counting ? Phase::kFinding : Phase::kEnded;
        continue;
      }
      PathMatchCallback callback = &CollectCallback;
      if (counting) {
        callback = &RecountCallback;
      } else if (filterChange_) {
        callback = &FilterChangeCallback;
      }
      walk_ = std::make_unique<NodePathWalk>(matcher, callback, session, *root,
                                             !counting && !filterChange_, this);
    }
    // Returning false here leaves the walk built, so the next call resumes it without visiting
    // again.
    if (stepsLeft == 0) return false;
    // The walk counts each pattern that judges a node and each subscription a recount compares
    // it with: at least one visit a turn, however many.
    const uint64_t stepsBefore = walk_->GetNumSteps();
    const bool ended = walk_->Continue(stepsLeft);
    const uint64_t used = walk_->GetNumSteps() - stepsBefore;
    // A recount may charge more than was left: for example, 100 steps left and 130 used leaves 0,
    // never a wrapped-around value.
    stepsLeft = used < stepsLeft ? stepsLeft - used : 0;
    // Whatever this slice found goes to the caller's queues even when the walk has not ended, so
    // the reply can make pieces from it now.
    for (DataNodeRef& node : found_) (void)nodes.AddTail(std::move(node));
    found_.Clear();
    for (NodeReport& report : reports_) (void)reports.AddTail(std::move(report));
    reports_.Clear();
    if (!ended) return false;
    walk_.reset();
    phase_ = phase_ == Phase::kCounting ? Phase::kFinding : Phase::kEnded;
  }
  return true;
}

int ContinuedWalk::RecountCallback(StorageReflectSession& /*session*/, DataNode& node,
                                   void* userData) {
  // The recount compares the node with every subscription of the session.
  auto& work = *static_cast<ContinuedWalk*>(userData);
  const uint64_t compared = work.owner_.RecountNode(node);
  // The walk is charged for each subscription compared, not just the node visited, so a session
  // with many subscriptions uses up its slice sooner.
  if (work.walk_) work.walk_->AddSteps(compared);
  return static_cast<int>(node.GetDepth());
}

int ContinuedWalk::CollectCallback(StorageReflectSession& /*session*/, DataNode& node,
                                   void* userData) {
  auto& work = *static_cast<ContinuedWalk*>(userData);
  if (work.owner_.IsLeftOutOfReplies(node)) return 2;
  if (work.found_.AddTail(DataNodeRef(&node)).IsError()) {
    // A node that cannot be kept stops the walk with -1 rather than being skipped.
    KIT_WARN_OUT_OF_MEMORY();
    return -1;
  }
  return static_cast<int>(node.GetDepth());
}

int ContinuedWalk::FilterChangeCallback(StorageReflectSession& /*session*/, DataNode& node,
                                        void* userData) {
  auto& change = *static_cast<ContinuedWalk*>(userData);
  const bool matchedBefore = FilterLetsThrough(change.oldFilter_, node);
  const bool matchesNow = FilterLetsThrough(change.newFilter_, node);
  // Only a node whose verdict flips gets a report: one that now matches carries its payload, and
  // one that stopped matching carries none.
  if (matchedBefore == matchesNow) return static_cast<int>(node.GetDepth());
  NodeReport report;
  if (matchesNow) report.payload = node.GetData();
  if (node.GetNodePath(report.path).IsError() ||
      change.reports_.AddTail(std::move(report)).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return -1;
  }
  return static_cast<int>(node.GetDepth());
}

// ---- SubtreeBuild ----

bool SubtreeBuild::Open(const StorageReflectSession& saver, const DataNode& node, int32_t maxDepth,
                        uint64_t& stepsLeft) {
  // A step is a node saved, each entry of its index and each child it lists.
  Frame frame;
  frame.target = GetMessageFromPool();
  frame.name = node.GetNodeName();
  // A negative depth is passed down unchanged, otherwise each level takes one off: maxDepth 2
  // gives children 1.
  frame.childDepth = maxDepth < 0 ? maxDepth : maxDepth - 1;
  if (!frame.target || saver.SaveNodeLevel(*frame.target, node, maxDepth, frame.kids).IsError()) {
    return false;
  }
  ++numNodesSaved_;
  uint64_t steps = 1;
  // The index entries and children are counted only when the level lists children: for example, a
  // node with a 2-entry index and 3 children costs 1 + 2 + 3 = 6 steps.
  if (const Queue<DataNodeRef>* index = node.GetIndex(); index != nullptr && frame.kids) {
    steps += index->GetNumItems();
  }
  if (frame.kids) {
    for (auto it = node.GetChildren()->GetIterator(); it.HasData(); ++it) {
      if (frame.children.AddTail(it.GetValue()).IsError()) return false;
      ++steps;
    }
  }
  // A single node may cost more than what is left, and then it leaves 0.
  stepsLeft = steps < stepsLeft ? stepsLeft - steps : 0;
  frames_.push_back(std::move(frame));
  return true;
}

bool SubtreeBuild::Continue(const StorageReflectSession& saver, uint64_t& stepsLeft) {
  if (!started_) {
    if (stepsLeft == 0) return false;
    started_ = true;
    if (!Open(saver, *root_, maxDepth_, stepsLeft)) {
      KIT_WARN_OUT_OF_MEMORY();
      // On failure the frames are dropped and true is returned, so the build ends with no result.
      frames_.clear();
      return true;
    }
  }
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.children.HasItems()) {
      if (stepsLeft == 0) return false;
      // The child is copied before the head is removed, since the reference from Head would not
      // outlive RemoveHead.
      const DataNodeRef child = top.children.Head();
      (void)top.children.RemoveHead();
      if (!Open(saver, *child, top.childDepth, stepsLeft)) {
        KIT_WARN_OUT_OF_MEMORY();
        frames_.clear();
        return true;
      }
      continue;
    }
    // The frame is moved out before pop_back, which would end the life of top.
    Frame done = std::move(top);
    frames_.pop_back();
    // A finished level first gets its children under PR_NAME_TREE_KIDS, then goes under its own
    // name into its parent's children; the last frame to finish is the root, and it becomes the
    // result.
    if ((done.kids && done.target->AddMessage(PR_NAME_TREE_KIDS, done.kids).IsError()) ||
        (!frames_.empty() && frames_.back().kids->AddMessage(done.name, done.target).IsError())) {
      KIT_WARN_OUT_OF_MEMORY();
      frames_.clear();
      return true;
    }
    if (frames_.empty()) result_ = done.target;
  }
  return true;
}

}  // namespace kit
