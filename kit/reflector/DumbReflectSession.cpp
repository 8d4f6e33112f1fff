#include "kit/reflector/DumbReflectSession.h"

namespace kit {

void DumbReflectSession::MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) {
  if ((reflectFlags_ & kClientToOthers) == 0) return;
  BroadcastToAllSessions(msg, nullptr, (reflectFlags_ & kReflectToSelf) != 0);
}

void DumbReflectSession::MessageReceivedFromSession(AbstractReflectSession& from,
                                                    const MessageRef& msg, void* /*userData*/) {
  if (&from != this && (reflectFlags_ & kOthersToClient) == 0) return;
  if (DropReflectedMessage(from)) return;  // a slow reader's queue is over its soft limit
  // Without a gateway, or with a hosed one, the Message is simply not sent.
  (void)AddOutgoingMessage(msg);
}

uint32_t DumbReflectSession::GetNumReceiversOfInput(uint32_t numPeerConnections) const {
  uint32_t numReceivers = 0;
  if ((reflectFlags_ & kClientToOthers) != 0) {
    numReceivers = IsPeerConnection() && numPeerConnections > 0 ? numPeerConnections - 1
                                                                : numPeerConnections;
  }
  if ((reflectFlags_ & kReflectToSelf) != 0 || numReceivers == 0) ++numReceivers;
  return numReceivers;
}

}  // namespace kit
