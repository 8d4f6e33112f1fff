/*
 * Keeps a 32-bit running total of the flattened sizes of queued Messages. The total is raised
 * after each successful add and lowered after each successful pop, both on top of
 * MessageIOGateway's own handling, and Reset zeroes it.
 */
#include "kit/iogateway/CountedMessageIOGateway.h"

namespace kit {

namespace {

uint32_t SizeOf(const MessageRef& msg) { return msg ? msg->FlattenedSize() : 0; }

}  // namespace

Status CountedMessageIOGateway::AddOutgoingMessage(const MessageRef& msg) {
  const bool wasEmpty = GetOutgoingMessageQueue().IsEmpty();
  const Status status = MessageIOGateway::AddOutgoingMessage(msg);
  if (status.IsError()) return status;
  const uint32_t size = SizeOf(msg);
  // Adding to an empty queue restarts the total at this Message's size, dropping whatever stale
  // value remained.
  if (wasEmpty) {
    outgoingByteCount_ = size;
  } else {
    // Saturates: a count that wrapped would claim the queue is nearly empty.
    outgoingByteCount_ = (UINT32_MAX - outgoingByteCount_ < size) ? UINT32_MAX : outgoingByteCount_ + size;
  }
  return status;
}

Status CountedMessageIOGateway::PopNextOutgoingMessage(MessageRef& retMsg) {
  const Status status = MessageIOGateway::PopNextOutgoingMessage(retMsg);
  if (status.IsError()) return status;
  const uint32_t size = SizeOf(retMsg);
  // An empty queue after the pop means nothing waits, so the total is 0 whatever it said before.
  outgoingByteCount_ = GetOutgoingMessageQueue().IsEmpty()
                           ? 0
                           : (outgoingByteCount_ > size ? outgoingByteCount_ - size : 0);
  return status;
}

void CountedMessageIOGateway::Reset() {
  MessageIOGateway::Reset();
  outgoingByteCount_ = 0;
}

}  // namespace kit
