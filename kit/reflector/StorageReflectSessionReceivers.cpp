// Whom a storage session's input reaches: the ceiling a read is priced for before anything is
// parsed, and the shared counts it rests on; the exact count for each Message once it is parsed
// is MessagePricing's, up to that ceiling.
//
// Before a Message is read nothing tells whom it reaches: a reply reaches this session, a node
// write the sessions subscribing to what it writes, a user Message the storage sessions it names
// that take others' Messages (kOthersToClient) or, broadcast, every other session. So the
// ceiling (GetMaxReceiversOfInput) is this one, the other peer connections that subscribe to
// anything or take others' Messages, and, with kClientToOthers, the peer connections that are
// not storage sessions.

#include <algorithm>

#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"

namespace kit {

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
  return pricing_.Count(msg, GetMaxReceiversOfInput(numPeerConnections), *this);
}

DataNode* StorageReflectSession::GetPricedTreeRoot() const {
  return sharedState_ != nullptr ? &sharedState_->GetRoot() : nullptr;
}

const NodePathMatcher* StorageReflectSession::FindDefaultRoute() const {
  return parameters_.HasName(PR_NAME_KEYS, TYPE_STRING) ? &defaultRoute_ : nullptr;
}

bool StorageReflectSession::FindPeerOwnerOf(const DataNode& node, uint32_t& sessionID) const {
  const StorageReflectSession* owner = GetOwnerSession(node);
  if (owner == nullptr || !owner->IsPeerConnection()) return false;
  sessionID = owner->GetSessionID();
  return true;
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
