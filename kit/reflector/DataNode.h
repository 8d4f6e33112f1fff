#ifndef KIT_REFLECTOR_DATANODE_H
#define KIT_REFLECTOR_DATANODE_H

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "kit/message/Message.h"
#include "kit/reflector/IDataNodeListener.h"
#include "kit/regex/QueryFilterNode.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class DataNode;
using DataNodeRef = Ref<DataNode>;
using ConstDataNodeRef = ConstRef<DataNode>;
// Nodes by name (a children table) or by full path (the nodes an ordered insertion created).
using DataNodeRefTable = Hashtable<String, DataNodeRef>;

// The per-node table of subscription counts (session number to count). The storage session
// builds, shares and replaces these immutable tables; a node only holds its current one and
// drops it when it leaves its parent.
using SubscriberTableRef = ConstRefCountableRef;

// One node of the server's database tree: a name (without '/'), an optional payload Message, a
// parent link (not owning), children by name in the order they were added, and optionally a
// client-defined ordered index of some of those children. The tree owns its nodes through the
// children tables and indexes.
//
// Every changing operation takes the listener that makes the change (may be null: no reports)
// and reports to it as it goes; see IDataNodeListener. Nodes attach only below a parent of depth
// below kMaxNodeDepth, so no path is deeper than that.
//
// Nodes come from a process-wide pool (ObtainPooledDataNode) and return to it, reset, when
// their last reference goes. Used by one thread at a time (the server's event loop).
class DataNode : public RefCountable, public QueryFilterNode {
 public:
  // A node can be attached only to a parent whose depth is below this.
  static constexpr uint32_t kMaxNodeDepth = 100;

  // Bit indices of SetDataFlags.
  enum {
    SET_DATA_FLAG_NODE_CREATED = 0,  // the node was created by this change: report no old payload
    SET_DATA_FLAG_SUPERSEDE,         // the report supersedes earlier unsent ones of this node
    NUM_SET_DATA_FLAGS
  };
  using SetDataFlags = std::bitset<NUM_SET_DATA_FLAGS>;

  // No name, no payload, no children, not attached.
  DataNode() = default;
  ~DataNode() override;

  DataNode(const DataNode&) = delete;
  DataNode& operator=(const DataNode&) = delete;

  // ---- Lifecycle ----

  // Gives a pooled (reset) node its name and payload; the node is unattached with depth 0.
  void Initialize(const String& name, const MessageRef& payload);
  // Back to the freshly constructed state, except for the name: children, index, payload,
  // parent link and subscriber table are released. Children still held elsewhere lose their
  // parent link to this node.
  void ResetNode();

  // ---- Changes ----

  // Attaches the node to newParent (null detaches it: the subscriber table is dropped). Only
  // this node's depth changes. "Access Denied" (logged, nothing changed) when newParent's depth
  // is kMaxNodeDepth or more. On attaching, the listener's NodeAttachedToParent runs.
  Status SetParent(DataNode* newParent, IDataNodeListener* optListener);

  // Adds child under its name. A child of the same name that was there is detached completely
  // (out of the index, with a report to hookListener; no parent, depth 0). hookListener hears of
  // the attachment, reportListener of the node change (with the replaced child's payload).
  // "Bad Argument" for a null child or one that is this node or one of its ancestors; "Access
  // Denied" from the depth limit (nothing added).
  Status PutChild(const DataNodeRef& child, IDataNodeListener* hookListener,
                  IDataNodeListener* reportListener);

  // Removes the child of that name; with recurse its whole subtree first, deepest nodes first
  // and siblings in the order they were added, each node reported as removed after its index
  // entries on its parent. *optNodeCounter (when given) goes down by one per removed node
  // (never below 0). "Data not Found" when there is no such child.
  Status RemoveChild(const String& name, IDataNodeListener* optListener, bool recurse,
                     uint32_t* optNodeCounter);

  // Creates a child holding payload and puts it into the ordered index before the entry named
  // optInsertBefore (at the end when not given or not indexed). Its name is optName, or the
  // next free generated name "I<n>" (n counting up per node; a skipped or freed name is not
  // reused). listener hears of the attachment and of the index insertion, reportListener of the
  // new node. The new node is put into optAddNewChildren under its full path when given.
  Status InsertOrderedChild(const MessageRef& payload, const String* optInsertBefore,
                            const String* optName, IDataNodeListener* listener,
                            IDataNodeListener* reportListener, DataNodeRefTable* optAddNewChildren);

  // Puts the existing child childName into the ordered index at position (at the end when
  // position is past it). "Bad Object" without a children table, "Data not Found" without such
  // a child.
  Status InsertIndexEntryAt(uint32_t position, IDataNodeListener* listener,
                            const String& childName);

  // Takes the last index entry named childName (or the one at position) out of the ordered
  // index. "Data not Found" when there is none.
  Status RemoveIndexEntry(const String& childName, IDataNodeListener* optListener);
  Status RemoveIndexEntryAt(uint32_t position, IDataNodeListener* optListener);

  // Moves child within the ordered index to just before the entry named optMoveBefore (to the
  // end when not given or not indexed). Moving a child before itself changes nothing. "Bad
  // Argument" for a null child, "Data not Found" when there is no index or child is not in it.
  Status ReorderChild(const DataNodeRef& child, const String* optMoveBefore,
                      IDataNodeListener* optListener);

  // Replaces the payload and forgets the cached checksum.
  void SetData(const MessageRef& payload, IDataNodeListener* optListener, SetDataFlags flags);

  // ---- Queries ----

  // The full path ("/a/b/c"; "/" for the root) from depth 0; from a deeper startDepth the names
  // from that depth down without a leading '/' ("b/c" from 2), empty past this node's depth.
  Status GetNodePath(String& out, uint32_t startDepth = 0) const;
  // The name of this node or of its ancestor at depth (the root's empty name at 0); null when
  // depth is greater than this node's.
  const String* GetPathClause(uint32_t depth) const;

  bool HasChild(const String& name) const;
  // Null when absent.
  DataNodeRef GetChild(const String& name) const;
  // Follows the '/'-separated names from this node, one level per name (no patterns; every
  // piece counts, so a leading '/' or an empty path names a child with the empty name). Null
  // as soon as a name is missing.
  DataNodeRef GetDescendant(const char* relativePath) const;

  // The first node that path reaches from this node, in children-table order. A clause with
  // wildcard tokens is matched as a simple pattern against child names; any other clause names
  // a child exactly. A '/' at the start of what is left of the path moves to the root. An empty
  // path gives this node. maxDepth limits the levels descended (negative: no limit).
  DataNode* FindFirstMatchingNode(const char* path, int32_t maxDepth);

  // The node's own checksum (name and payload; cached until the payload changes) plus, while
  // maxRecursion is not 0, the names of its index entries and its children's checksums with
  // maxRecursion - 1. All sums wrap.
  uint32_t CalculateChecksum(uint32_t maxRecursion = 0) const;

  // A diagnostic dump of the node, its payload and (to maxRecursion levels) its index and
  // children; to standard output when optFile is null.
  void PrintToStream(FILE* optFile = nullptr, uint32_t maxRecursion = ~0u, int indent = 0) const;

  // ---- Accessors ----

  DataNode* GetParent() const { return parent_; }
  const MessageRef& GetData() const { return payload_; }
  const String& GetNodeName() const override { return name_; }
  uint32_t GetDepth() const { return depth_; }

  uint32_t GetNumChildren() const override { return children_ ? children_->GetNumItems() : 0; }
  // The children by name in the order they were added; null before the first child.
  const DataNodeRefTable* GetChildren() const { return children_.get(); }

  // The ordered index; null before the first ordered insertion.
  const Queue<DataNodeRef>* GetIndex() const { return index_.get(); }

  const SubscriberTableRef& GetSubscriberTable() const { return subscriberTable_; }
  void SetSubscriberTable(const SubscriberTableRef& table) { subscriberTable_ = table; }

 private:
  // Whether node is this node or one of its ancestors.
  bool IsThisOrAncestor(const DataNode* node) const;
  DataNode* GetRoot();
  Status EnsureIndex();
  // Position of the last index entry named childName, or -1.
  int32_t LastIndexPositionOf(const String& childName) const;
  // Takes every index entry holding child out (from the back), reporting each removal.
  void RemoveIndexEntriesOf(const DataNode* child, IDataNodeListener* optListener);
  void DetachReplacedChild(const DataNodeRef& replaced, IDataNodeListener* optListener);
  // Releases the children table and the index; children that still name this node as their
  // parent are detached first, so that no live node points at a node that is gone.
  void ReleaseChildren();
  DataNode* FindFirstMatchingChild(const String& clause, const char* rest, int32_t maxDepth);

  DataNode* parent_ = nullptr;
  MessageRef payload_;
  mutable uint32_t cachedChecksum_ = 0;  // 0: not computed yet
  std::unique_ptr<DataNodeRefTable> children_;
  std::unique_ptr<Queue<DataNodeRef>> index_;
  uint32_t insertCounter_ = 0;  // number of the next generated child name
  String name_;
  uint32_t depth_ = 0;
  SubscriberTableRef subscriberTable_;
};

// A node from the process-wide pool with that name and payload; empty, carrying "Out of
// Memory" (after the out-of-memory line), when none can be had.
DataNodeRef ObtainPooledDataNode(const String& name, const MessageRef& payload);

}  // namespace kit

#endif
