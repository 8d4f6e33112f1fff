/*
 * Ties one storage session into the server's shared node tree and takes it out again. The first
 * session to attach creates the StorageSharedState and parks its pointer in the central state.
 * Each session then adds its host node (if missing) and its own session node, and grants itself
 * privileges from the "priv" patterns. On detach it frees what it stored and removes its nodes. It
 * also removes the shared state once the root is left empty. The rest fans node changes out to
 * subscribing sessions, keeps the subscriber-table counts and pushes gathered reports for every
 * session until none is dirty.
 */
#include "kit/reflector/StorageReflectSession.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kit/reflector/ReflectServer.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace {

// Node names at depth 1 (hosts) and 2 (sessions) below the root.
constexpr uint32_t kSessionNodeDepth = 2;

// The text that privilege patterns are matched against: the host-name text, or for a valid
// IPv4 address (also in its IPv4-mapped IPv6 form) its plain dotted text.
String PrivilegeClientText(const String& hostName) {
  IPAddress address;
  // A host name that does not parse, or parses to an IPv6 address that is not IPv4-mapped, is
  // matched exactly as given.
  if (address.SetFromString(hostName).IsOK() && address.IsValid() && address.IsIPv4()) {
    return address.ToString(false, true);
  }
  return hostName;
}

}  // namespace

StorageReflectSession::StorageReflectSession() : parameters_(STORAGE_RESULT_PARAMETERS) {}

StorageReflectSession::~StorageReflectSession() = default;

// ---- Attaching and detaching ----

Status StorageReflectSession::FindOrCreateSharedState() {
  Message& centralState = GetCentralState();
  void* found = nullptr;
  if (centralState.FindPointer(StorageSharedState::kCentralStateFieldName, 0, found).IsOK() &&
      found != nullptr) {
    sharedState_ = static_cast<StorageSharedState*>(found);
    return StatusOK;
  }

  const MessageRef rootPayload = GetMessageFromPool();
  if (!rootPayload) return OutOfMemory;
  const DataNodeRef root = ObtainPooledDataNode(String(), rootPayload);
  if (!root) return OutOfMemory;
  std::unique_ptr<StorageSharedState> state = KIT_NEW_UNIQUE(StorageSharedState)(root);
  if (!state) return OutOfMemory;
  (void)centralState.RemoveName(StorageSharedState::kCentralStateFieldName);
  if (centralState.AddPointer(StorageSharedState::kCentralStateFieldName, state.get()).IsError()) {
    return OutOfMemory;
  }
  sharedState_ = state.release();  // owned through the central state from here on
  return StatusOK;
}

Status StorageReflectSession::AttachedToServer() {
  Status status = DumbReflectSession::AttachedToServer();
  if (status.IsError()) return status;
  if (FindOrCreateSharedState().IsError()) return OutOfMemory;

  DataNode& root = sharedState_->GetRoot();
  const String& hostName = GetHostName();
  DataNodeRef hostNode = root.GetChild(hostName);
  if (!hostNode) {
    const MessageRef payload = GetMessageFromPool();
    hostNode = payload ? ObtainPooledDataNode(hostName, payload) : DataNodeRef(OutOfMemory);
    if (!hostNode || root.PutChild(hostNode, this, this).IsError()) {
      CleanupSession();
      KIT_WARN_OUT_OF_MEMORY();
      return OutOfMemory;
    }
  }

  const String& idText = GetSessionIDString();
  // A duplicate ID replaces the older node under the same name. The older session's CleanupSession
  // then compares against its own sessionNode_ and leaves this one in place.
  if (hostNode->HasChild(idText)) {
    KIT_LOG(LogLevel::Warning, "WARNING:  Non-unique session id [%s] being overwritten!\n",
            idText.Cstr());
  }

  SetSessionRootPath(String("/") + hostName + "/" + idText);

  const MessageRef sessionPayload = GetMessageFromPool();
  const DataNodeRef sessionNode =
      sessionPayload ? ObtainPooledDataNode(idText, sessionPayload) : DataNodeRef(OutOfMemory);
  if (!sessionNode) {
    CleanupSession();
    KIT_WARN_OUT_OF_MEMORY();
    return OutOfMemory;
  }

  GrantPrivileges();

  sessionNode_ = sessionNode;
  status = hostNode->PutChild(sessionNode_, this, this);
  if (status.IsError()) {
    CleanupSession();
    return status;
  }

  // The new host and session nodes may have queued reports for sessions that subscribe to them;
  // they go out now rather than at the next command.
  PushSubscriptionMessages();

  int32_t maxNodes = 0;
  // Without "!Mns" in the central state, the node limit stays whatever storage_ holds by default.
  if (GetCentralState().FindInt32(PR_NAME_MAX_NODES_PER_SESSION, 0, maxNodes).IsOK()) {
    storage_.SetNodeLimit(static_cast<uint32_t>(maxNodes));
  }
  // Only now does this session count as an attached peer connection in the shared receiver counts.
  UpdateReceiverCounts();
  return StatusOK;
}

void StorageReflectSession::GrantPrivileges() {
  const String clientText = PrivilegeClientText(GetHostName());
  const Message& centralState = GetCentralState();
  uint32_t bits = 0;
  for (int32_t level = 0; level < kNumPrivilegeLevels; ++level) {
    const String fieldName = String::Format("priv%i", level);
    const String* pattern = nullptr;
    for (uint32_t i = 0; centralState.FindString(fieldName, i, pattern).IsOK(); ++i) {
      const StringMatcher matcher(*pattern, true);
      if (!matcher.Match(clientText.Cstr())) continue;
      bits |= level == PR_PRIVILEGE_ALL ? 0xFFFFFFFFu : (1u << level);
      break;
    }
  }
  // With no match, no "!Priv" field is written, so HasPrivilege answers false for every bit.
  if (bits != 0) {
    (void)parameters_.ReplaceInt32(true, PR_NAME_PRIVILEGE_BITS, 0, static_cast<int32_t>(bits));
  }
}

void StorageReflectSession::AboutToDetachFromServer() {
  // What was still to be sent to the client, and what it asked for after it, go with it.
  DropContinuedReplies();
  // Replies are dropped first, so nothing paged for this client is still waiting when its nodes
  // and counts go.
  CleanupSession();
  DumbReflectSession::AboutToDetachFromServer();
}

void StorageReflectSession::CleanupSession() {
  if (sharedState_ != nullptr) {
    // Released before the tree changes, so the shared counts stop treating this session as a
    // receiver while its removals are reported.
    UpdateReceiverCounts(false);
    // The session's nodes go with its session node below: so does what they counted.
    storage_.ReleaseAll();
    DataNode& root = sharedState_->GetRoot();
    const DataNodeRef hostNode = root.GetChild(GetHostName());
    if (hostNode) {
      // Only our own node: one that replaced it under the same name belongs to its new owner.
      const DataNodeRef ownNode = hostNode->GetChild(GetSessionIDString());
      if (ownNode && ownNode == sessionNode_) {
        (void)hostNode->RemoveChild(GetSessionIDString(), this, true, nullptr);
      }
      if (!hostNode->GetNumChildren()) {
        (void)root.RemoveChild(hostNode->GetNodeName(), this, true, nullptr);
      }
      // The removals of the session node and an emptied host node are reported to subscribers now,
      // while this session can still push them.
      PushSubscriptionMessages();
    }

    // Other hosts remain: only this session's counts and the cached subscriber tables that name it
    // go. An empty root instead ends the shared state. Its central-state pointer is removed only
    // if it still points here, and the next attach creates a new one.
    if (root.GetNumChildren() > 0) {
      DropAllSubscriptionCounts();
      sharedState_->GetSubscriberTables().DropCachedTablesContaining(GetSessionID());
    } else {
      Message& centralState = GetCentralState();
      void* stored = nullptr;
      if (centralState.FindPointer(StorageSharedState::kCentralStateFieldName, 0, stored).IsOK() &&
          stored == sharedState_) {
        (void)centralState.RemoveName(StorageSharedState::kCentralStateFieldName);
      }
      delete sharedState_;
    }
  }
  // Reset on every path, including a failed attach that never found the shared state, so a second
  // call does nothing.
  sharedState_ = nullptr;
  sessionNode_.Reset();
  pendingReports_.Clear();
  outgoing_.StopWatching();
}

bool StorageReflectSession::HasPrivilege(int32_t bit) const {
  // Bits outside 0..31 would be an invalid shift; they, like a missing "!Priv", mean no privilege.
  // Example: bits 2 gives true for bit 1 only.
  if (bit < 0 || bit > 31) return false;
  int32_t bits = 0;
  if (parameters_.FindInt32(PR_NAME_PRIVILEGE_BITS, 0, bits).IsError()) return false;
  return ((static_cast<uint32_t>(bits) >> bit) & 1u) != 0;
}

void StorageReflectSession::AddExtraParameters(Message& /*parametersReply*/) {}

namespace {

// Counts node itself and every descendant, adding each payload's flattened size. A session node
// with two childless children adds 3 nodes.
void CountSubtree(const DataNode& node, uint32_t& numNodes, uint32_t& numNodeBytes) {
  ++numNodes;
  if (node.GetData()) numNodeBytes += node.GetData()->FlattenedSize();
  if (const DataNodeRefTable* children = node.GetChildren()) {
    for (auto it = children->GetIterator(); it.HasData(); ++it) {
      CountSubtree(*it.GetValue(), numNodes, numNodeBytes);
    }
  }
}

}  // namespace

void StorageReflectSession::AccumulateStatistics(uint32_t& numCachedSubscriberTables,
                                                 uint32_t& numNodes,
                                                 uint32_t& numNodeBytes) const {
  DumbReflectSession::AccumulateStatistics(numCachedSubscriberTables, numNodes, numNodeBytes);
  if (sharedState_ != nullptr) {
    const uint32_t cached = sharedState_->GetSubscriberTables().GetNumCachedTables();
    // The subscriber tables belong to the shared state, so every session reports the same number.
    // The largest is kept instead of a sum, which would count the tables once per session.
    if (cached > numCachedSubscriberTables) numCachedSubscriberTables = cached;
  }
  if (sessionNode_) CountSubtree(*sessionNode_, numNodes, numNodeBytes);
}

DataNodeRef StorageReflectSession::GetSessionSubtreeNode(const String& patternPath) const {
  if (!sessionNode_) return DataNodeRef();
  DataNode* found = sessionNode_->FindFirstMatchingNode(patternPath.Cstr(), -1);
  return DataNodeRef(found);
}

StorageReflectSession* StorageReflectSession::GetOwnerSession(const DataNode& node) const {
  // Clause 2 of the path is the session ID text. Root and host nodes have none and get null, as
  // does an ID whose session is not a storage session.
  const String* idText = node.GetPathClause(kSessionNodeDepth);
  if (idText == nullptr || !IsAttachedToServer()) return nullptr;
  const AbstractReflectSessionRef owner = GetSession(*idText);
  return dynamic_cast<StorageReflectSession*>(owner.get());
}

bool StorageReflectSession::IsOwnNodeHiddenFromQueries(const DataNode& node) const {
  // A session's own nodes are left out of its queries only when it neither reflects to itself nor
  // uses indexing.
  if (indexingPresent_ || (GetReflectFlags() & kReflectToSelf) != 0) return false;
  const String* idText = node.GetPathClause(kSessionNodeDepth);
  return idText != nullptr && *idText == GetSessionIDString();
}

// ---- Change reports ----

void StorageReflectSession::NotifySubscribersThatNodeChanged(DataNode& node,
                                                             const MessageRef& oldData,
                                                             NodeChangeFlags flags) {
  const ConstRef<SubscriberTable> table =
      DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  if (!table || !IsAttachedToServer()) return;
  const bool reflectToSelf = (GetReflectFlags() & kReflectToSelf) != 0;
  // The table is immutable and kept here, so a subscriber that changes counts meanwhile does not
  // disturb the walk.
  for (auto it = table->GetTable().GetIterator(); it.HasData(); ++it) {
    const uint32_t sessionNumber = it.GetKey();
    // The writer hears of its own change only with kReflectToSelf. Index changes below are sent to
    // the writer too, whatever its flags.
    if (sessionNumber == GetSessionID() && !reflectToSelf) continue;
    const AbstractReflectSessionRef subscriber = GetSession(sessionNumber);
    if (auto* storage = dynamic_cast<StorageReflectSession*>(subscriber.get())) {
      storage->NodeChanged(node, oldData, flags);
    }
  }
}

void StorageReflectSession::NotifySubscribersThatNodeIndexChanged(DataNode& node, char operation,
                                                                  uint32_t position,
                                                                  const String& childName) {
  const ConstRef<SubscriberTable> table =
      DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
  if (!table || !IsAttachedToServer()) return;
  for (auto it = table->GetTable().GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef subscriber = GetSession(it.GetKey());
    if (auto* storage = dynamic_cast<StorageReflectSession*>(subscriber.get())) {
      storage->NodeIndexChanged(node, operation, position, childName);
    }
  }
}

Status StorageReflectSession::AddNodeUpdateToMessage(Message& msg, const String& path,
                                                     const MessageRef& optPayload) const {
  // A null payload means the node was removed, so its path is listed under "!SnRd" instead of
  // carrying data.
  if (!optPayload) return msg.AddString(PR_NAME_REMOVED_DATAITEMS, path);
  return msg.AddMessage(path, optPayload);
}

Status StorageReflectSession::PruneSupersededUpdate(Message& msg, const String& path) const {
  return msg.RemoveName(path);
}

Status StorageReflectSession::AddIndexUpdateToMessage(Message& msg, const String& path,
                                                      char operation, uint32_t position,
                                                      const String& childName) const {
  // Example: operation 'i', position 3, childName "I7" gives the text "i3:I7".
  return msg.AddString(path, String::Format("%c%u:", operation, position) + childName);
}

void StorageReflectSession::NodeAttachedToParent(DataNode& node) {
  if (!IsAttachedToServer()) return;
  // This session counts as well, so its own subscriptions see the nodes it creates. Sessions that
  // are not storage sessions, or are without shared state, are skipped.
  for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
    auto* storage = dynamic_cast<StorageReflectSession*>(it.GetValue().get());
    if (storage == nullptr || storage->sharedState_ == nullptr) continue;
    storage->subscriptions_.CountOn(storage->sharedState_->GetSubscriberTables(), node);
  }
}

void StorageReflectSession::ChangeSubscriptionCount(DataNode& node, int32_t delta) {
  if (delta == 0 || sharedState_ == nullptr) return;
  subscriptions_.ChangeCount(sharedState_->GetSubscriberTables(), node, delta);
}

void StorageReflectSession::UpdateSubscriptionCounts(const NodePathMatcher& matcher,
                                                     int32_t delta) {
  if (sharedState_ == nullptr) return;
  subscriptions_.UpdateCounts(sharedState_->GetSubscriberTables(), *this, sharedState_->GetRoot(),
                              matcher, delta);
}

void StorageReflectSession::DropAllSubscriptionCounts() {
  if (sharedState_ == nullptr) return;
  // Adds what this drop walked to the running total that GetNumNodesLookedAtOnDetach reports.
  numNodesLookedAtOnDetach_ +=
      subscriptions_.DropAllCounts(sharedState_->GetSubscriberTables(), sharedState_->GetRoot());
}

void StorageReflectSession::PushSubscriptionMessages() {
  if (sharedState_ == nullptr || !IsAttachedToServer()) return;
  StorageSharedState& shared = *sharedState_;
  while (shared.IsDirty()) {
    // Cleared before the sweep, so a report that a send queues for any session sets the flag again
    // and causes another round.
    shared.SetDirty(false);
    for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
      const AbstractReflectSessionRef session = it.GetValue();
      auto* storage = dynamic_cast<StorageReflectSession*>(session.get());
      if (storage == nullptr) continue;
      storage->pendingReports_.Send();
    }
  }
}

}  // namespace kit
