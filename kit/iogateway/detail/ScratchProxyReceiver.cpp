/*
 * Forwards each of the four receiver callbacks to the matching Synchronous* operation on the
 * gateway, passing along the caller's receiver, which may be null. The gateway then decides what
 * reaches that receiver.
 */
#include "kit/iogateway/detail/ScratchProxyReceiver.h"

#include "kit/iogateway/AbstractMessageIOGateway.h"

namespace kit {

void ScratchProxyReceiver::MessageReceivedFromGateway(const MessageRef& msg, void* userData) {
  gateway_.SynchronousMessageReceivedFromGateway(msg, userData, receiver_);
}

void ScratchProxyReceiver::AfterMessageReceivedFromGateway(const MessageRef& msg, void* userData) {
  gateway_.SynchronousAfterMessageReceivedFromGateway(msg, userData, receiver_);
}

void ScratchProxyReceiver::BeginMessageReceivedFromGatewayBatch() {
  gateway_.SynchronousBeginMessageReceivedFromGatewayBatch(receiver_);
}

void ScratchProxyReceiver::EndMessageReceivedFromGatewayBatch() {
  gateway_.SynchronousEndMessageReceivedFromGatewayBatch(receiver_);
}

}  // namespace kit
