/*
 * Keeps a queue of outgoing Messages together with outgoingBytes_, the sum of their flattened
 * sizes. Every add, removal, edit, clear and swap updates that sum, and an optional watcher is
 * told when entries leave or the queue is emptied. Subclasses turn the queue into bytes in
 * DoOutputImplementation and report what they take off it. ExecuteSynchronousMessaging runs its
 * own wait loop on the data I/O's sockets: it writes while output remains and reads through a
 * ScratchProxyReceiver when a receiver is given, until IsStillAwaitingSynchronousMessagingReply
 * turns false, the deadline passes or a step fails.
 */
#include "kit/iogateway/AbstractMessageIOGateway.h"

#include <algorithm>
#include <utility>

#include "kit/iogateway/detail/ScratchProxyReceiver.h"
#include "kit/net/SocketWaitSet.h"

namespace kit {

namespace {

// Both tests must pass: a descriptor other than INVALID_SOCKET_DESCRIPTOR, and IsValid true.
bool IsUsableSocket(const ConstSocketRef& socket) {
  return GetSocketDescriptor(socket) != INVALID_SOCKET_DESCRIPTOR && socket->IsValid();
}

// The synchronous loop reads at most this much per call, so that a peer that keeps sending
// cannot keep it from looking at its deadline.
constexpr uint32_t kSynchronousInputBytesPerCall = 64 * 1024;

// The deadline is taken on the monotonic clock, so changes to the wall clock do not move it; the
// loop checks it against TIME_NEVER before comparing.
uint64_t DeadlineAfter(uint64_t timeoutMicros) {
  return SaturatingDeadline(GetMonotonicMicros(), timeoutMicros);
}

}  // namespace

AbstractMessageIOGateway::~AbstractMessageIOGateway() = default;

Status AbstractMessageIOGateway::AddOutgoingMessage(const MessageRef& msg) {
  if (hosed_) return BadObject;
  const Status status = outgoingMessages_.AddTail(msg);
  // The size is counted only once the Message is in the queue; a null entry is queued but adds
  // nothing.
  if (status.IsOK() && msg) outgoingBytes_ += msg->FlattenedSize64();
  return status;
}

Status AbstractMessageIOGateway::RemoveOutgoingMessageAt(uint32_t index) {
  if (index >= outgoingMessages_.GetNumItems()) return BadArgument;
  // The size is read and the reference kept before removal, because afterwards the slot holds the
  // next entry and the watcher still needs the removed Message.
  const MessageRef removed = outgoingMessages_[index];
  const uint64_t size = removed ? removed->FlattenedSize64() : 0;
  const Status status = outgoingMessages_.RemoveItemAt(index);
  if (status.IsOK()) {
    NoteOutgoingBytesTaken(size);
    NoteOutgoingMessageLeft(removed);
  }
  return status;
}

Status AbstractMessageIOGateway::EditOutgoingMessageAt(uint32_t index, QueuedMessageEditor edit,
                                                       void* context) {
  if (index >= outgoingMessages_.GetNumItems() || !outgoingMessages_[index]) return BadArgument;
  MessageRef& slot = outgoingMessages_[index];
  const uint64_t sizeBefore = slot->FlattenedSize64();
  if (slot->GetRefCount() > 1) {
    // Held elsewhere too (another peer's queue, a pending report): edit a copy of our own.
    MessageRef copy = GetMessageFromPool(*slot);
    if (!copy) return OutOfMemory;
    // The original is kept alive until the watcher has heard that it left, since any pointer the
    // watcher holds to it no longer refers to a queued Message.
    const MessageRef original = slot;
    slot = copy;
    NoteOutgoingMessageLeft(original);
  }
  // On removal the count is lowered by sizeBefore, measured before the edit, not by whatever size
  // the edit left.
  if (edit(*slot, context) == QueuedMessageEdit::kRemove) {
    const MessageRef removed = slot;
    (void)outgoingMessages_.RemoveItemAt(index);
    NoteOutgoingBytesTaken(sizeBefore);
    NoteOutgoingMessageLeft(removed);
    return StatusOK;
  }
  const uint64_t sizeAfter = slot->FlattenedSize64();
  // Replaces the old size with the new one, and std::min keeps the subtraction from wrapping.
  // Example: count 1000, 300 before and 450 after gives 1150; count 200, 300 before and 450 after
  // gives 450.
  outgoingBytes_ = outgoingBytes_ - std::min(outgoingBytes_, sizeBefore) + sizeAfter;
  return StatusOK;
}

void AbstractMessageIOGateway::ClearOutgoingMessages() {
  outgoingMessages_.Clear();
  outgoingBytes_ = 0;
  if (queueWatcher_ != nullptr) queueWatcher_->OutgoingMessagesCleared();
}

void AbstractMessageIOGateway::NoteQueuedMessageResized(uint64_t sizeBefore, uint64_t sizeAfter) {
  outgoingBytes_ = outgoingBytes_ - std::min(outgoingBytes_, sizeBefore) + sizeAfter;
}

void AbstractMessageIOGateway::NoteOutgoingMessageTaken(const MessageRef& msg) {
  // An empty queue holds nothing: no need to size the Message.
  NoteOutgoingBytesTaken((outgoingMessages_.IsEmpty() || !msg) ? 0 : msg->FlattenedSize64());
  NoteOutgoingMessageLeft(msg);
}

void AbstractMessageIOGateway::NoteOutgoingBytesTaken(uint64_t size) {
  // The result is clamped: a size larger than the count, or an empty queue, leaves 0 rather than a
  // wrapped value. For example, count 500 and size 700 give 0.
  outgoingBytes_ = (outgoingMessages_.IsEmpty() || size > outgoingBytes_) ? 0 : outgoingBytes_ - size;
}

void AbstractMessageIOGateway::SwapOutgoingMessages(Queue<MessageRef>& otherQueue,
                                                    uint64_t& otherNumBytes) {
  outgoingMessages_.SwapContents(otherQueue);
  std::swap(outgoingBytes_, otherNumBytes);
  // The Messages the watcher knew are now in the other queue, so for the watcher this queue counts
  // as emptied.
  if (queueWatcher_ != nullptr) queueWatcher_->OutgoingMessagesCleared();
}

// The base accepts input at any time, keeps no buffered input or inflation state, and ignores both
// input limits.
bool AbstractMessageIOGateway::IsReadyForInput() const { return true; }

bool AbstractMessageIOGateway::HasBufferedInput() const { return false; }

void AbstractMessageIOGateway::SetInputMessageSizeLimit(uint32_t /*maxBytes*/) {}

bool AbstractMessageIOGateway::IsInputHeldBySizeLimit() const { return false; }

void AbstractMessageIOGateway::SetInputMessageRefusalLimit(uint32_t /*maxBytes*/) {}

uint64_t AbstractMessageIOGateway::GetNumInputMessagesRefused() const { return 0; }

bool AbstractMessageIOGateway::HoldsInflationRoom() const { return false; }

uint64_t AbstractMessageIOGateway::GetOutputStallLimit() const {
  return dataIO_ ? dataIO_->GetOutputStallLimit() : TIME_NEVER;
}

void AbstractMessageIOGateway::Shutdown() {
  if (dataIO_) dataIO_->Shutdown();
}

void AbstractMessageIOGateway::Reset() {
  // Unlike ClearOutgoingMessages, this also clears hosed; the data I/O is left as it is.
  outgoingMessages_.Clear();
  outgoingBytes_ = 0;
  if (queueWatcher_ != nullptr) queueWatcher_->OutgoingMessagesCleared();
  hosed_ = false;
}

void AbstractMessageIOGateway::FlushOutput() {
  if (dataIO_) dataIO_->FlushOutput();
}

void AbstractMessageIOGateway::SetDataIO(const DataIORef& dataIO) {
  dataIO_ = dataIO;
  // dynamic_cast yields null both for a channel that is not a PacketDataIO and for a null dataIO_,
  // which means stream mode with a maximum packet size of 0.
  packetDataIO_ = dynamic_cast<PacketDataIO*>(dataIO_.get());
  maximumPacketSize_ = packetDataIO_ != nullptr ? packetDataIO_->GetMaximumPacketSize() : 0;
}

IoResult AbstractMessageIOGateway::DoOutput(uint32_t maxBytes) {
  const IoResult result = DoOutputImplementation(maxBytes);
  // Subclasses may take Messages off the queue without reporting them: an empty queue holds
  // nothing, whatever the count says.
  if (outgoingMessages_.IsEmpty()) outgoingBytes_ = 0;
  // The flush happens only when this call moved bytes and left nothing to send, so a call that
  // wrote nothing does not flush again.
  if (result.GetByteCount() > 0 && flushOnEmpty_ && !HasBytesToOutput()) FlushOutput();
  return result;
}

void AbstractMessageIOGateway::MessageReceivedFromGateway(const MessageRef& msg,
                                                          void* /*userData*/) {
  (void)AddOutgoingMessage(msg);
}

bool AbstractMessageIOGateway::IsStillAwaitingSynchronousMessagingReply() const {
  return HasBytesToOutput();
}

void AbstractMessageIOGateway::SynchronousMessageReceivedFromGateway(
    const MessageRef& msg, void* userData, AbstractGatewayMessageReceiver* receiver) {
  if (receiver != nullptr) receiver->MessageReceivedFromGateway(msg, userData);
}

void AbstractMessageIOGateway::SynchronousAfterMessageReceivedFromGateway(
    const MessageRef& msg, void* userData, AbstractGatewayMessageReceiver* receiver) {
  if (receiver != nullptr) receiver->AfterMessageReceivedFromGateway(msg, userData);
}

void AbstractMessageIOGateway::SynchronousBeginMessageReceivedFromGatewayBatch(
    AbstractGatewayMessageReceiver* receiver) {
  if (receiver != nullptr) receiver->BeginMessageReceivedFromGatewayBatch();
}

void AbstractMessageIOGateway::SynchronousEndMessageReceivedFromGatewayBatch(
    AbstractGatewayMessageReceiver* receiver) {
  if (receiver != nullptr) receiver->EndMessageReceivedFromGatewayBatch();
}

Status AbstractMessageIOGateway::ExecuteSynchronousMessaging(
    AbstractGatewayMessageReceiver* optReceiver, uint64_t timeoutMicros) {
  if (!dataIO_) return BadObject;
  // Held for the whole loop: a delivery may replace or shut down the data I/O.
  const ConstSocketRef readSocket = dataIO_->GetReadSelectSocket();
  const ConstSocketRef writeSocket = dataIO_->GetWriteSelectSocket();
  if (!IsUsableSocket(readSocket) || !IsUsableSocket(writeSocket)) return BadObject;

  // The proxy passes deliveries from DoInputImplementation on to optReceiver.
  ScratchProxyReceiver proxy(*this, optReceiver);
  const uint64_t deadline = DeadlineAfter(timeoutMicros);
  SocketWaitSet waitSet;
  while (IsStillAwaitingSynchronousMessagingReply()) {
    // The deadline is checked at the top of every pass, so a pass already started runs to its end
    // even past the deadline.
    if (deadline != TIME_NEVER && GetMonotonicMicros() >= deadline) return TimedOut;

    Status status;
    // Reads are watched only when there is a receiver to deliver to, and writes only while output
    // remains. Registration errors gathered with |= are checked before any wait.
    if (optReceiver != nullptr) status |= waitSet.WatchForRead(readSocket);
    if (HasBytesToOutput()) status |= waitSet.WatchForWrite(writeSocket);
    // Input in hand is served at once: its bytes may never make the socket readable again.
    const bool inputInHand = optReceiver != nullptr && HasBufferedInput();
    // With input in hand, 0 is passed instead of the real deadline, so the wait does not hold up
    // bytes already taken.
    if (status.IsOK()) status = waitSet.WaitForEvents(inputInHand ? 0 : deadline);
    if (status.IsError()) {
      waitSet.ClearRegistrations();
      return status;
    }

    if (waitSet.IsWritable(writeSocket)) {
      // Output is unbounded here; only input is capped per call, by kSynchronousInputBytesPerCall.
      const IoResult written = DoOutput(kUnlimitedBytes);
      if (written.IsError()) return written.GetStatus();
    }
    if (waitSet.IsReadable(readSocket) || inputInHand) {
      // The nest count is raised before the input call and lowered after it, failed calls
      // included.
      proxy.IncrementInputNestCount();
      const IoResult read = DoInputImplementation(proxy, kSynchronousInputBytesPerCall);
      proxy.DecrementInputNestCount();
      if (read.IsError()) return read.GetStatus();
    }
  }
  return StatusOK;
}

}  // namespace kit
