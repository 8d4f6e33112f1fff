// Whom a storage session's input reaches: the ceiling a read is priced for before anything is
// parsed, the exact count for each Message once it is, and the shared counts both rest on.
//
// Before a Message is read nothing tells whom it reaches: a reply reaches this session, a node
// write the sessions subscribing to what it writes, a user Message the storage sessions it names
// that take others' Messages (kOthersToClient) or, broadcast, every other session. So the
// ceiling (GetMaxReceiversOfInput) is this one, the other peer connections that subscribe to
// anything or take others' Messages, and, with kClientToOthers, the peer connections that are
// not storage sessions.
//
// Once parsed (CountReceiversOf), a Message reaches:
// - a node write ('!Pc4'), ordered insertion ('!Pc8') or removal ('!Pc6'): one copy, however
//   many subscribe (each subscriber's address pays for what it receives), and one more when this
//   session gets its own report (its own subscriptions and tables only; quiet ones reach no one);
// - a command that answers only its asker (parameters, ping, data and tree requests, purges,
//   no-op, reserved codes): 1;
// - a user Message routed by "!SnKy" or the default route: the sessions owning matching nodes;
//   without a route, and every other command: the ceiling.
// A walk takes at most kMaxPricingSteps steps; beyond them the Message is priced at the most it
// may cost, so that pricing costs about what handling does.

#include <algorithm>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/NodePathWalk.h"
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

// What the walk for a removal's report to its own asker looks for.
struct OwnReportSearch {
  bool reflectToSelf;
  uint32_t steps = 0;
  bool found = false;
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
    // A writer pays for one copy of its reports, whoever subscribes (each subscriber's address
    // pays for what it receives), and for its own report when it gets one.
    case STORAGE_COMMAND_SETDATA: {
      const SetDataNodeFlags flags = GetSetDataNodeFlagsFromRequest(msg);
      if (flags.IsBitSet(SETDATANODE_FLAG_QUIET)) return 1;
      const bool own = WriteReportsToWriter(msg, flags.IsBitSet(SETDATANODE_FLAG_ADD_TO_INDEX));
      return std::min<uint32_t>(own ? 2 : 1, ceiling);
    }
    case STORAGE_COMMAND_REMOVEDATA:
      if (msg.HasName(PR_NAME_REMOVE_QUIETLY)) return 1;
      return std::min<uint32_t>(RemovalReportsToAsker(msg) ? 2 : 1, ceiling);
    case STORAGE_COMMAND_INSERTORDEREDDATA:
      // The parent's index subscribers hear of it, the asker among them when it subscribes.
      return std::min<uint32_t>(subscriptions_.GetPatterns().GetEntries().IsEmpty() ? 1 : 2, ceiling);
    case STORAGE_COMMAND_KICK:
      if (!HasPrivilege(PR_PRIVILEGE_KICK)) return 1;  // bounced
      return ceiling;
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
        if (!AddRouteReceivers(matcher, receivers, ceiling)) return ceiling;
      } else if (parameters_.HasName(PR_NAME_KEYS, TYPE_STRING)) {
        if (!AddRouteReceivers(defaultRoute_, receivers, ceiling)) return ceiling;
      } else {
        return ceiling;  // to every other session that takes others' Messages
      }
      break;
  }
  return std::clamp<uint32_t>(receivers.GetNumItems(), 1, ceiling);
}

bool StorageReflectSession::IsSubscriberOf(const DataNode& node) const {
  const ConstRef<SubscriberTable> table =
      DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  return table && table->Get(GetSessionID()) != nullptr;
}

// Each path of the write, level by level, once: the nodes it creates (reported to the writer
// when its own subscriptions match them, as NodeAttachedToParent will count them), its target
// (when it exists) and, for an ordered insertion, the target's parent, whose index reports go
// to every subscriber, the writer among them. Only the writer's own subscriptions are looked
// at, so the walk is of the order of the write's own work.
bool StorageReflectSession::WriteReportsToWriter(const Message& request, bool toIndex) const {
  if (!sessionNode_ || sessionNode_->GetParent() == nullptr ||
      subscriptions_.GetPatterns().GetEntries().IsEmpty()) {
    return false;  // a session that subscribes to nothing is in no subscriber table
  }
  const bool reflectToSelf = (GetReflectFlags() & kReflectToSelf) != 0;
  if (!reflectToSelf && !toIndex) return false;
  constexpr uint32_t kMaxNames = DataNode::kMaxNodeDepth + 1;
  const String* names[kMaxNames];
  names[0] = &sessionNode_->GetParent()->GetNodeName();
  names[1] = &sessionNode_->GetNodeName();
  uint32_t steps = 0;
  Queue<String> clauses;
  for (MessageFieldNameIterator it(request, TYPE_MESSAGE); it.HasData(); ++it) {
    const String& path = it.GetFieldName();
    if (path.IsEmpty() || path.CharAt(0) == '/') continue;  // SetDataNode writes nothing
    clauses.Clear();
    uint32_t begin = 0;
    while (true) {
      const int32_t slash = path.IndexOf('/', begin);
      const uint32_t end = slash < 0 ? path.Length() : static_cast<uint32_t>(slash);
      if (clauses.AddTail(path.Substring(begin, end)).IsError()) return true;
      if (slash < 0) break;
      begin = end + 1;
    }
    const uint32_t numClauses = clauses.GetNumItems();
    if (toIndex && numClauses == 1 && IsSubscriberOf(*sessionNode_)) return true;
    const DataNode* current = sessionNode_.get();
    uint32_t numNames = 2;
    for (uint32_t i = 0; i < numClauses && numNames < kMaxNames; ++i) {
      // Beyond the bound, priced as though it reported to its writer.
      if (++steps > kMaxPricingSteps) return true;
      names[numNames++] = &clauses[i];
      const bool isTarget = i + 1 == numClauses;
      const bool isIndexParent = toIndex && i + 2 == numClauses;
      if (current != nullptr) {
        const DataNodeRef child = current->GetChild(clauses[i]);
        current = child.get();
        if (current != nullptr) {
          if (isTarget && reflectToSelf && IsSubscriberOf(*current)) return true;
          if (isIndexParent && IsSubscriberOf(*current)) return true;
          continue;
        }
      }
      if ((reflectToSelf || isIndexParent) && subscriptions_.GetPatterns().MatchesNames(names, numNames)) {
        return true;
      }
    }
  }
  return false;
}

int StorageReflectSession::FindOwnRemovalReportCallback(StorageReflectSession& session,
                                                        DataNode& node, void* userData) {
  auto& search = *static_cast<OwnReportSearch*>(userData);
  // Its parent's index subscribers hear of an ordered child's removal, the asker among them.
  if (const DataNode* parent = node.GetParent()) search.found = session.IsSubscriberOf(*parent);
  // The node and everything below it are reported removed, to the asker with kReflectToSelf.
  Queue<const DataNode*> toVisit;
  (void)toVisit.AddTail(&node);
  const DataNode* visiting = nullptr;
  while (!search.found && toVisit.RemoveHead(&visiting).IsOK()) {
    // Beyond the bound, priced as though the asker heard of it.
    if (++search.steps > kMaxPricingSteps) search.found = true;
    if (search.reflectToSelf && session.IsSubscriberOf(*visiting)) search.found = true;
    if (const DataNodeRefTable* children = visiting->GetChildren()) {
      for (auto it = children->GetIterator(); it.HasData(); ++it) {
        if (toVisit.AddTail(it.GetValue().get()).IsError()) search.found = true;
      }
    }
  }
  return search.found ? kEndWalk : static_cast<int>(node.GetDepth());
}

bool StorageReflectSession::RemovalReportsToAsker(const Message& request) {
  if (!sessionNode_ || subscriptions_.GetPatterns().GetEntries().IsEmpty()) return false;
  NodePathMatcher matcher;
  (void)BuildMatcher(matcher, request, nullptr);  // as the removal builds it
  OwnReportSearch search{(GetReflectFlags() & kReflectToSelf) != 0};
  NodePathWalk walk(matcher, &FindOwnRemovalReportCallback, *this, *sessionNode_, true, &search);
  // A walk out of steps is priced as though the asker heard of it.
  return !walk.Continue(kMaxPricingSteps) || search.found;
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

bool StorageReflectSession::AddRouteReceivers(const NodePathMatcher& matcher,
                                              Hashtable<uint32_t, bool>& receivers,
                                              uint32_t ceiling) {
  if (sharedState_ == nullptr) return true;
  ReceiverCount count{&receivers, ceiling, (GetReflectFlags() & kReflectToSelf) != 0};
  // Steps are the nodes visited, matched or not: a pattern that matches nothing in a wide level
  // is bounded as well as one that matches everything.
  NodePathWalk walk(matcher, &CountOwnersCallback, *this, sharedState_->GetRoot(), true, &count);
  return walk.Continue(kMaxPricingSteps);
}

void StorageReflectSession::UpdateReceiverCounts(bool attached) {
  if (sharedState_ == nullptr) return;
  const bool peer = attached && IsPeerConnection();
  const bool reachable = peer && (!subscriptions_.GetPatterns().GetEntries().IsEmpty() ||
                                  (GetReflectFlags() & kOthersToClient) != 0);
  sharedState_->AdjustReceiverCounts(
      static_cast<int>(peer) - static_cast<int>(countedAsPeer_),
      static_cast<int>(reachable) - static_cast<int>(countedAsReachable_));
  countedAsPeer_ = peer;
  countedAsReachable_ = reachable;
}

}  // namespace kit
