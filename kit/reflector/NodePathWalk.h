#ifndef KIT_REFLECTOR_NODEPATHWALK_H
#define KIT_REFLECTOR_NODEPATHWALK_H

#include <cstdint>
#include <vector>

#include "kit/reflector/DataNode.h"
#include "kit/reflector/NodePathMatcher.h"
#include "kit/regex/PathPatternEntry.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Queue.h"

namespace kit {

class StorageReflectSession;

// One walk of the node tree by a NodePathMatcher, as DoTraversal says, that can stop after a
// number of steps and go on from there at a later turn of the loop: the walk keeps its path
// down the tree (each level's place among its node's children) instead of the call stack.
//
// A step is one comparison: a visit (one child looked at, whether or not a pattern matches it)
// takes one step per entry of the matcher, as each entry judges the child, and a callback adds
// the steps of its own work (AddSteps: a recount that compares a node with every subscription
// of a session adds one per subscription). So what one Continue does is bounded by the steps
// it was allowed, whatever the patterns, the callback or the tree: it stops before a visit once
// they are used up, and makes at least one visit (one callback's work beyond them at most).
//
// Between turns the tree may change: a child put ahead of the walk's place is visited, one
// removed before it is not, and the part of the walk below a node taken out of the tree ends.
// The matcher, the session and the user data must outlive the walk, and the matcher must not
// change while it lasts; a callback may change the tree.
//
// Threads: the server's event-loop thread.
class NodePathWalk {
 public:
  // A walk that Continue lets run to its end.
  static constexpr uint64_t kUnlimitedSteps = ~uint64_t{0};

  NodePathWalk(const NodePathMatcher& matcher, PathMatchCallback callback,
               StorageReflectSession& session, DataNode& start, bool useFilters, void* userData);

  NodePathWalk(const NodePathWalk&) = delete;
  NodePathWalk& operator=(const NodePathWalk&) = delete;

  // Walks on until maxSteps more steps have been taken, or to the end; true when the walk has
  // ended (all of it done, or a callback ended it).
  bool Continue(uint64_t maxSteps);
  bool IsDone() const { return frames_.empty(); }
  // For a callback: the steps its work took, counted against the turn under way.
  void AddSteps(uint64_t numSteps) { numSteps_ += numSteps; }
  // The steps one visit takes: one per entry of the matcher.
  uint64_t GetStepsPerVisit() const { return stepsPerVisit_; }
  // Children visited so far, steps taken (visits and callbacks' work), and callback calls made.
  uint64_t GetNumVisits() const { return numVisits_; }
  uint64_t GetNumSteps() const { return numSteps_; }
  uint32_t GetNumCalls() const { return numCalls_; }

 private:
  // A child found by name, and the entry whose clause named it.
  struct Lookup {
    DataNodeRef child;
    const PathPatternEntry* entry = nullptr;
  };
  // A node whose children are being visited, and what is left of it.
  struct Frame {
    DataNodeRef node;
    bool childrenDone = false;
    // Every entry's clause for the children is a name or a list of names: looked up, not
    // scanned.
    bool byLookup = false;
    DataNodeRefTable::ConstIterator scan;
    Queue<Lookup> lookups;
    uint32_t nextLookup = 0;
    // The node itself is reported once its children are done (the entry that matched it).
    const PathPatternEntry* reportAfter = nullptr;
  };
  // What one visit decided for a child.
  struct Decision {
    bool descend = false;
    const PathPatternEntry* report = nullptr;
    bool reportFirst = false;
  };

  void PushFrame(DataNode& node, const PathPatternEntry* reportAfter);
  // Whether frame has a child left to visit (passing those taken away since), and the next.
  bool HasNextChild(Frame& frame) const;
  void NextChild(Frame& frame, DataNodeRef& child, const PathPatternEntry*& chosen);
  Decision Decide(const DataNode& child, const PathPatternEntry* optChosen) const;
  bool Qualifies(const DataNode& child, const PathPatternEntry& entry) const;
  // Calls the callback for node; false when its result cut the walk back (see Unwind).
  bool Report(DataNode& node);
  // A callback's result below the node's depth abandons what is left below the ancestor it
  // names (-1: all of it).
  void Unwind(int result);
  // Drops the part of the walk below a node that left the tree since the last turn.
  void DropDetachedFrames();

  const NodePathMatcher& matcher_;
  PathMatchCallback callback_;
  StorageReflectSession& session_;
  DataNodeRef start_;
  uint32_t startDepth_;
  bool useFilters_;
  void* userData_;
  std::vector<Frame> frames_;
  uint64_t stepsPerVisit_ = 1;
  uint64_t numVisits_ = 0;
  uint64_t numSteps_ = 0;
  uint32_t numCalls_ = 0;
};

}  // namespace kit

#endif
