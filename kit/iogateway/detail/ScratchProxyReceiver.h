#ifndef KIT_IOGATEWAY_DETAIL_SCRATCHPROXYRECEIVER_H
#define KIT_IOGATEWAY_DETAIL_SCRATCHPROXYRECEIVER_H

#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/message/Message.h"

namespace kit {

class AbstractMessageIOGateway;

// The receiver a synchronous messaging loop reads into: it routes every delivery through the
// gateway's Synchronous* operations (which may keep a Message, such as a ping reply, to
// themselves) on the way to the caller's receiver. Lives on the stack of that loop.
class ScratchProxyReceiver : public AbstractGatewayMessageReceiver {
 public:
  ScratchProxyReceiver(AbstractMessageIOGateway& gateway,
                       AbstractGatewayMessageReceiver* optReceiver)
      : gateway_(gateway), receiver_(optReceiver) {}

  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;
  void AfterMessageReceivedFromGateway(const MessageRef& msg, void* userData) override;
  void BeginMessageReceivedFromGatewayBatch() override;
  void EndMessageReceivedFromGatewayBatch() override;

 private:
  AbstractMessageIOGateway& gateway_;
  AbstractGatewayMessageReceiver* receiver_;
};

}  // namespace kit

#endif
