#include <algorithm>

#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"

namespace kit {

// Not the flags' answer (DumbReflectSession's): commands, node writes and addressed user
// Messages reach receivers of their own, whatever the flags say about plain reflection.
uint32_t StorageReflectSession::GetNumReceiversOfInput(uint32_t numPeerConnections) const {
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
