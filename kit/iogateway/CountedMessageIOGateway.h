#ifndef KIT_IOGATEWAY_COUNTEDMESSAGEIOGATEWAY_H
#define KIT_IOGATEWAY_COUNTEDMESSAGEIOGATEWAY_H

#include <cstdint>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/support/Status.h"

namespace kit {

// A MessageIOGateway that keeps the flattened size of what waits in its outgoing queue, so an
// owner can see how far a slow peer has fallen behind.
class CountedMessageIOGateway : public MessageIOGateway {
 public:
  explicit CountedMessageIOGateway(uint32_t outgoingEncoding = MESSAGE_ENCODING_DEFAULT)
      : MessageIOGateway(outgoingEncoding) {}

  Status AddOutgoingMessage(const MessageRef& msg) override;
  void Reset() override;

  // Flattened bytes of the queued Messages (null entries count nothing).
  uint32_t GetOutgoingByteCount() const { return outgoingByteCount_; }

 protected:
  Status PopNextOutgoingMessage(MessageRef& retMsg) override;

 private:
  uint32_t outgoingByteCount_ = 0;
};

using CountedMessageIOGatewayRef = Ref<CountedMessageIOGateway>;

}  // namespace kit

#endif
