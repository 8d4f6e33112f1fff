#ifndef KIT_IOGATEWAY_ABSTRACTGATEWAYMESSAGERECEIVER_H
#define KIT_IOGATEWAY_ABSTRACTGATEWAYMESSAGERECEIVER_H

#include <cstdint>

#include "kit/message/Message.h"

namespace kit {

// What a gateway hands its incoming Messages to (in practice the owning session). All Messages
// delivered during one outermost input call fall between one BeginMessageReceivedFromGatewayBatch
// and one EndMessageReceivedFromGatewayBatch, so a receiver can act once per burst (flush a
// reply, update a view) instead of once per Message; an input call that delivers nothing makes
// neither call.
//
// Whoever calls a gateway's DoInputImplementation with a receiver brackets the call:
//
//   receiver.IncrementInputNestCount();
//   const IoResult result = gateway.DoInputImplementation(receiver, maxBytes);
//   receiver.DecrementInputNestCount();   // ends the batch when the outermost call is over
//
// and a gateway delivers each Message with CallMessageReceivedFromGateway.
class AbstractGatewayMessageReceiver {
 public:
  AbstractGatewayMessageReceiver() = default;
  virtual ~AbstractGatewayMessageReceiver() = default;

  AbstractGatewayMessageReceiver(const AbstractGatewayMessageReceiver&) = delete;
  AbstractGatewayMessageReceiver& operator=(const AbstractGatewayMessageReceiver&) = delete;

  virtual void MessageReceivedFromGateway(const MessageRef& msg, void* userData) = 0;
  virtual void AfterMessageReceivedFromGateway(const MessageRef& msg, void* userData);
  virtual void BeginMessageReceivedFromGatewayBatch();
  virtual void EndMessageReceivedFromGatewayBatch();

  // Delivers one Message: opens the batch first when an input call is running and none is open.
  void CallMessageReceivedFromGateway(const MessageRef& msg, void* userData = nullptr);

  // Brackets one input call on this receiver (see above). Decrementing a count that is already
  // 0 is a programming error.
  void IncrementInputNestCount() { ++inputNestCount_; }
  void DecrementInputNestCount();

  uint32_t GetInputNestCount() const { return inputNestCount_; }
  bool IsBatchBegun() const { return batchBegun_; }
  // The what code of the last Message delivered (0 before any).
  uint32_t GetLastReceivedWhatCode() const { return lastReceivedWhat_; }

 private:
  uint32_t lastReceivedWhat_ = 0;
  bool batchBegun_ = false;
  uint32_t inputNestCount_ = 0;
};

}  // namespace kit

#endif
