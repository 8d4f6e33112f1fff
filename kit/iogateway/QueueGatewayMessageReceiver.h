#ifndef KIT_IOGATEWAY_QUEUEGATEWAYMESSAGERECEIVER_H
#define KIT_IOGATEWAY_QUEUEGATEWAYMESSAGERECEIVER_H

#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/message/Message.h"
#include "kit/support/Queue.h"

namespace kit {

// Keeps every Message delivered to it, in order (user data is ignored).
class QueueGatewayMessageReceiver : public AbstractGatewayMessageReceiver {
 public:
  // A Message that cannot be queued (out of memory) is dropped.
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;

  Queue<MessageRef>& GetMessages() { return messages_; }
  const Queue<MessageRef>& GetMessages() const { return messages_; }

 private:
  Queue<MessageRef> messages_;
};

}  // namespace kit

#endif
