#include "kit/reflector/MessagePricing.h"

#include <algorithm>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/NodePathWalk.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/support/Queue.h"

namespace kit {

namespace {

// Patterns "relative to the whole tree" without a leading '/' start below every session node.
constexpr const char* kWholeTreePrefix = "*/*";

// What a counting walk gathers: session IDs, up to the ceiling (beyond it the walk ends).
struct ReceiverCount {
  const MessagePricing::Owner* owner;
  uint32_t ownID;
  Hashtable<uint32_t, bool>* receivers;
  uint32_t ceiling;
  bool includeSelf;
  bool IsFull() const { return receivers->GetNumItems() >= ceiling; }
};

// What the walk for a removal's report to its own asker looks for.
struct OwnReportSearch {
  const MessagePricing* pricing;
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

uint32_t MessagePricing::Count(const Message& msg, uint32_t ceiling,
                               StorageReflectSession& walker) const {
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
      const SetDataNodeFlags flags = StorageReflectSession::GetSetDataNodeFlagsFromRequest(msg);
      if (flags.IsBitSet(SETDATANODE_FLAG_QUIET)) return 1;
      const bool own = WriteReportsToWriter(msg, flags.IsBitSet(SETDATANODE_FLAG_ADD_TO_INDEX));
      return std::min<uint32_t>(own ? 2 : 1, ceiling);
    }
    case STORAGE_COMMAND_REMOVEDATA:
      if (msg.HasName(PR_NAME_REMOVE_QUIETLY)) return 1;
      return std::min<uint32_t>(RemovalReportsToAsker(msg, walker) ? 2 : 1, ceiling);
    case STORAGE_COMMAND_INSERTORDEREDDATA:
      // The parent's index subscribers hear of it, the asker among them when it subscribes.
      return std::min<uint32_t>(owner_.GetPricedSubscriptions().GetEntries().IsEmpty() ? 1 : 2,
                                ceiling);
    case STORAGE_COMMAND_KICK:
      if (!owner_.MayKick()) return 1;  // bounced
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
      // A user Message, routed as the session routes it: by its own keys, else by the default
      // route (patterns below the session node lose a leading '/', as the session builds them).
      if (msg.HasName(PR_NAME_KEYS, TYPE_STRING)) {
        NodePathMatcher matcher;
        (void)matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, msg, kWholeTreePrefix);
        if (!AddRouteReceivers(matcher, receivers, ceiling, walker)) return ceiling;
      } else if (const NodePathMatcher* route = owner_.FindDefaultRoute()) {
        if (!AddRouteReceivers(*route, receivers, ceiling, walker)) return ceiling;
      } else {
        return ceiling;  // to every other session that takes others' Messages
      }
      break;
  }
  return std::clamp<uint32_t>(receivers.GetNumItems(), 1, ceiling);
}

bool MessagePricing::IsSubscriberOf(const DataNode& node) const {
  const ConstRef<SubscriberTable> table =
      DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  return table && table->Get(sessionID_) != nullptr;
}

// Each path of the write, level by level, once: the nodes it creates (reported to the writer
// when its own subscriptions match them, as NodeAttachedToParent will count them), its target
// (when it exists) and, for an ordered insertion, the target's parent, whose index reports go
// to every subscriber, the writer among them. Only the writer's own subscriptions are looked
// at, so the walk is of the order of the write's own work.
bool MessagePricing::WriteReportsToWriter(const Message& request, bool toIndex) const {
  const DataNode* sessionNode = owner_.GetPricedSessionNode();
  const NodePathMatcher& subscriptions = owner_.GetPricedSubscriptions();
  if (sessionNode == nullptr || sessionNode->GetParent() == nullptr ||
      subscriptions.GetEntries().IsEmpty()) {
    return false;  // a session that subscribes to nothing is in no subscriber table
  }
  const bool reflectToSelf = owner_.IsReflectedToSelf();
  if (!reflectToSelf && !toIndex) return false;
  constexpr uint32_t kMaxNames = DataNode::kMaxNodeDepth + 1;
  const String* names[kMaxNames];
  names[0] = &sessionNode->GetParent()->GetNodeName();
  names[1] = &sessionNode->GetNodeName();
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
    if (toIndex && numClauses == 1 && IsSubscriberOf(*sessionNode)) return true;
    const DataNode* current = sessionNode;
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
      if ((reflectToSelf || isIndexParent) && subscriptions.MatchesNames(names, numNames)) {
        return true;
      }
    }
  }
  return false;
}

int MessagePricing::FindOwnRemovalReportCallback(StorageReflectSession& /*walker*/, DataNode& node,
                                                 void* userData) {
  auto& search = *static_cast<OwnReportSearch*>(userData);
  // Its parent's index subscribers hear of an ordered child's removal, the asker among them.
  if (const DataNode* parent = node.GetParent()) {
    search.found = search.pricing->IsSubscriberOf(*parent);
  }
  // The node and everything below it are reported removed, to the asker with kReflectToSelf.
  Queue<const DataNode*> toVisit;
  (void)toVisit.AddTail(&node);
  const DataNode* visiting = nullptr;
  while (!search.found && toVisit.RemoveHead(&visiting).IsOK()) {
    // Beyond the bound, priced as though the asker heard of it.
    if (++search.steps > kMaxPricingSteps) search.found = true;
    if (search.reflectToSelf && search.pricing->IsSubscriberOf(*visiting)) search.found = true;
    if (const DataNodeRefTable* children = visiting->GetChildren()) {
      for (auto it = children->GetIterator(); it.HasData(); ++it) {
        if (toVisit.AddTail(it.GetValue().get()).IsError()) search.found = true;
      }
    }
  }
  return search.found ? kEndWalk : static_cast<int>(node.GetDepth());
}

bool MessagePricing::RemovalReportsToAsker(const Message& request,
                                           StorageReflectSession& walker) const {
  DataNode* sessionNode = owner_.GetPricedSessionNode();
  if (sessionNode == nullptr || owner_.GetPricedSubscriptions().GetEntries().IsEmpty()) {
    return false;
  }
  NodePathMatcher matcher;
  // As the removal builds it: patterns below the session node, a leading '/' dropped.
  (void)matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, request, "");
  OwnReportSearch search{this, owner_.IsReflectedToSelf()};
  NodePathWalk walk(matcher, &FindOwnRemovalReportCallback, walker, *sessionNode, true, &search);
  // A walk out of steps is priced as though the asker heard of it.
  return !walk.Continue(kMaxPricingSteps) || search.found;
}

int MessagePricing::CountOwnersCallback(StorageReflectSession& /*walker*/, DataNode& node,
                                        void* userData) {
  auto& count = *static_cast<ReceiverCount*>(userData);
  uint32_t ownerID = 0;
  if (count.owner->FindPeerOwnerOf(node, ownerID) &&
      (ownerID != count.ownID || count.includeSelf) && !count.receivers->ContainsKey(ownerID)) {
    (void)count.receivers->Put(ownerID, true);
  }
  return count.IsFull() ? kEndWalk : kContinueAtSessionLevel;
}

bool MessagePricing::AddRouteReceivers(const NodePathMatcher& matcher,
                                       Hashtable<uint32_t, bool>& receivers, uint32_t ceiling,
                                       StorageReflectSession& walker) const {
  DataNode* root = owner_.GetPricedTreeRoot();
  if (root == nullptr) return true;
  ReceiverCount count{&owner_, sessionID_, &receivers, ceiling, owner_.IsReflectedToSelf()};
  // Steps are the nodes visited, matched or not: a pattern that matches nothing in a wide level
  // is bounded as well as one that matches everything.
  NodePathWalk walk(matcher, &CountOwnersCallback, walker, *root, true, &count);
  return walk.Continue(kMaxPricingSteps);
}

}  // namespace kit
