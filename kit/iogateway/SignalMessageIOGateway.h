#ifndef KIT_IOGATEWAY_SIGNALMESSAGEIOGATEWAY_H
#define KIT_IOGATEWAY_SIGNALMESSAGEIOGATEWAY_H

#include <cstdint>

#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"

namespace kit {

// Sits on a wake-up socket: every read that brings bytes (however many) delivers the signal
// Message once, so the receiver wakes up once per burst of signals. Output is thrown away.
class SignalMessageIOGateway : public AbstractMessageIOGateway {
 public:
  // Bytes taken from the wake-up socket per read; the bytes carry no meaning.
  static constexpr uint32_t kReadChunkBytes = 256;

  // signalMessage may be null: receivers are then handed a null MessageRef.
  explicit SignalMessageIOGateway(const MessageRef& signalMessage = MessageRef())
      : signalMessage_(signalMessage) {}

  bool HasBytesToOutput() const override { return false; }
  // Drops every queued Message; success with 0 bytes.
  IoResult DoOutputImplementation(uint32_t maxBytes = kUnlimitedBytes) override;
  // "Bad Object" without a data I/O; otherwise the read's own result.
  IoResult DoInputImplementation(AbstractGatewayMessageReceiver& receiver,
                                 uint32_t maxBytes = kUnlimitedBytes) override;

  const MessageRef& GetSignalMessage() const { return signalMessage_; }

 private:
  MessageRef signalMessage_;
};

using SignalMessageIOGatewayRef = Ref<SignalMessageIOGateway>;

}  // namespace kit

#endif
