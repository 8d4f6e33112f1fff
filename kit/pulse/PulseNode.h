#ifndef KIT_PULSE_PULSENODE_H
#define KIT_PULSE_PULSENODE_H

#include <cstdint>

#include "kit/pulse/PulseArgs.h"
#include "kit/support/Clock.h"
#include "kit/support/Status.h"

namespace kit {

// Base of everything that wants a callback at a chosen time (sessions, factories, gateways, the
// server). A node answers GetPulseTime once; the answer is cached until Pulse has been called
// for it or the node declares it stale with InvalidatePulseTime. A driving loop then needs per
// cycle only the work of what changed:
//
//   uint64_t earliest = TIME_NEVER;
//   for (node : topLevelNodes) node->GetPulseTimeAux(now, earliest);   // registration phase
//   ... wait until `earliest` at the latest ...
//   for (node : topLevelNodes) {                                        // service phase
//     node->SetCycleStartTime(GetMonotonicMicros());
//     const uint64_t t = node->GetCycleStartTime();
//     if (t >= node->GetAggregatePulseTime()) node->PulseAux(t);
//   }
//
// A node may own child nodes (it does not own their memory): each child sits in one of three
// lists of its parent: scheduled (sorted by time, earliest first), unscheduled (TIME_NEVER) or
// to-recompute (its answer or a descendant's is stale). Only stale children are asked again and
// only due children are visited. Times are compared unsigned; TIME_NEVER means never.
//
// Single-threaded: a node is used only by the thread that runs its server's loop.
class PulseNode {
 public:
  PulseNode() = default;
  // Leaves the parent (if any), then releases the children (they are only unlinked).
  virtual ~PulseNode();

  PulseNode(const PulseNode&) = delete;
  PulseNode& operator=(const PulseNode&) = delete;

  // The time at which the node next wants Pulse. The base wants none (TIME_NEVER).
  virtual uint64_t GetPulseTime(const PulseArgs& args);
  // The timed callback. The base does nothing.
  virtual void Pulse(const PulseArgs& args);

  // Declares the cached answer stale, so that GetPulseTime is asked again in the next cycle.
  // With clearPreviousResult the next GetPulseTime sees TIME_NEVER as its previous answer.
  // Its ancestors are marked so that the next cycle descends to it (their own answers stand).
  // Calling it again before then changes nothing.
  void InvalidatePulseTime(bool clearPreviousResult = true);

  // The cycle-start stamp of the root of this node's tree.
  uint64_t GetCycleStartTime() const;

  // Makes child a child of this node (taking it from any previous parent); it is asked for its
  // time in the next cycle. "Bad Argument" for a null child, this node or one of its ancestors
  // (a tree may not loop).
  Status PutPulseChild(PulseNode* child);
  // Unlinks a child; "Bad Argument" (and no change) when it is not a child of this node.
  Status RemovePulseChild(PulseNode* child);
  // Unlinks every child.
  void ClearPulseChildren();

  // --- For the loop that drives top-level nodes (see above). ---

  // Registration phase: asks a stale node (and its stale descendants) for its time, refiles it
  // in its parent and lowers `earliest` to the node's aggregate pulse time.
  void GetPulseTimeAux(uint64_t now, uint64_t& earliest);
  // Service phase: pulses the node when its valid time has come, then its due children.
  void PulseAux(uint64_t now);
  // Stamped by the loop before the node's service phase.
  void SetCycleStartTime(uint64_t cycleStartTime) { cycleStartTime_ = cycleStartTime; }
  // The earlier of the node's own time and that of its earliest scheduled child, as of the
  // last registration phase.
  uint64_t GetAggregatePulseTime() const { return aggregatePulseTime_; }

 private:
  enum ChildList : int32_t { kNoList = -1, kScheduled = 0, kUnscheduled = 1, kToRecompute = 2 };
  static constexpr int kNumChildLists = 3;

  // Moves child into the target list (kNoList: out of every list). A scheduled child is always
  // re-inserted, so that a changed time re-sorts it.
  void ReorderChild(PulseNode* child, int32_t targetList);
  void AskStaleChildren(uint64_t now, uint64_t& earliest);
  // Puts a child that is stale again right after being asked at the back of the to-recompute
  // list, to be asked in the next cycle rather than again in this one.
  void DeferChild(PulseNode* child);

  void Unlink(PulseNode* child);
  void PushFront(PulseNode* child, int32_t list);
  void PushBack(PulseNode* child, int32_t list);
  void InsertBefore(PulseNode* child, PulseNode* successor);
  void InsertScheduled(PulseNode* child);
  bool IsSelfOrAncestor(const PulseNode* node) const;

  PulseNode* parent_ = nullptr;
  uint64_t aggregatePulseTime_ = TIME_NEVER;
  uint64_t ownScheduledTime_ = TIME_NEVER;  // kept after a pulse: the next call's previous answer
  uint64_t cycleStartTime_ = 0;
  bool ownTimeValid_ = false;
  // Set while the node waits, at the back of its parent's to-recompute list, for the next cycle:
  // it made itself stale again while it was being asked.
  bool askAgainNextCycle_ = false;
  int32_t currentList_ = kNoList;
  PulseNode* previousSibling_ = nullptr;
  PulseNode* nextSibling_ = nullptr;
  PulseNode* firstChild_[kNumChildLists] = {nullptr, nullptr, nullptr};
  PulseNode* lastChild_[kNumChildLists] = {nullptr, nullptr, nullptr};
};

}  // namespace kit

#endif
