/*
 * Tracks batches for the gateway message receiver. A batch opens on the first Message delivered
 * while the nest count is above 0, and closes when the count returns to 0. Nested input calls
 * therefore share one batch.
 */
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"

#include "kit/support/Log.h"

namespace kit {

void AbstractGatewayMessageReceiver::AfterMessageReceivedFromGateway(const MessageRef& /*msg*/,
                                                                     void* /*userData*/) {}

void AbstractGatewayMessageReceiver::BeginMessageReceivedFromGatewayBatch() {}

void AbstractGatewayMessageReceiver::EndMessageReceivedFromGatewayBatch() {}

void AbstractGatewayMessageReceiver::CallMessageReceivedFromGateway(const MessageRef& msg,
                                                                    void* userData) {
  // At count 0 no input call is bracketed, so the Message is delivered outside any batch.
  if (inputNestCount_ > 0 && !batchBegun_) {
    batchBegun_ = true;
    BeginMessageReceivedFromGatewayBatch();
  }
  // A null Message keeps the previous what code but is still delivered.
  if (msg) lastReceivedWhat_ = msg->what;
  MessageReceivedFromGateway(msg, userData);
  AfterMessageReceivedFromGateway(msg, userData);
}

void AbstractGatewayMessageReceiver::DecrementInputNestCount() {
  KIT_ASSERT(inputNestCount_ > 0, "NestCount Decremented to below zero!");
  --inputNestCount_;
  if (inputNestCount_ == 0 && batchBegun_) {
    // Cleared first: the end call may start another input call on this receiver.
    batchBegun_ = false;
    EndMessageReceivedFromGatewayBatch();
  }
}

}  // namespace kit
