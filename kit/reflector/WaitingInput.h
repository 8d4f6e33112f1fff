#ifndef KIT_REFLECTOR_WAITINGINPUT_H
#define KIT_REFLECTOR_WAITINGINPUT_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/reflector/InputAdmission.h"
#include "kit/support/Queue.h"

namespace kit {

// The Messages a storage session's client sent that wait, and the one rule for when they go.
//
// A Message waits when anything waits before it: a reply of the session being paged, or an
// earlier Message not paid for yet. Otherwise it is priced: it goes when its price fits, waits
// when it does not fit yet (the input is held until its address has paid), and is dropped when
// it could never fit. Waiting Messages go strictly in order: the head goes when no reply waits
// and its price fits; it is priced again at each read, and a refused one is dropped. What a
// Message that went hands on (the items of a '!Pc=' batch, however nested) is priced with it,
// and what it defers in turn (the items after a reply it started) goes before the rest.
//
// A frame over the gateway's size limit waits in the gateway instead, unparsed (a plain one
// unread, which closes the peer's window): no Message is made of it, nor of what follows it,
// until it fits.
//
// Threads: the server's event-loop thread. Out of memory, a Message that would wait is dropped
// (logged): handled now, it would overtake what waits before it or overdraw its address.
class WaitingInput {
 public:
  // What the queue asks of the session whose input it keeps.
  class Owner {
   public:
    // Whether a reply of the session waits to be continued.
    virtual bool IsReplyWaiting() const = 0;
    // Whether msg may be handled now, waits for its address's room, or could never fit.
    virtual InputAdmission::Verdict AdmitInput(const Message& msg) = 0;
    // Handles msg, a waiting Message whose turn has come.
    virtual void HandleWaitingMessage(const MessageRef& msg) = 0;

   protected:
    ~Owner() = default;
  };

  explicit WaitingInput(Owner& owner) : owner_(owner) {}

  // Whether msg, a Message of the client (or one a Message that went hands on), is handled now;
  // otherwise it waits in its place, or was refused.
  bool MayGoNow(const MessageRef& msg);
  // Handles the waiting Messages whose turn has come, in order, each priced first.
  void HandleThoseDue();

  // Items of a batch being handled go with it (batches nest).
  void EnterBatch() { ++batchDepth_; }
  void LeaveBatch() { --batchDepth_; }
  uint32_t GetBatchDepth() const { return batchDepth_; }

  bool HasItems() const { return queue_.HasItems(); }
  // The head waits for its address's room (not for a reply).
  bool IsHeld() const { return queue_.HasItems() && !owner_.IsReplyWaiting(); }
  // What waits is dropped (the session goes, or its peer did).
  void Clear();

 private:
  void Keep(const MessageRef& msg);

  Owner& owner_;
  Queue<MessageRef> queue_;
  uint32_t batchDepth_ = 0;
  // While a waiting Message is handled: what it defers goes before the rest, in order.
  bool handlingHead_ = false;
  uint32_t numDeferredByHead_ = 0;
};

}  // namespace kit

#endif
