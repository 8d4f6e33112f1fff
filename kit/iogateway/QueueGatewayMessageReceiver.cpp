/*
 * Appends every delivered Message to its queue, ignoring user data and any append failure.
 */
#include "kit/iogateway/QueueGatewayMessageReceiver.h"

namespace kit {

void QueueGatewayMessageReceiver::MessageReceivedFromGateway(const MessageRef& msg,
                                                             void* /*userData*/) {
  (void)messages_.AddTail(msg);
}

}  // namespace kit
