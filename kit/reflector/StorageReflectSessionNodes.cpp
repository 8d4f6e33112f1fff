// The node operations of StorageReflectSession: writing, removing, ordering, reading and
// finding nodes, the protocol's node commands built on them, and subtree save, copy and restore.

#include <algorithm>
#include <cstdint>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// Patterns "relative to the whole tree" without a leading '/' start below every session node.
constexpr const char* kWholeTreePrefix = "*/*";

// The SetDataNodeFlags bits that a '!Pc4' int32 "!SnQ4" may carry.
constexpr uint32_t kSetDataNodeFlagsMask = (1u << NUM_SETDATANODE_FLAGS) - 1u;

// The flags of the children of a copied subtree: created as plain children (the index is rebuilt
// afterwards) and never overwriting what is there.
SetDataNodeFlags ChildCopyFlags(SetDataNodeFlags flags) {
  // Applied to every level below the copied root: NO_CREATE and ADD_TO_INDEX come off,
  // NO_OVERWRITE goes on, and every other bit, such as QUIET, passes through unchanged.
  return flags.WithoutBit(SETDATANODE_FLAG_NO_CREATE)
      .WithoutBit(SETDATANODE_FLAG_ADD_TO_INDEX)
      .WithBit(SETDATANODE_FLAG_NO_OVERWRITE);
}

// A copy of payload that holds no fields: intermediate and structural nodes hold one.
MessageRef NewEmptyPayload() { return GetMessageFromPool(); }

// A negative depth means unlimited and stays negative at every level; otherwise each level uses
// one up, so 2 becomes 1 and then 0, where saving and restoring stop descending.
int32_t ChildDepth(int32_t maxDepth) { return maxDepth < 0 ? maxDepth : maxDepth - 1; }

// What a payload counts in a session's storage tally.
uint64_t PayloadBytes(const MessageRef& payload) {
  // A node without a payload counts as zero bytes.
  return payload ? payload->FlattenedSize64() : 0;
}

// The payload bytes of node and everything below it (depth-bounded by the tree).
uint64_t SubtreePayloadBytes(const DataNode& node) {
  // Recurses once per tree level, adding each node's flattened payload size; called before a
  // removal, while the subtree is still attached.
  uint64_t numBytes = PayloadBytes(node.GetData());
  if (const DataNodeRefTable* children = node.GetChildren()) {
    for (auto it = children->GetIterator(); it.HasData(); ++it) {
      numBytes += SubtreePayloadBytes(*it.GetValue());
    }
  }
  return numBytes;
}

}  // namespace

// ---- Writing nodes ----

Status StorageReflectSession::SetDataNode(const String& nodePath, const MessageRef& payload,
                                          SetDataNodeFlags flags, const String* optInsertBefore) {
  // Nodes are written only below this session's own node, so a session without one can store
  // nothing.
  if (!sessionNode_) return BadObject;
  // An empty or absolute path is accepted with no effect, because the walk below always starts at
  // the session node.
  if (nodePath.IsEmpty() || nodePath.CharAt(0) == '/') return StatusOK;

  const bool quiet = flags.IsBitSet(SETDATANODE_FLAG_QUIET);
  const bool addToIndex = flags.IsBitSet(SETDATANODE_FLAG_ADD_TO_INDEX);
  IDataNodeListener* reporter = quiet ? nullptr : this;

  // The path is walked one clause at a time, and missing levels are created on the way. For
  // "a/b/c" the first pass takes "a" (slash at 1, so begin becomes 2), the second takes "b", and
  // the third finds no slash, so "c" is the target.
  DataNodeRef current = sessionNode_;
  uint32_t begin = 0;
  while (true) {
    const int32_t slash = nodePath.IndexOf('/', begin);
    const bool isTarget = slash < 0;
    const uint32_t end = isTarget ? nodePath.Length() : static_cast<uint32_t>(slash);
    const String clause = nodePath.Substring(begin, end);

    DataNodeRef next = current->GetChild(clause);
    const bool existed = static_cast<bool>(next);
    // The path so far, for the reserved room's question; only made while it may answer.
    String pathSoFar;
    if ((!existed || isTarget) && storage_.HasReservedRoom()) {
      pathSoFar = nodePath.Substring(0, end);
    }
    const String* optPath = pathSoFar.IsEmpty() ? nullptr : &pathSoFar;
    StorageLedger::Room room = StorageLedger::Room::kShared;
    if (!existed) {
      // Each new level, intermediate or target, needs room for one more node, and NO_CREATE
      // refuses any missing level, not only the target.
      if (!storage_.HasNodeRoom() || flags.IsBitSet(SETDATANODE_FLAG_NO_CREATE)) {
        return AccessDenied;
      }
      // An indexed target is inserted as an ordered child and counted here in full, and the call
      // ends without reaching the payload write below. An empty last clause passes no name to
      // InsertOrderedChild.
      if (isTarget && addToIndex) {
        const uint64_t numBytes = PayloadBytes(payload);
        if (!storage_.MayStore(1, numBytes)) return AccessDenied;
        const Status status = current->InsertOrderedChild(payload, optInsertBefore,
                                                          clause.IsEmpty() ? nullptr : &clause,
                                                          this, reporter, nullptr);
        if (status.IsError()) return status;
        indexingPresent_ = true;
        storage_.NoteStored(1, numBytes);
        return StatusOK;
      }
      // Intermediate levels get a new empty payload, and failing to obtain one is Out of Memory;
      // the target takes the caller's payload, which may be empty.
      const MessageRef nodePayload = isTarget ? payload : NewEmptyPayload();
      if (!isTarget && !nodePayload) return OutOfMemory;
      const uint64_t numBytes = PayloadBytes(nodePayload);
      if (!storage_.MayStore(1, numBytes, optPath, room)) return AccessDenied;
      next = ObtainPooledDataNode(clause, nodePayload);
      if (!next) return next.GetStatus();
      // The target's creation is reported by the payload write below.
      const Status status = current->PutChild(next, this, isTarget ? nullptr : reporter);
      if (status.IsError()) return status;
      storage_.NoteStored(1, numBytes, room);
    }

    if (isTarget) {
      // Reached only when the indexed child already existed, because a new one returned above.
      if (addToIndex) return StatusOK;  // an ordered child of that name exists: nothing to do
      // NO_OVERWRITE refuses only an existing target; a node created just now still gets its
      // payload written.
      if (existed && flags.IsBitSet(SETDATANODE_FLAG_NO_OVERWRITE)) return AccessDenied;
      // A new node was counted with this payload already.
      const uint64_t oldBytes = existed ? PayloadBytes(next->GetData()) : 0;
      const uint64_t newBytes = existed ? PayloadBytes(payload) : 0;
      // Only growth is checked against the limits, so shrinking always passes. Replacing 100 bytes
      // with 150 asks MayStore for 50 and then notes 50 stored; replacing 150 with 100 releases
      // 50.
      if (newBytes > oldBytes && !storage_.MayStore(0, newBytes - oldBytes, optPath, room)) {
        return AccessDenied;
      }
      DataNode::SetDataFlags dataFlags;
      // Marks the write as a creation when the node is new, and passes SUPERSEDE through from the
      // caller's flags.
      dataFlags.set(DataNode::SET_DATA_FLAG_NODE_CREATED, !existed);
      dataFlags.set(DataNode::SET_DATA_FLAG_SUPERSEDE, flags.IsBitSet(SETDATANODE_FLAG_SUPERSEDE));
      next->SetData(payload, reporter, dataFlags);
      if (newBytes > oldBytes) storage_.NoteStored(0, newBytes - oldBytes, room);
      if (oldBytes > newBytes) storage_.NoteReleased(0, oldBytes - newBytes);
      return StatusOK;
    }
    current = next;
    begin = end + 1;
  }
}

// Tries three request forms in order: a raw-data or bit-chord field unflattened as the whole flag
// set, then an int32 word masked to the defined bits, and otherwise QUIET alone, set by the mere
// presence of PR_NAME_SET_QUIETLY. Bytes that fail to unflatten fall through to the later forms.
SetDataNodeFlags StorageReflectSession::GetSetDataNodeFlagsFromRequest(const Message& request) {
  if (const auto* field = request.GetMessageField(PR_NAME_SETDATANODE_FLAGS, TYPE_ANY)) {
    if (field->TypeCode() == TYPE_RAW_DATA || field->TypeCode() == TYPE_BIT_CHORD) {
      uint32_t numBytes = 0;
      const uint8_t* bytes = Message::GetFieldItemBytes(*field, 0, numBytes);
      SetDataNodeFlags flags;
      if (bytes != nullptr && flags.UnflattenFromBytes(bytes, numBytes).IsOK()) return flags;
    }
  }
  int32_t word = 0;
  if (request.FindInt32(PR_NAME_SETDATANODE_FLAGS, 0, word).IsOK()) {
    // The mask drops undefined bits. For example, with NUM_SETDATANODE_FLAGS at 4 the mask is 0xF,
    // and a word of 0x35 keeps 0x5.
    return SetDataNodeFlags::FromWord(static_cast<uint32_t>(word) & kSetDataNodeFlagsMask);
  }
  SetDataNodeFlags flags;
  if (request.HasName(PR_NAME_SET_QUIETLY)) flags.SetBit(SETDATANODE_FLAG_QUIET);
  return flags;
}

// Each Message-typed field name is a path relative to the session node, and each of its items is
// written there in order with the same flags. Later items overwrite earlier ones unless
// NO_OVERWRITE refuses them.
void StorageReflectSession::HandleSetDataCommand(const Message& request) {
  const SetDataNodeFlags flags = GetSetDataNodeFlagsFromRequest(request);
  for (MessageFieldNameIterator it(request, TYPE_MESSAGE); it.HasData(); ++it) {
    const String& path = it.GetFieldName();
    MessageRef payload;
    for (uint32_t i = 0; request.FindMessage(path, i, payload).IsOK(); ++i) {
      // Cleared for each item, so a refusal left by an earlier item is not reported for this one.
      storage_.ClearLastRefusal();
      // The protocol reports no results, but for a reserved node the subclass tells its client.
      if (SetDataNode(path, payload, flags).IsError() &&
          storage_.GetLastRefusal() != ReservedRefusal::kNone) {
        ReservedWriteRefused(path, payload, storage_.GetLastRefusal());
      }
    }
  }
}

// ---- Matchers built from requests ----

Status StorageReflectSession::BuildMatcher(NodePathMatcher& matcher, const Message& request,
                                           const char* optPrefix) const {
  // Patterns below the session node lose a leading '/' and get no prefix; PathMatcher's prefix
  // rule does both when the prefix is empty.
  return matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, request,
                                     optPrefix != nullptr ? optPrefix : "");
}

// ---- Removing ----

int StorageReflectSession::CollectNodesCallback(StorageReflectSession& /*session*/, DataNode& node,
                                                void* userData) {
  (void)static_cast<Queue<DataNodeRef>*>(userData)->AddTail(DataNodeRef(&node));
  // Returns the node's depth so the traversal goes on; -1, as FindNodesCallback uses it, would end
  // it. Every match is queued in traversal order.
  return static_cast<int>(node.GetDepth());
}

// Matches are collected first and removed afterwards, so the traversal never walks a tree it is
// changing. They are removed from the last collected back to the first.
Status StorageReflectSession::RemoveMatchingNodes(const NodePathMatcher& matcher, bool quiet) {
  if (!sessionNode_) return StatusOK;
  Queue<DataNodeRef> matched;
  (void)matcher.DoTraversal(&CollectNodesCallback, *this, *sessionNode_, true, &matched);
  for (uint32_t i = matched.GetNumItems(); i > 0; --i) {
    const DataNodeRef& node = matched[i - 1];
    DataNode* parent = node->GetParent();
    // Gone already with the subtree of a node removed before it.
    if (parent == nullptr) continue;
    // RemoveChild lowers count by the nodes it removed, and the difference is what the ledger
    // releases: a count of 10 that becomes 7 releases 3 nodes along with the subtree's payload
    // bytes.
    const uint32_t countBefore = storage_.GetNodeCount();
    uint32_t count = countBefore;
    // Totalled before the removal, while the subtree is still attached to this node.
    const uint64_t numBytes = SubtreePayloadBytes(*node);
    (void)parent->RemoveChild(node->GetNodeName(), quiet ? nullptr : this, true, &count);
    storage_.NoteReleased(countBefore - count, numBytes);
  }
  return StatusOK;
}

// ---- Storage limits ----

StorageLedger* StorageReflectSession::GetAddressLedger() const {
  // Only peer connections with shared state have an address ledger; any other session gets null.
  if (sharedState_ == nullptr || !IsPeerConnection()) return nullptr;
  return &sharedState_->GetStorageLedger();
}

// Base behaviour: no path counts as reserved room.
bool StorageReflectSession::IsReservedRoomNode(const String& /*nodePath*/) const { return false; }

// Base behaviour: the refusal is ignored.
void StorageReflectSession::ReservedWriteRefused(const String& /*nodePath*/,
                                                 const MessageRef& /*payload*/,
                                                 ReservedRefusal /*why*/) {}

// Records the refused write against this peer's address with the current monotonic time, and
// reports the charge to the server as refused work.
void StorageReflectSession::StorageRefused(uint64_t charge) {
  if (sharedState_ != nullptr) {
    sharedState_->GetStorageLedger().NoteRefusedWrite(GetPeerAddress(), GetMonotonicMicros());
  }
  if (ReflectServer* owner = GetOwner()) owner->NoteRefusedWork(charge);
}

void StorageReflectSession::SetStorageLimits(const StorageLedger::Limits& perSession,
                                             const StorageLedger::Limits& perAddress,
                                             const StorageLedger::Limits& perServer,
                                             const StorageLedger::Limits& shareFloor) {
  storage_.SetLimits(perSession, perAddress, perServer, shareFloor);
}

void StorageReflectSession::SetReservedStorageLimits(const StorageLedger::Limits& perSession,
                                                     const StorageLedger::Limits& perAddress,
                                                     const StorageLedger::Limits& perServer) {
  storage_.SetReservedLimits(perSession, perAddress, perServer);
}

// Takes one pattern with no prefix and matches it from the session node down, so only this
// session's nodes can be removed. An invalid pattern returns its error before anything is removed.
Status StorageReflectSession::RemoveDataNodes(const String& pattern,
                                              const ConstQueryFilterRef& optFilter, bool quiet) {
  NodePathMatcher matcher;
  const Status status = matcher.PutPathString(pattern, optFilter, "");
  if (status.IsError()) return status;
  return RemoveMatchingNodes(matcher, quiet);
}

// Uses no prefix, so the request's patterns reach only this session's own nodes. The mere presence
// of PR_NAME_REMOVE_QUIETLY makes the removal send no reports.
void StorageReflectSession::HandleRemoveDataCommand(const Message& request) {
  NodePathMatcher matcher;
  (void)BuildMatcher(matcher, request, nullptr);  // invalid patterns are left out
  (void)RemoveMatchingNodes(matcher, request.HasName(PR_NAME_REMOVE_QUIETLY));
}

// ---- Ordered children ----

Status StorageReflectSession::InsertOrderedData(const MessageRef& request,
                                                DataNodeRefTable* optNewNodes) {
  // Each matched node is a parent to insert into. Every other Message field name is the child to
  // insert before, and each of its items is inserted once per parent, so two parents and three
  // items under "x" make up to six inserts. Refused items are skipped, and the result is OK
  // regardless.
  if (!sessionNode_) return BadObject;
  if (!request) return BadArgument;
  NodePathMatcher matcher;
  (void)BuildMatcher(matcher, *request, nullptr);
  Queue<DataNodeRef> targets;
  (void)matcher.DoTraversal(&CollectNodesCallback, *this, *sessionNode_, true, &targets);

  for (const DataNodeRef& target : targets) {
    for (MessageFieldNameIterator it(*request, TYPE_MESSAGE); it.HasData(); ++it) {
      const String& insertBefore = it.GetFieldName();
      // The filter archives that picked the targets are not data to insert.
      if (insertBefore == PR_NAME_FILTERS) continue;
      MessageRef payload;
      for (uint32_t i = 0; request->FindMessage(insertBefore, i, payload).IsOK(); ++i) {
        // Checked for each item, because earlier inserts from the same request may have used up
        // the room.
        if (!storage_.HasNodeRoom()) continue;
        const uint64_t numBytes = PayloadBytes(payload);
        if (!storage_.MayStore(1, numBytes)) continue;
        if (target->InsertOrderedChild(payload, &insertBefore, nullptr, this, this, optNewNodes)
                .IsOK()) {
          storage_.NoteStored(1, numBytes);
          indexingPresent_ = true;
        }
      }
    }
  }
  return StatusOK;
}

void StorageReflectSession::HandleInsertOrderedDataCommand(const MessageRef& request) {
  (void)InsertOrderedData(request, nullptr);
}

// Moves each matched node before its sibling moveBefore within its own parent. The matches are
// collected first, as for removal, and a failed move is ignored.
Status StorageReflectSession::ReorderMatchingNodes(const NodePathMatcher& matcher,
                                                   const String& moveBefore) {
  if (!sessionNode_) return BadObject;
  Queue<DataNodeRef> matched;
  (void)matcher.DoTraversal(&CollectNodesCallback, *this, *sessionNode_, true, &matched);
  for (const DataNodeRef& node : matched) {
    DataNode* parent = node->GetParent();
    if (parent != nullptr) (void)parent->ReorderChild(node, &moveBefore, this);
  }
  return StatusOK;
}

Status StorageReflectSession::ReorderDataNodes(const String& pattern,
                                               const ConstQueryFilterRef& optFilter,
                                               const String& moveBefore) {
  NodePathMatcher matcher;
  const Status status = matcher.PutPathString(pattern, optFilter, "");
  if (status.IsError()) return status;
  return ReorderMatchingNodes(matcher, moveBefore);
}

void StorageReflectSession::HandleReorderDataCommand(const Message& request) {
  if (!sessionNode_) return;
  for (MessageFieldNameIterator it(request, TYPE_STRING); it.HasData(); ++it) {
    const String& pattern = it.GetFieldName();
    const String* moveBefore = nullptr;
    if (request.FindString(pattern, 0, moveBefore).IsOK()) {
      (void)ReorderDataNodes(pattern, ConstQueryFilterRef(), *moveBefore);
    }
  }
}

// ---- Reading data ----

void StorageReflectSession::SendIfFull(MessageRef& reply) {
  // Sends the reply once it holds the configured number of names and empties the reference, so the
  // caller starts a new one. With a limit of 50, adding the fiftieth name sends it.
  if (reply && reply->GetNumNames() >= GetMaxUpdateMessageItems()) {
    SendToClient(reply);
    reply.Reset();
  }
}

void StorageReflectSession::HandleGetDataCommand(const Message& request) {
  if (sharedState_ == nullptr) return;
  NodePathMatcher matcher;
  (void)BuildMatcher(matcher, request, kWholeTreePrefix);
  StartReply(matcher, false, nullptr, kUnlimitedDepth);
}

void StorageReflectSession::HandleGetDataTreesCommand(const Message& request) {
  const String* requestID = nullptr;
  // The id is optional; after a failed lookup the pointer is cleared, so no stale value reaches
  // StartReply.
  if (request.FindString(PR_NAME_TREE_REQUEST_ID, 0, requestID).IsError()) requestID = nullptr;
  NodePathMatcher matcher;
  int32_t maxDepth = kUnlimitedDepth;
  if (sharedState_ != nullptr && request.HasName(PR_NAME_KEYS, TYPE_STRING)) {
    maxDepth = request.GetInt32(PR_NAME_MAXDEPTH, kUnlimitedDepth);
    // Any negative depth is normalized to kUnlimitedDepth; without keys the depth field is not
    // read at all.
    if (maxDepth < 0) maxDepth = kUnlimitedDepth;
    (void)BuildMatcher(matcher, request, kWholeTreePrefix);
  }
  // Without keys the matcher has no entries: the reply is an empty tree.
  StartReply(matcher, true, requestID, maxDepth);
}

// Adds this node's payload (an empty one if it has none) and, for an ordered node, its index as a
// list of child names. retKids comes back empty when there is nothing more to save, which tells
// SaveNodeTree to stop there.
Status StorageReflectSession::SaveNodeLevel(Message& target, const DataNode& node,
                                            int32_t maxDepth, MessageRef& retKids) const {
  retKids.Reset();
  const MessageRef payload = node.GetData() ? node.GetData() : NewEmptyPayload();
  if (!payload) return OutOfMemory;
  Status status = target.AddMessage(PR_NAME_TREE_DATA, payload);
  // A depth of 0 keeps the payload but no children. With maxDepth 1, the node is saved with its
  // children, and those children are saved with their payloads only. Negative depths never reach
  // 0.
  if (status.IsError() || node.GetNumChildren() == 0 || maxDepth == 0) return status;

  const Queue<DataNodeRef>* index = node.GetIndex();
  if (index != nullptr && index->HasItems()) {
    const MessageRef indexMessage = GetMessageFromPool();
    if (!indexMessage) return OutOfMemory;
    for (const DataNodeRef& entry : *index) {
      status = indexMessage->AddString(PR_NAME_KEYS, entry->GetNodeName());
      if (status.IsError()) return status;
    }
    status = target.AddMessage(PR_NAME_TREE_INDEX, indexMessage);
    if (status.IsError()) return status;
  }
  retKids = GetMessageFromPool();
  return retKids ? Status() : OutOfMemory;
}

// Produces the archive that RestoreNodeTree reads: PR_NAME_TREE_DATA, optionally
// PR_NAME_TREE_INDEX, and PR_NAME_TREE_KIDS holding one sub-archive per child, keyed by child
// name. The first error ends the save.
Status StorageReflectSession::SaveNodeTree(Message& target, const DataNode& node,
                                           int32_t maxDepth) const {
  MessageRef kids;
  Status status = SaveNodeLevel(target, node, maxDepth, kids);
  if (status.IsError() || !kids) return status;
  for (auto it = node.GetChildren()->GetIterator(); it.HasData(); ++it) {
    const MessageRef kid = GetMessageFromPool();
    if (!kid) return OutOfMemory;
    status = SaveNodeTree(*kid, *it.GetValue(), ChildDepth(maxDepth));
    if (status.IsOK()) status = kids->AddMessage(it.GetKey(), kid);
    if (status.IsError()) return status;
  }
  return target.AddMessage(PR_NAME_TREE_KIDS, kids);
}

// ---- Dropping queued results ----

void StorageReflectSession::ChargeQueueScan(const ClientOutgoingQueue::PurgeScan& scan) {
  // Whatever the queue scan cost is charged to the server as refused work.
  ReflectServer* owner = GetOwner();
  if (owner == nullptr) return;
  owner->NoteRefusedWork(scan.GetCharge());
}

void StorageReflectSession::HandlePurgeResultsCommand(const Message& request) {
  if (!GetGateway()) return;
  NodePathMatcher matcher;
  // The purge is selective only when keys are present; otherwise PurgeResults is given no matcher.
  const bool selective = request.HasName(PR_NAME_KEYS, TYPE_STRING);
  if (selective) (void)BuildMatcher(matcher, request, kWholeTreePrefix);
  ChargeQueueScan(outgoing_.PurgeResults(selective ? &matcher : nullptr));
}

void StorageReflectSession::HandlePurgeDataTreesCommand(const Message& request) {
  if (!GetGateway()) return;
  Queue<StringMatcherRef> matchers;
  // Selectivity follows the field's presence, not how many patterns compiled, so if every pattern
  // is invalid the purge stays selective with no matchers.
  const bool selective = request.HasName(PR_NAME_TREE_REQUEST_ID, TYPE_STRING);
  const String* pattern = nullptr;
  for (uint32_t i = 0; request.FindString(PR_NAME_TREE_REQUEST_ID, i, pattern).IsOK(); ++i) {
    const StringMatcherRef matcher = ObtainPooledStringMatcher(*pattern, true);
    if (matcher) (void)matchers.AddTail(matcher);  // an invalid pattern removes nothing
  }
  ChargeQueueScan(outgoing_.PurgeDataTrees(selective, matchers));
}

// ---- Finding nodes and sessions ----

namespace {

// Passed to FindNodesCallback through the traversal's userData. outOfMemory lets the caller tell a
// failed append apart from an early stop.
struct FindNodesContext {
  Queue<DataNodeRef>* results;
  uint32_t maxResults;
  bool outOfMemory;
};

// Keyed by session id, so a session owning several matching nodes is counted once.
struct FindSessionsContext {
  Hashtable<String, AbstractReflectSessionRef>* results;
  uint32_t maxResults;
};

// msg points at the caller's reference, which lives for the whole traversal.
struct SendMessageContext {
  const MessageRef* msg;
  bool includeSelf;
};

}  // namespace

int StorageReflectSession::FindNodesCallback(StorageReflectSession& /*session*/, DataNode& node,
                                             void* userData) {
  auto& context = *static_cast<FindNodesContext*>(userData);
  if (context.results->AddTail(DataNodeRef(&node)).IsError()) {
    context.outOfMemory = true;
    return -1;
  }
  // Stops the walk once maxResults nodes are queued; FindMatchingNode asks for 1 and so gets the
  // first match in traversal order.
  return context.results->GetNumItems() >= context.maxResults ? -1
                                                               : static_cast<int>(node.GetDepth());
}

Status StorageReflectSession::FindMatchingNodes(const String& pattern,
                                                const ConstQueryFilterRef& optFilter,
                                                Queue<DataNodeRef>& results,
                                                uint32_t maxResults) {
  if (!sessionNode_ || sharedState_ == nullptr) return BadObject;
  if (maxResults == 0) return StatusOK;
  // A leading '/' starts the walk at the tree's root, and anything else starts it at this
  // session's node; no prefix is added in either case.
  const bool absolute = !pattern.IsEmpty() && pattern.CharAt(0) == '/';
  NodePathMatcher matcher;
  const Status status = matcher.PutPathString(pattern, optFilter, "");
  if (status.IsError()) return status;
  FindNodesContext context{&results, maxResults, false};
  DataNode& start = absolute ? sharedState_->GetRoot() : *sessionNode_;
  (void)matcher.DoTraversal(&FindNodesCallback, *this, start, true, &context);
  return context.outOfMemory ? OutOfMemory : StatusOK;
}

DataNodeRef StorageReflectSession::FindMatchingNode(const String& pattern,
                                                    const ConstQueryFilterRef& optFilter) {
  Queue<DataNodeRef> results;
  if (FindMatchingNodes(pattern, optFilter, results, 1).IsError() || results.IsEmpty()) {
    return DataNodeRef();
  }
  return results[0];
}

int StorageReflectSession::FindSessionsCallback(StorageReflectSession& session, DataNode& node,
                                                void* userData) {
  auto& context = *static_cast<FindSessionsContext*>(userData);
  StorageReflectSession* owner = session.GetOwnerSession(node);
  if (owner != nullptr &&
      context.results->Put(owner->GetSessionIDString(), AbstractReflectSessionRef(owner))
          .IsError()) {
    // A failed Put stops the walk, yet FindMatchingSessions still returns OK.
    return -1;
  }
  // Returns 2, the value KickCallback names for walking on to further sessions, until the table is
  // full.
  return context.results->GetNumItems() >= context.maxResults ? -1 : 2;
}

Status StorageReflectSession::FindMatchingSessions(
    const String& pattern, const ConstQueryFilterRef& optFilter,
    Hashtable<String, AbstractReflectSessionRef>& results, bool includeSelf, uint32_t maxResults) {
  if (!IsAttachedToServer()) return BadObject;
  if (maxResults == 0) return StatusOK;
  // An empty pattern takes sessions straight from the server's table, applies no filter, and fills
  // up to maxResults entries, counting any the caller's table already held.
  if (pattern.IsEmpty()) {
    for (auto it = GetSessions().GetIterator(); it.HasData() && results.GetNumItems() < maxResults;
         ++it) {
      (void)results.Put(it.GetKey(), it.GetValue());
    }
  } else if (sharedState_ != nullptr) {
    NodePathMatcher matcher;
    const Status status = matcher.PutPathString(pattern, optFilter, kWholeTreePrefix);
    if (status.IsError()) return status;
    FindSessionsContext context{&results, maxResults};
    (void)matcher.DoTraversal(&FindSessionsCallback, *this, sharedState_->GetRoot(), true,
                              &context);
  }
  // This session is removed after collecting, so the table may end with one entry fewer than
  // maxResults.
  if (!includeSelf) (void)results.Remove(GetSessionIDString());
  return StatusOK;
}

AbstractReflectSessionRef StorageReflectSession::FindMatchingSession(
    const String& pattern, const ConstQueryFilterRef& optFilter, bool includeSelf) {
  Hashtable<String, AbstractReflectSessionRef> results;
  // One more than wanted: this session may be among them and be taken out again.
  if (FindMatchingSessions(pattern, optFilter, results, includeSelf, 2).IsError()) {
    return AbstractReflectSessionRef();
  }
  // With two candidates and includeSelf set, which one comes first follows the table's order.
  const AbstractReflectSessionRef* first = results.GetFirstValue();
  return first != nullptr ? *first : AbstractReflectSessionRef();
}

int StorageReflectSession::SendMessageCallback(StorageReflectSession& session, DataNode& node,
                                               void* userData) {
  const auto& context = *static_cast<const SendMessageContext*>(userData);
  StorageReflectSession* owner = session.GetOwnerSession(node);
  // Each owner gets the Message once for every matching node it owns, with that node passed along;
  // the sender is skipped unless includeSelf is set.
  if (owner != nullptr && (owner != &session || context.includeSelf)) {
    // Kept for the call: the receiver may end itself or others.
    const AbstractReflectSessionRef holder(owner);
    owner->MessageReceivedFromSession(session, *context.msg, &node);
  }
  return 2;
}

Status StorageReflectSession::SendMessageToMatchingSessions(const MessageRef& msg,
                                                            const String& pattern,
                                                            const ConstQueryFilterRef& optFilter,
                                                            bool includeSelf) {
  if (!IsAttachedToServer()) return BadObject;
  if (pattern.IsEmpty()) {
    // An empty pattern reaches every session, not only those that have nodes.
    BroadcastToAllSessions(msg, nullptr, includeSelf);
    return StatusOK;
  }
  NodePathMatcher matcher;
  const Status status = matcher.PutPathString(pattern, optFilter, kWholeTreePrefix);
  if (status.IsError()) return status;
  SendToMatchingOwners(matcher, msg, includeSelf);
  return StatusOK;
}

void StorageReflectSession::SendToMatchingOwners(const NodePathMatcher& matcher,
                                                 const MessageRef& msg, bool includeSelf) {
  // Without shared state nothing is sent, and no error is raised.
  if (sharedState_ == nullptr) return;
  SendMessageContext context{&msg, includeSelf};
  (void)matcher.DoTraversal(&SendMessageCallback, *this, sharedState_->GetRoot(), true, &context);
}

// ---- Copying and restoring subtrees ----

Status StorageReflectSession::CopyNodeSubtree(const DataNode& node, const String& destPath,
                                              SetDataNodeFlags flags,
                                              const String* optInsertBefore,
                                              const NodePruner* optPruner) {
  if (!sessionNode_) return BadObject;
  // A copy into the source's own subtree would copy itself again on every level: refused when
  // the deepest existing node on the destination path lies in that subtree.
  const DataNode* deepest = sessionNode_.get();
  // For example, with the source at "a", a destination "a/b/new" where "b" exists stops at "b",
  // whose ancestors include "a", so the copy is refused. A destination "c/new" where "c" exists
  // stops at "c" and passes.
  uint32_t begin = 0;
  while (true) {
    const int32_t slash = destPath.IndexOf('/', begin);
    const uint32_t end = slash < 0 ? destPath.Length() : static_cast<uint32_t>(slash);
    const DataNodeRef next = deepest->GetChild(destPath.Substring(begin, end));
    if (!next) break;
    deepest = next.get();
    if (slash < 0) break;
    begin = end + 1;
  }
  for (const DataNode* walker = deepest; walker != nullptr; walker = walker->GetParent()) {
    if (walker == &node) return BadArgument;
  }
  return CopyNodeSubtreeAux(node, destPath, flags, optInsertBefore, optPruner);
}

Status StorageReflectSession::CopyNodeSubtreeAux(const DataNode& node, const String& destPath,
                                                 SetDataNodeFlags flags,
                                                 const String* optInsertBefore,
                                                 const NodePruner* optPruner) {
  // Kept: writing the copy may change the tree the source lives in.
  const ConstDataNodeRef source(&node);
  // The root of the copy takes the caller's flags and insert position; its children take
  // ChildCopyFlags.
  Status status = SetDataNode(destPath, node.GetData(), flags, optInsertBefore);
  if (status.IsError()) return status;
  if (node.GetNumChildren() == 0) return StatusOK;

  const SetDataNodeFlags childFlags = ChildCopyFlags(flags);
  Queue<DataNodeRef> children;  // copied first: the destination may lie below the source
  for (auto it = node.GetChildren()->GetIterator(); it.HasData(); ++it) {
    (void)children.AddTail(it.GetValue());
  }
  for (const DataNodeRef& child : children) {
    const String childPath = destPath + "/" + child->GetNodeName();
    // A child the pruner rejects is left out together with its whole subtree.
    if (optPruner != nullptr && !(*optPruner)(childPath, child->GetData())) continue;
    status = CopyNodeSubtreeAux(*child, childPath, childFlags, nullptr, optPruner);
    // AccessDenied, which NO_OVERWRITE gives for a child already at the destination, skips that
    // child and its subtree but not its siblings; any other error ends the copy.
    if (status.IsError() && status != AccessDenied) return status;
  }

  const Queue<DataNodeRef>* index = node.GetIndex();
  // The copy is looked up again from the session node, where the relative destPath starts.
  const DataNodeRef copy = sessionNode_->GetDescendant(destPath.Cstr());
  if (index == nullptr || !copy) return StatusOK;
  // Rebuilds the source's order by appending, in index order, each name the copy actually has, so
  // pruned or refused children stay out of the index.
  for (const DataNodeRef& entry : *index) {
    if (!copy->HasChild(entry->GetNodeName())) continue;
    const uint32_t end = copy->GetIndex() != nullptr ? copy->GetIndex()->GetNumItems() : 0;
    status = copy->InsertIndexEntryAt(end, this, entry->GetNodeName());
    if (status.IsError()) return status;
  }
  return StatusOK;
}

Status StorageReflectSession::RestoreNodeTree(const Message& subtree, const String& path,
                                              SetDataNodeFlags flags, int32_t maxDepth,
                                              const NodePruner* optPruner) {
  // Restoring writes only below this session's node.
  if (!sessionNode_) return BadObject;
  return RestoreNodeTreeAux(subtree, path, flags, maxDepth, optPruner);
}

Status StorageReflectSession::RestoreNodeTreeAux(const Message& subtree, const String& path,
                                                 SetDataNodeFlags flags, int32_t maxDepth,
                                                 const NodePruner* optPruner) {
  MessageRef data;
  // An archive without PR_NAME_TREE_DATA is BadData here, while a child without it is skipped
  // instead.
  if (subtree.FindMessage(PR_NAME_TREE_DATA, 0, data).IsError()) return BadData;
  Status status = SetDataNode(path, data, flags);
  // A depth of 0 restores this node only, and a missing PR_NAME_TREE_KIDS means there are no
  // children to restore.
  if (status.IsError() || maxDepth == 0) return status;

  MessageRef kids;
  if (subtree.FindMessage(PR_NAME_TREE_KIDS, 0, kids).IsError()) return StatusOK;
  // Children listed in PR_NAME_TREE_INDEX are restored first, in that order, as indexed children,
  // and the rest follow as plain children. ADD_TO_INDEX is taken off so that only the indexed pass
  // sets it.
  const SetDataNodeFlags childFlags = flags.WithoutBit(SETDATANODE_FLAG_ADD_TO_INDEX);

  // Tracks names already restored, so a name listed twice in the index, or seen again among the
  // kids, is written only once.
  Hashtable<String, bool> restored;
  MessageRef indexMessage;
  if (subtree.FindMessage(PR_NAME_TREE_INDEX, 0, indexMessage).IsOK()) {
    const String* name = nullptr;
    for (uint32_t i = 0; indexMessage->FindString(PR_NAME_KEYS, i, name).IsOK(); ++i) {
      MessageRef kid;
      if (restored.ContainsKey(*name) || kids->FindMessage(*name, 0, kid).IsError()) continue;
      (void)restored.Put(*name, true);
      const String childPath = path + "/" + *name;
      MessageRef kidData;
      if (kid->FindMessage(PR_NAME_TREE_DATA, 0, kidData).IsError()) continue;
      if (optPruner != nullptr && !(*optPruner)(childPath, kidData)) continue;
      // With ADD_TO_INDEX, SetDataNode leaves an existing child as it is, but that child's own
      // children are still restored.
      status = RestoreNodeTreeAux(*kid, childPath,
                                  childFlags.WithBit(SETDATANODE_FLAG_ADD_TO_INDEX),
                                  ChildDepth(maxDepth), optPruner);
      // The first error ends the restore, and nodes written before it stay in place.
      if (status.IsError()) return status;
    }
  }

  for (MessageFieldNameIterator it(*kids, TYPE_MESSAGE); it.HasData(); ++it) {
    const String& name = it.GetFieldName();
    if (restored.ContainsKey(name)) continue;
    MessageRef kid;
    MessageRef kidData;
    if (kids->FindMessage(name, 0, kid).IsError() ||
        kid->FindMessage(PR_NAME_TREE_DATA, 0, kidData).IsError()) {
      continue;
    }
    const String childPath = path + "/" + name;
    if (optPruner != nullptr && !(*optPruner)(childPath, kidData)) continue;
    status = RestoreNodeTreeAux(*kid, childPath, childFlags, ChildDepth(maxDepth), optPruner);
    if (status.IsError()) return status;
  }
  return StatusOK;
}

}  // namespace kit
