// A storage session for the node database's in-process benchmarks: attached to a server whose
// loop never runs, with a gateway but no socket, so what it would send stays in its gateway's
// queue, as for a client that has stopped reading.
#pragma once

#include <cstdint>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace orvane::bench {

class UnconnectedSession : public kit::StorageReflectSession {
 public:
  explicit UnconnectedSession(const char* hostName) : hostName_(hostName) {
    SetGateway(kit::AbstractMessageIOGatewayRef(new kit::MessageIOGateway()));
  }
  kit::String GenerateHostName(const kit::IPAddress& /*address*/,
                               const kit::String& /*defaultHostName*/) const override {
    return hostName_;
  }
  void Command(const kit::MessageRef& msg) { CallMessageReceivedFromGateway(msg, nullptr); }
  const kit::Queue<kit::MessageRef>& Queued() const {
    return GetGateway()->GetOutgoingMessageQueue();
  }
  uint64_t QueuedBytes() const { return GetGateway()->GetNumOutgoingBytes(); }
  void DropOldest() { (void)GetGateway()->RemoveOutgoingMessageAt(0); }

 private:
  kit::String hostName_;
};

}  // namespace orvane::bench
