/*
 * Implements the database tree node: pooled allocation and reset, attachment with a cycle check
 * and a depth limit, changes to the children table and the ordered index that report each step to
 * a listener, and lookups, checksums and dumps. Nodes come from one static pool whose reset hook
 * runs ResetNode, and ObtainPooledDataNode then names each node through Initialize. A child
 * leaving the tree is first taken out of its parent's index, then reported, then unlinked, so no
 * report sees an index entry for a node already gone. Queries walk parent_ links upward (paths,
 * clauses, root) or the children tables downward (descendants, pattern matches, checksums, dumps).
 */
#include "kit/reflector/DataNode.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "kit/regex/StringMatcher.h"
#include "kit/support/Hash.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/support/ObjectPool.h"

namespace kit {

namespace {

// The pool's reset hook, so a node handed out again carries no children, payload, parent or
// subscriber table from its last use.
void ResetPooledNode(DataNode& node) { node.ResetNode(); }

ObjectPool<DataNode>& NodePool() {
  // A function-local static, built on first use.
  static ObjectPool<DataNode> pool(&ResetPooledNode);
  return pool;
}

// The payload is dumped in full ("recursive"), whatever depth the node dump itself goes to.
constexpr uint32_t kPayloadDumpRecursion = UINT32_MAX;

uint32_t HashOfName(const String& name) { return HashBytes32(name.Cstr(), name.Length()); }

// The text of path up to the next '/' (or its end).
String ClauseAt(const char* path, const char* slash) {
  // The clause length is the distance to the slash: for "ab/c" with slash at offset 2 the clause
  // is "ab"; without a slash it is the whole rest.
  return slash != nullptr ? String(path, static_cast<uint32_t>(slash - path)) : String(path);
}

void WriteIndent(FILE* file, int indent) {
  for (int i = 0; i < indent; ++i) std::fputc(' ', file);
}

}  // namespace

DataNodeRef ObtainPooledDataNode(const String& name, const MessageRef& payload) {
  DataNodeRef node = NodePool().ObtainRef();
  // An empty reference is returned as it is, so a caller can read its status (InsertOrderedChild
  // does).
  if (node) node->Initialize(name, payload);
  return node;
}

// Releasing children here means no surviving child keeps a parent_ pointer to this freed node.
DataNode::~DataNode() { ReleaseChildren(); }

// Children, index and subscriber table are not touched; a pooled node has had them cleared by
// ResetNode.
void DataNode::Initialize(const String& name, const MessageRef& payload) {
  name_ = name;
  payload_ = payload;
  parent_ = nullptr;
  depth_ = 0;
  cachedChecksum_ = 0;
}

void DataNode::ResetNode() {
  // Children go first so that none of them still points at this node while its other fields are
  // cleared.
  ReleaseChildren();
  subscriberTable_.Reset();
  parent_ = nullptr;
  depth_ = 0;
  payload_.Reset();
  cachedChecksum_ = 0;
  // A node from the pool is a new node: its generated child names start again at I0.
  insertCounter_ = 0;
}

void DataNode::ReleaseChildren() {
  // Taken out first: releasing a child may recycle a whole subtree, which must not find these
  // containers half torn down.
  std::unique_ptr<DataNodeRefTable> children = std::move(children_);
  std::unique_ptr<Queue<DataNodeRef>> index = std::move(index_);
  // The taken containers are destroyed only when this function returns, after every child still
  // linked here has been unlinked.
  if (children) {
    for (auto it = children->GetIterator(); it.HasData(); ++it) {
      DataNode* child = it.GetValue().get();
      // A child already put under another parent keeps that parent.
      if (child->parent_ == this) (void)child->SetParent(nullptr, nullptr);
    }
  }
}

// ---- Changes ----

bool DataNode::IsThisOrAncestor(const DataNode* node) const {
  // Ends because SetParent refuses any attachment that would make a cycle.
  for (const DataNode* walker = this; walker != nullptr; walker = walker->parent_) {
    if (walker == node) return true;
  }
  return false;
}

DataNode* DataNode::GetRoot() {
  DataNode* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return root;
}

Status DataNode::SetParent(DataNode* newParent, IDataNodeListener* optListener) {
  if (newParent != nullptr) {
    // A node below itself would make every walk up the tree endless.
    if (newParent->IsThisOrAncestor(this)) return BadArgument;
    if (parent_ != nullptr) {
      KIT_LOG(LogLevel::Warning, "Warning, overwriting previous parent of node [%s]\n",
              name_.Cstr());
    }
    // A parent at depth 100 is refused, so no node gets deeper than kMaxNodeDepth.
    if (newParent->depth_ >= kMaxNodeDepth) {
      String parentPath;
      (void)newParent->GetNodePath(parentPath);
      KIT_LOG(LogLevel::Error,
              "DataNode::SetParent():  Can't set node [%s] as parent of [%s], maximum node "
              "depth (%i) exceeded!\n",
              parentPath.Cstr(), name_.Cstr(), static_cast<int>(kMaxNodeDepth));
      return AccessDenied;
    }
  }
  parent_ = newParent;
  // A detached node's subscription counts no longer apply.
  if (parent_ == nullptr) subscriberTable_.Reset();
  depth_ = parent_ != nullptr ? parent_->depth_ + 1 : 0;
  // The listener runs after parent_ and depth_ are set, so it sees the node where it now is.
  if (parent_ != nullptr && optListener != nullptr) optListener->NodeAttachedToParent(*this);
  return StatusOK;
}

Status DataNode::PutChild(const DataNodeRef& child, IDataNodeListener* hookListener,
                          IDataNodeListener* reportListener) {
  if (!child) return BadArgument;
  if (!children_) {
    children_ = KIT_NEW_UNIQUE(DataNodeRefTable)();
    if (!children_) return OutOfMemory;
  }
  // Attached before storing, so the depth limit and cycle check leave the table unchanged when
  // they fail.
  const Status attached = child->SetParent(this, hookListener);
  if (attached.IsError()) return attached;

  // Held before Put overwrites the slot, which keeps the replaced node alive for the detach and
  // the report.
  DataNodeRef replaced;
  if (const DataNodeRef* existing = children_->Get(child->name_)) replaced = *existing;
  const Status stored = children_->Put(child->name_, child);
  if (stored.IsError()) {
    // Undoes the attachment, unless the child was already stored under its name and so stays where
    // it was.
    if (replaced.get() != child.get()) (void)child->SetParent(nullptr, nullptr);
    return stored;
  }

  // The replaced payload makes the report read as a change of an existing node; a new name reports
  // no old payload.
  const MessageRef oldData = replaced ? replaced->payload_ : MessageRef();
  // Putting the same node again leaves it attached and indexed.
  if (replaced && replaced.get() != child.get()) DetachReplacedChild(replaced, hookListener);
  if (reportListener != nullptr) {
    reportListener->NotifySubscribersThatNodeChanged(*child, oldData, NodeChangeFlags());
  }
  return StatusOK;
}

// The replaced node is gone from the tree, so nothing may still lead to it: not an index entry
// (which would also shift every later position subscribers know of) and not its parent link.
void DataNode::DetachReplacedChild(const DataNodeRef& replaced, IDataNodeListener* optListener) {
  RemoveIndexEntriesOf(replaced.get(), optListener);
  if (replaced->parent_ == this) (void)replaced->SetParent(nullptr, nullptr);
}

Status DataNode::RemoveChild(const String& name, IDataNodeListener* optListener, bool recurse,
                             uint32_t* optNodeCounter) {
  if (!children_) return DataNotFound;
  const DataNodeRef* found = children_->Get(name);
  if (found == nullptr) return DataNotFound;
  // Our own reference keeps the child alive through the reports, and its name stands in for
  // `name`, which may be the table's key that goes away below.
  const DataNodeRef child = *found;

  if (recurse) {
    // Always removes the current first child; stopping on an error keeps the loop from spinning on
    // a child it cannot remove.
    while (child->children_ && child->children_->HasItems()) {
      const String firstName = *child->children_->GetFirstKey();
      if (child->RemoveChild(firstName, optListener, true, optNodeCounter).IsError()) break;
    }
  }

  // The index entries go before the removal report, and the parent link after it, so listeners can
  // still read the child's path.
  RemoveIndexEntriesOf(child.get(), optListener);
  if (optListener != nullptr) {
    NodeChangeFlags flags;
    flags.set(NODE_CHANGE_FLAG_REMOVED);
    optListener->NotifySubscribersThatNodeChanged(*child, child->payload_, flags);
  }
  (void)child->SetParent(nullptr, optListener);
  // Never below 0: a wrapped count would look like a reached node limit from then on.
  if (optNodeCounter != nullptr && *optNodeCounter > 0) --*optNodeCounter;
  (void)children_->Remove(child->name_);
  return StatusOK;
}

Status DataNode::EnsureIndex() {
  // The index exists only once some child has been ordered.
  if (index_) return StatusOK;
  index_ = KIT_NEW_UNIQUE(Queue<DataNodeRef>)();
  return index_ ? StatusOK : OutOfMemory;
}

int32_t DataNode::LastIndexPositionOf(const String& childName) const {
  if (!index_) return -1;
  // From the back, so with repeated entries of one name the last is found.
  for (uint32_t i = index_->GetNumItems(); i > 0; --i) {
    if ((*index_)[i - 1]->name_ == childName) return static_cast<int32_t>(i - 1);
  }
  return -1;
}

void DataNode::RemoveIndexEntriesOf(const DataNode* child, IDataNodeListener* optListener) {
  if (!index_) return;
  // From the back, so that each reported position is still right when the report is read.
  for (uint32_t i = index_->GetNumItems(); i > 0; --i) {
    const DataNodeRef* entry = index_->GetItemAt(i - 1);
    if (entry != nullptr && entry->get() == child) (void)RemoveIndexEntryAt(i - 1, optListener);
  }
}

Status DataNode::InsertOrderedChild(const MessageRef& payload, const String* optInsertBefore,
                                    const String* optName, IDataNodeListener* listener,
                                    IDataNodeListener* reportListener,
                                    DataNodeRefTable* optAddNewChildren) {
  Status status = EnsureIndex();
  if (status.IsError()) return status;

  String name;
  if (optName != nullptr) {
    name = *optName;
  } else {
    // Taken names are skipped and the counter keeps rising: with the counter at 3 and a child I3
    // present, the new child is I4 and the counter ends at 5.
    do {
      name = String::Format("I%u", insertCounter_++);
    } while (HasChild(name));
  }

  const DataNodeRef node = ObtainPooledDataNode(name, payload);
  if (!node) return node.GetStatus();
  // With optName a child of that name is replaced and leaves the index here.
  status = PutChild(node, listener, reportListener);
  if (status.IsError()) return status;

  // Found only now: putting the node may have taken a replaced namesake out of the index.
  uint32_t position = index_->GetNumItems();
  if (optInsertBefore != nullptr) {
    const int32_t before = LastIndexPositionOf(*optInsertBefore);
    // An optInsertBefore that is not indexed leaves the position at the end.
    if (before >= 0) position = static_cast<uint32_t>(before);
  }
  if (index_->InsertItemAt(position, node).IsError()) {
    (void)RemoveChild(name, listener, false, nullptr);
    return OutOfMemory;
  }

  if (optAddNewChildren != nullptr) {
    String path;
    // Keyed by full path; a failing path or Put just leaves the node out of that table.
    if (node->GetNodePath(path).IsOK()) (void)optAddNewChildren->Put(path, node);
  }
  if (listener != nullptr) {
    // The index report follows the attachment and node reports made by PutChild.
    listener->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_INSERT, position, name);
  }
  return StatusOK;
}

Status DataNode::InsertIndexEntryAt(uint32_t position, IDataNodeListener* listener,
                                    const String& childName) {
  if (!children_) return BadObject;
  const DataNodeRef* found = children_->Get(childName);
  if (found == nullptr) return DataNotFound;
  const DataNodeRef child = *found;
  const Status status = EnsureIndex();
  if (status.IsError()) return status;

  // Reported where the entry really went, so that subscribers' copies of the index stay equal.
  if (position > index_->GetNumItems()) position = index_->GetNumItems();
  // The index may hold a child more than once; nothing checks for an existing entry.
  if (index_->InsertItemAt(position, child).IsError()) return OutOfMemory;
  if (listener != nullptr) {
    listener->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_INSERT, position, child->name_);
  }
  return StatusOK;
}

Status DataNode::RemoveIndexEntry(const String& childName, IDataNodeListener* optListener) {
  const int32_t position = LastIndexPositionOf(childName);
  if (position < 0) return DataNotFound;
  return RemoveIndexEntryAt(static_cast<uint32_t>(position), optListener);
}

Status DataNode::RemoveIndexEntryAt(uint32_t position, IDataNodeListener* optListener) {
  if (!index_ || position >= index_->GetNumItems()) return DataNotFound;
  DataNodeRef removed;
  (void)index_->RemoveItemAt(position, &removed);
  if (optListener != nullptr) {
    optListener->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_REMOVE, position,
                                                       removed->name_);
  }
  return StatusOK;
}

Status DataNode::ReorderChild(const DataNodeRef& child, const String* optMoveBefore,
                              IDataNodeListener* optListener) {
  if (!child) return BadArgument;
  if (!index_) return DataNotFound;
  // Returns before any lookup or report, so no remove and insert pair is sent.
  if (optMoveBefore != nullptr && *optMoveBefore == child->name_) return StatusOK;

  const int32_t oldPosition = LastIndexPositionOf(child->name_);
  if (oldPosition < 0) return DataNotFound;
  // The entry itself goes back in, so the index keeps holding exactly the nodes it held.
  const DataNodeRef entry = (*index_)[static_cast<uint32_t>(oldPosition)];
  (void)RemoveIndexEntryAt(static_cast<uint32_t>(oldPosition), optListener);

  uint32_t position = index_->GetNumItems();
  // The target is found after the removal: for index [A,B,C], moving A before C removes position
  // 0, finds C at 1 and inserts there, giving [B,A,C].
  if (optMoveBefore != nullptr && HasChild(*optMoveBefore)) {
    const int32_t before = LastIndexPositionOf(*optMoveBefore);
    if (before >= 0) position = static_cast<uint32_t>(before);
  }
  if (index_->InsertItemAt(position, entry).IsError()) return OutOfMemory;
  if (optListener != nullptr) {
    optListener->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_INSERT, position,
                                                       entry->name_);
  }
  return StatusOK;
}

void DataNode::SetData(const MessageRef& payload, IDataNodeListener* optListener,
                       SetDataFlags flags) {
  // A newly created node reports no old payload.
  const MessageRef oldData = flags.test(SET_DATA_FLAG_NODE_CREATED) ? MessageRef() : payload_;
  payload_ = payload;
  // Makes the next CalculateChecksum rehash the name and the new payload.
  cachedChecksum_ = 0;
  if (optListener != nullptr) {
    NodeChangeFlags changeFlags;
    changeFlags.set(NODE_CHANGE_FLAG_SUPERSEDE, flags.test(SET_DATA_FLAG_SUPERSEDE));
    optListener->NotifySubscribersThatNodeChanged(*this, oldData, changeFlags);
  }
}

// ---- Queries ----

namespace {

// Appends the names of node and of its ancestors down from startDepth (the root excluded),
// top-down, each after a '/' except the first when startDepth is above 0.
void AppendPathFrom(const DataNode& node, uint32_t startDepth, String& out, bool& isFirst) {
  // Stops at the root, whose name is never part of a path, and above startDepth.
  if (node.GetParent() == nullptr || node.GetDepth() < startDepth) return;
  AppendPathFrom(*node.GetParent(), startDepth, out, isFirst);
  // For /a/b/c from startDepth 2: a is skipped, b is first and gets no '/', c gets one, giving
  // "b/c".
  if (!isFirst || startDepth == 0) out += '/';
  out += node.GetNodeName();
  isFirst = false;
}

}  // namespace

Status DataNode::GetNodePath(String& out, uint32_t startDepth) const {
  out.Clear();
  if (parent_ == nullptr) {
    // From a deeper startDepth the root has no names to give, so out stays empty.
    if (startDepth == 0) out = "/";
    return StatusOK;
  }
  bool isFirst = true;
  AppendPathFrom(*this, startDepth, out, isFirst);
  return StatusOK;
}

const String* DataNode::GetPathClause(uint32_t depth) const {
  // No ancestor can be deeper than the node itself, so this saves the walk.
  if (depth > depth_) return nullptr;
  for (const DataNode* node = this; node != nullptr; node = node->parent_) {
    if (node->depth_ == depth) return &node->name_;
  }
  return nullptr;
}

bool DataNode::HasChild(const String& name) const {
  return children_ && children_->ContainsKey(name);
}

DataNodeRef DataNode::GetChild(const String& name) const {
  if (!children_) return DataNodeRef();
  const DataNodeRef* child = children_->Get(name);
  return child != nullptr ? *child : DataNodeRef();
}

DataNodeRef DataNode::GetDescendant(const char* relativePath) const {
  if (relativePath == nullptr) return DataNodeRef();
  DataNodeRef node;
  const DataNode* current = this;
  const char* rest = relativePath;
  while (true) {
    const char* slash = std::strchr(rest, '/');
    node = current->GetChild(ClauseAt(rest, slash));
    // Missing names end the walk at once; the last clause's node is the result.
    if (!node || slash == nullptr) return node;
    current = node.get();
    rest = slash + 1;
  }
}

DataNode* DataNode::FindFirstMatchingNode(const char* path, int32_t maxDepth) {
  if (path == nullptr) return this;
  DataNode* node = this;
  while (true) {
    if (*path == '\0') return node;
    // Each leading '/' restarts from the root, so "//a" works as "/a".
    if (*path == '/') {
      node = node->GetRoot();
      ++path;
      continue;
    }
    const char* slash = std::strchr(path, '/');
    const String clause = ClauseAt(path, slash);
    const char* rest = slash != nullptr ? slash + 1 : path + std::strlen(path);
    // A node without children, or no levels left to descend, cannot match the remaining clause.
    if (!node->children_ || maxDepth == 0) return nullptr;
    const int32_t childMaxDepth = maxDepth > 0 ? maxDepth - 1 : maxDepth;  // negative: no limit

    if (HasSimplePatternTokens(clause.Cstr())) {
      // Depth-first: the first matching child whose subtree matches the rest is the answer; later
      // siblings are not tried.
      return node->FindFirstMatchingChild(clause, rest, childMaxDepth);
    }
    const DataNodeRef* child = node->children_->Get(clause);
    if (child == nullptr) return nullptr;
    node = child->get();
    path = rest;
    maxDepth = childMaxDepth;
  }
}

DataNode* DataNode::FindFirstMatchingChild(const String& clause, const char* rest,
                                           int32_t maxDepth) {
  // Pooled, so one comes back empty when none can be had and the search then finds nothing.
  const StringMatcherRef matcher = ObtainPooledStringMatcher();
  if (!matcher) return nullptr;
  // A pattern the expression engine refuses leaves a matcher that matches nothing (everything
  // when negated), the same as a matcher built from it directly; that is the answer wanted.
  (void)matcher->SetPattern(clause, true);
  // Children-table order, which is the order the children were added.
  for (auto it = children_->GetIterator(); it.HasData(); ++it) {
    if (!matcher->Match(it.GetKey().Cstr())) continue;
    if (DataNode* found = it.GetValue()->FindFirstMatchingNode(rest, maxDepth)) return found;
  }
  return nullptr;
}

uint32_t DataNode::CalculateChecksum(uint32_t maxRecursion) const {
  // 0 means not computed, so a node whose sum is 0 is rehashed on every call.
  if (cachedChecksum_ == 0) {
    cachedChecksum_ = HashOfName(name_) + (payload_ ? payload_->CalculateChecksum(false) : 0u);
  }
  uint32_t sum = cachedChecksum_;
  if (maxRecursion != 0) {
    if (index_) {
      // Each index entry adds its name's hash, so a name indexed twice counts twice.
      for (const DataNodeRef& entry : *index_) sum += HashOfName(entry->name_);
    }
    if (children_) {
      for (auto it = children_->GetIterator(); it.HasData(); ++it) {
        // One level less per call; with the default 0 only this node's own sum is returned.
        sum += it.GetValue()->CalculateChecksum(maxRecursion - 1);
      }
    }
  }
  return sum;
}

void DataNode::PrintToStream(FILE* optFile, uint32_t maxRecursion, int indent) const {
  FILE* file = optFile != nullptr ? optFile : stdout;
  String path;
  (void)GetNodePath(path);

  WriteIndent(file, indent);
  std::fprintf(file, "DataNode [%s] numChildren=%u orderedIndex=%i checksum=%u msgChecksum=%u\n",
               path.Cstr(), GetNumChildren(), index_ ? static_cast<int>(index_->GetNumItems()) : -1,
               CalculateChecksum(maxRecursion), payload_ ? payload_->CalculateChecksum(false) : 0u);
  if (payload_) {
    // A negative indent still indents the payload by one.
    payload_->PrintToStream(file, kPayloadDumpRecursion,
                            static_cast<uint32_t>(indent < 0 ? 1 : indent + 1));
  }

  // Index and children are printed only while recursion levels remain.
  if (maxRecursion == 0) return;
  if (index_) {
    for (uint32_t i = 0; i < index_->GetNumItems(); ++i) {
      WriteIndent(file, indent);
      std::fprintf(file, "   Index slot %u = %s\n", i, (*index_)[i]->name_.Cstr());
    }
  }
  if (children_) {
    WriteIndent(file, indent);
    std::fprintf(file, "Children for node [%s] follow:\n", path.Cstr());
    for (auto it = children_->GetIterator(); it.HasData(); ++it) {
      it.GetValue()->PrintToStream(file, maxRecursion - 1, indent + 2);
    }
  }
}

}  // namespace kit
