// Whom a storage session's input reaches: the ceiling a read is priced for before anything is
// parsed, the exact count for each Message once it is, and the shared counts both rest on.

#include <algorithm>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"

namespace kit {

namespace {

// Patterns "relative to the whole tree" without a leading '/' start below every session node.
constexpr const char* kWholeTreePrefix = "*/*";

// What a counting walk gathers: session numbers, up to the ceiling (beyond it the walk ends).
struct ReceiverCount {
  Hashtable<uint32_t, bool>* receivers;
  uint32_t ceiling;
  bool includeSelf;
  bool IsFull() const { return receivers->GetNumItems() >= ceiling; }
};

// The walk value that ends a traversal.
constexpr int kEndWalk = -1;
// As the routing walk goes on (SendMessageCallback): a session with several matching nodes is
// met once per node.
constexpr int kContinueAtSessionLevel = 2;

}  // namespace

// Not the flags' answer (DumbReflectSession's): commands, node writes and addressed user
// Messages reach receivers of their own, whatever the flags say about plain reflection.
uint32_t StorageReflectSession::GetMaxReceiversOfInput(uint32_t numPeerConnections) const {
  if (sharedState_ == nullptr || !countedAsPeer_) {
    return AbstractReflectSession::GetNumReceiversOfInput(numPeerConnections);
  }
  // The others: node reports and addressed user Messages reach only storage sessions.
  uint64_t numOthers =
      sharedState_->GetNumReachablePeerConnections() - (countedAsReachable_ ? 1 : 0);
  if ((GetReflectFlags() & kClientToOthers) != 0) {
    // A user Message without a route goes to every other session, storage or not: the peer
    // connections that are not storage sessions may take it.
    const uint32_t numStorage = sharedState_->GetNumPeerConnections();
    if (numPeerConnections > numStorage) numOthers += numPeerConnections - numStorage;
  }
  // Replies reach this session itself; the server's count, taken once a cycle, is the ceiling.
  return static_cast<uint32_t>(
      std::min<uint64_t>(1 + numOthers, std::max<uint32_t>(numPeerConnections, 1)));
}

uint32_t StorageReflectSession::GetNumReceiversOfInput(uint32_t numPeerConnections) const {
  if (sharedState_ != nullptr && countedAsPeer_) return 1;
  return GetMaxReceiversOfInput(numPeerConnections);
}

uint32_t StorageReflectSession::CountReceiversOf(const Message& msg, uint32_t numPeerConnections) {
  const uint32_t ceiling = GetMaxReceiversOfInput(numPeerConnections);
  if (ceiling <= 1) return 1;
  Hashtable<uint32_t, bool> receivers;
  switch (msg.what) {
    case STORAGE_COMMAND_SETPARAMETERS:
    case STORAGE_COMMAND_GETPARAMETERS:
    case STORAGE_COMMAND_REMOVEPARAMETERS:
    case STORAGE_COMMAND_GETDATA:
    case STORAGE_COMMAND_GETDATATREES:
    case STORAGE_COMMAND_PURGE_RESULTS:
    case STORAGE_COMMAND_PURGE_DATATREES:
    case STORAGE_COMMAND_PING:
    case STORAGE_COMMAND_NOOP:
      return 1;  // answered to the asker alone
    case STORAGE_COMMAND_SETDATA: {
      const SetDataNodeFlags flags = GetSetDataNodeFlagsFromRequest(msg);
      if (flags.IsBitSet(SETDATANODE_FLAG_QUIET)) return 1;
      // An ordered insertion also reports to the parent's index subscribers: not counted here.
      if (flags.IsBitSet(SETDATANODE_FLAG_ADD_TO_INDEX)) return ceiling;
      AddWriteReceivers(msg, receivers, ceiling);
      break;
    }
    case STORAGE_COMMAND_REMOVEDATA:
      if (msg.HasName(PR_NAME_REMOVE_QUIETLY)) return 1;
      AddRemovalReceivers(msg, receivers, ceiling);
      break;
    case STORAGE_COMMAND_KICK:
      if (!HasPrivilege(PR_PRIVILEGE_KICK)) return 1;  // bounced
      return ceiling;
    case STORAGE_COMMAND_INSERTORDEREDDATA:
    case STORAGE_COMMAND_REORDERDATA:
    case STORAGE_COMMAND_FACTORY_A1:
    case STORAGE_COMMAND_FACTORY_B1:
    case STORAGE_COMMAND_FACTORY_A2:
    case STORAGE_COMMAND_FACTORY_B2:
    case STORAGE_COMMAND_BATCH:
      return ceiling;
    default:
      if (msg.what >= STORAGE_COMMAND_BASE && msg.what <= STORAGE_COMMAND_LAST) return 1;
      // A user Message, routed as RouteUserMessage routes it.
      if (msg.HasName(PR_NAME_KEYS, TYPE_STRING)) {
        NodePathMatcher matcher;
        (void)BuildMatcher(matcher, msg, kWholeTreePrefix);
        AddRouteReceivers(matcher, receivers, ceiling);
      } else if (parameters_.HasName(PR_NAME_KEYS, TYPE_STRING)) {
        AddRouteReceivers(defaultRoute_, receivers, ceiling);
      } else {
        return ceiling;  // to every other session that takes others' Messages
      }
      break;
  }
  return std::clamp<uint32_t>(receivers.GetNumItems(), 1, ceiling);
}

bool StorageReflectSession::CountsAsReceiver(uint32_t sessionNumber) const {
  // Only what is queued for peer connections is charged (ReflectServer::NoteBytesQueuedFor).
  const AbstractReflectSessionRef session = GetSession(sessionNumber);
  return session && session->IsPeerConnection();
}

void StorageReflectSession::AddSubscribersOf(const DataNode& node, bool includeSelf,
                                             Hashtable<uint32_t, bool>& receivers,
                                             uint32_t ceiling) const {
  const ConstRef<SubscriberTable> table =
      DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  if (!table) return;
  for (auto it = table->GetTable().GetIterator(); it.HasData(); ++it) {
    if (receivers.GetNumItems() >= ceiling) return;
    const uint32_t number = it.GetKey();
    if ((number == GetSessionID() && !includeSelf) || receivers.ContainsKey(number)) continue;
    if (CountsAsReceiver(number)) (void)receivers.Put(number, true);
  }
}

void StorageReflectSession::AddSubscribersOfNewNode(const String* const* names, uint32_t numNames,
                                                    Hashtable<uint32_t, bool>& receivers,
                                                    uint32_t ceiling) const {
  const bool reflectToSelf = (GetReflectFlags() & kReflectToSelf) != 0;
  // Every storage session's subscriptions, as NodeAttachedToParent will count them.
  for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
    if (receivers.GetNumItems() >= ceiling) return;
    const auto* storage = dynamic_cast<const StorageReflectSession*>(it.GetValue().get());
    if (storage == nullptr || !storage->IsPeerConnection() ||
        storage->subscriptions_.GetEntries().IsEmpty() ||
        (storage == this && !reflectToSelf) || receivers.ContainsKey(storage->GetSessionID())) {
      continue;
    }
    if (storage->subscriptions_.MatchesNames(names, numNames)) {
      (void)receivers.Put(storage->GetSessionID(), true);
    }
  }
}

// Each path of the write: the nodes it creates (every one reported, as SetDataNode makes them)
// and its target (reported when it exists); existing nodes on the way are not changed.
void StorageReflectSession::AddWriteReceivers(const Message& request,
                                              Hashtable<uint32_t, bool>& receivers,
                                              uint32_t ceiling) {
  if (!sessionNode_ || sessionNode_->GetParent() == nullptr) return;
  const bool reflectToSelf = (GetReflectFlags() & kReflectToSelf) != 0;
  constexpr uint32_t kMaxNames = DataNode::kMaxNodeDepth + 1;
  const String* names[kMaxNames];
  names[0] = &sessionNode_->GetParent()->GetNodeName();
  names[1] = &sessionNode_->GetNodeName();
  Queue<String> clauses;
  for (MessageFieldNameIterator it(request, TYPE_MESSAGE); it.HasData(); ++it) {
    if (receivers.GetNumItems() >= ceiling) return;
    const String& path = it.GetFieldName();
    if (path.IsEmpty() || path.CharAt(0) == '/') continue;  // SetDataNode writes nothing
    clauses.Clear();
    uint32_t begin = 0;
    while (true) {
      const int32_t slash = path.IndexOf('/', begin);
      const uint32_t end = slash < 0 ? path.Length() : static_cast<uint32_t>(slash);
      if (clauses.AddTail(path.Substring(begin, end)).IsError()) return;
      if (slash < 0) break;
      begin = end + 1;
    }
    const DataNode* current = sessionNode_.get();
    uint32_t numNames = 2;
    for (uint32_t i = 0; i < clauses.GetNumItems() && numNames < kMaxNames; ++i) {
      names[numNames++] = &clauses[i];
      const bool isTarget = i + 1 == clauses.GetNumItems();
      if (current != nullptr) {
        const DataNodeRef child = current->GetChild(clauses[i]);
        current = child.get();
        if (current != nullptr) {
          if (isTarget) AddSubscribersOf(*current, reflectToSelf, receivers, ceiling);
          continue;
        }
      }
      AddSubscribersOfNewNode(names, numNames, receivers, ceiling);
    }
  }
}

int StorageReflectSession::CountRemovalReceiversCallback(StorageReflectSession& session,
                                                         DataNode& node, void* userData) {
  auto& count = *static_cast<ReceiverCount*>(userData);
  // Its parent's index subscribers hear of an ordered child's removal, the asker among them.
  if (const DataNode* parent = node.GetParent()) {
    session.AddSubscribersOf(*parent, true, *count.receivers, count.ceiling);
  }
  // The node and everything below it are reported removed.
  Queue<const DataNode*> toVisit;
  (void)toVisit.AddTail(&node);
  const DataNode* visiting = nullptr;
  while (!count.IsFull() && toVisit.RemoveHead(&visiting).IsOK()) {
    session.AddSubscribersOf(*visiting, count.includeSelf, *count.receivers, count.ceiling);
    if (const DataNodeRefTable* children = visiting->GetChildren()) {
      for (auto it = children->GetIterator(); it.HasData(); ++it) {
        if (toVisit.AddTail(it.GetValue().get()).IsError()) return kEndWalk;
      }
    }
  }
  return count.IsFull() ? kEndWalk : static_cast<int>(node.GetDepth());
}

void StorageReflectSession::AddRemovalReceivers(const Message& request,
                                                Hashtable<uint32_t, bool>& receivers,
                                                uint32_t ceiling) {
  if (!sessionNode_) return;
  NodePathMatcher matcher;
  (void)BuildMatcher(matcher, request, nullptr);  // as the removal builds it
  ReceiverCount count{&receivers, ceiling, (GetReflectFlags() & kReflectToSelf) != 0};
  (void)matcher.DoTraversal(&CountRemovalReceiversCallback, *this, *sessionNode_, true, &count);
}

int StorageReflectSession::CountOwnersCallback(StorageReflectSession& session, DataNode& node,
                                               void* userData) {
  auto& count = *static_cast<ReceiverCount*>(userData);
  const StorageReflectSession* owner = session.GetOwnerSession(node);
  if (owner != nullptr && (owner != &session || count.includeSelf) &&
      owner->IsPeerConnection() && !count.receivers->ContainsKey(owner->GetSessionID())) {
    (void)count.receivers->Put(owner->GetSessionID(), true);
  }
  return count.IsFull() ? kEndWalk : kContinueAtSessionLevel;
}

void StorageReflectSession::AddRouteReceivers(const NodePathMatcher& matcher,
                                              Hashtable<uint32_t, bool>& receivers,
                                              uint32_t ceiling) {
  if (sharedState_ == nullptr) return;
  ReceiverCount count{&receivers, ceiling, (GetReflectFlags() & kReflectToSelf) != 0};
  (void)matcher.DoTraversal(&CountOwnersCallback, *this, sharedState_->GetRoot(), true, &count);
}

void StorageReflectSession::UpdateReceiverCounts(bool attached) {
  if (sharedState_ == nullptr) return;
  const bool peer = attached && IsPeerConnection();
  const bool reachable = peer && (!subscriptions_.GetEntries().IsEmpty() ||
                                  (GetReflectFlags() & kOthersToClient) != 0);
  sharedState_->AdjustReceiverCounts(
      static_cast<int>(peer) - static_cast<int>(countedAsPeer_),
      static_cast<int>(reachable) - static_cast<int>(countedAsReachable_));
  countedAsPeer_ = peer;
  countedAsReachable_ = reachable;
}

}  // namespace kit
