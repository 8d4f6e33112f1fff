#ifndef KIT_IOGATEWAY_ABSTRACTMESSAGEIOGATEWAY_H
#define KIT_IOGATEWAY_ABSTRACTMESSAGEIOGATEWAY_H

#include <cstdint>

#include "kit/dataio/DataIO.h"
#include "kit/dataio/PacketDataIO.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/pulse/PulseNode.h"
#include "kit/support/Clock.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

class ScratchProxyReceiver;

// Stands between a session and its byte channel: keeps the Messages the session wants to send
// and turns them into bytes on the channel; turns bytes from the channel into Messages and hands
// them to a receiver. Subclasses define the byte format (HasBytesToOutput, DoOutputImplementation,
// DoInputImplementation).
//
// The server loop watches the channel's read socket while IsReadyForInput, its write socket while
// HasBytesToOutput, and calls DoOutput and (through the session, which brackets the call for the
// receiver's batch) DoInputImplementation with its byte budgets; an error result ends the session.
// A gateway that stopped an input call at its budget with input still in hand (HasBufferedInput)
// is called again without waiting for its socket, which may never turn readable for those bytes.
// A gateway whose byte stream can no longer be trusted is hosed: it refuses new Messages and its
// calls fail until Reset.
//
// A gateway is itself a receiver: Messages delivered to it are queued for output, so one
// gateway's input can feed another's output. Driven by one thread only.
class AbstractMessageIOGateway : public RefCountable,
                                 public AbstractGatewayMessageReceiver,
                                 public PulseNode {
 public:
  // The budget of a call that may move as many bytes as the channel takes.
  static constexpr uint32_t kUnlimitedBytes = 0xFFFFFFFF;

  AbstractMessageIOGateway() = default;
  // Releases the data I/O and every queued Message.
  ~AbstractMessageIOGateway() override;

  AbstractMessageIOGateway(const AbstractMessageIOGateway&) = delete;
  AbstractMessageIOGateway& operator=(const AbstractMessageIOGateway&) = delete;

  // "Bad Object" when hosed; "Out of Memory" when the queue cannot grow (queue unchanged).
  // Counts the Message's flattened size into GetNumOutgoingBytes.
  virtual Status AddOutgoingMessage(const MessageRef& msg);
  virtual bool IsReadyForInput() const;
  // True while input already taken from the channel, or work on it, waits for the next
  // DoInputImplementation call (the base keeps none).
  virtual bool HasBufferedInput() const;
  // The largest Message an input call may deliver (kUnlimitedBytes: any); a frame whose Message
  // is larger waits in the gateway, its place in the stream kept, until the limit is raised. A
  // server sets it for a peer whose input could make it queue more than it allows, also from
  // within a delivery: the next frame of the same call is held to the new limit. The base keeps
  // no such frames and ignores the limit.
  virtual void SetInputMessageSizeLimit(uint32_t maxBytes);
  // Whether the last input call stopped at a frame over that limit.
  virtual bool IsInputHeldBySizeLimit() const;
  // The largest Message an input call may ever deliver (kUnlimitedBytes: any): a frame whose
  // Message is larger is read and dropped, never delivered, and counted; the frames after it go
  // on. A server sets it for a Message that could never fit what a peer may queue, however long
  // it waited. The base keeps no such frames and ignores it.
  virtual void SetInputMessageRefusalLimit(uint32_t maxBytes);
  // How many frames that limit has dropped so far.
  virtual uint64_t GetNumInputMessagesRefused() const;
  // Whether a frame part way through its inflation holds room in the loop's inflation budget
  // (see InflationBudget); a loop that stops reading the connection must let it finish first,
  // or the room stays taken from every other connection. The base inflates nothing.
  virtual bool HoldsInflationRoom() const;
  virtual bool HasBytesToOutput() const = 0;
  // The data I/O's limit; TIME_NEVER without one.
  virtual uint64_t GetOutputStallLimit() const;
  virtual void Shutdown();
  // Empties the outgoing queue and clears hosed.
  virtual void Reset();
  virtual void FlushOutput();
  // A packet (datagram) channel puts the gateway into packet mode with the channel's maximum
  // datagram size; anything else, a null reference included, into stream mode.
  virtual void SetDataIO(const DataIORef& dataIO);

  // Moves this gateway's traffic by itself, outside any server loop, until
  // IsStillAwaitingSynchronousMessagingReply turns false: writes while there is output, reads
  // (delivering to optReceiver) only when a receiver is given. "Timed Out" once timeoutMicros
  // have passed (TIME_NEVER: no limit); "Bad Object" without a data I/O or its sockets; the first
  // wait, output or input error otherwise.
  virtual Status ExecuteSynchronousMessaging(AbstractGatewayMessageReceiver* optReceiver,
                                             uint64_t timeoutMicros = TIME_NEVER);

  // Write / read at most maxBytes bytes. Success with the count moved (0: nothing could move
  // now); an error and -1 on failure.
  virtual IoResult DoOutputImplementation(uint32_t maxBytes = kUnlimitedBytes) = 0;
  virtual IoResult DoInputImplementation(AbstractGatewayMessageReceiver& receiver,
                                         uint32_t maxBytes = kUnlimitedBytes) = 0;

  // What sessions call for output: DoOutputImplementation, then one flush of the channel when
  // bytes went out and nothing is left to send (while flush-on-empty is set).
  IoResult DoOutput(uint32_t maxBytes = kUnlimitedBytes);

  // Queues the Message for output (its result is ignored: a hosed gateway drops it).
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;

  const DataIORef& GetDataIO() const { return dataIO_; }
  // The outgoing queue, oldest first; null entries may stand in it. Changed only through the
  // gateway (AddOutgoingMessage, RemoveOutgoingMessageAt, EditOutgoingMessageAt,
  // ClearOutgoingMessages), so that GetNumOutgoingBytes stays exact.
  const Queue<MessageRef>& GetOutgoingMessageQueue() const { return outgoingMessages_; }

  // What an edit of a queued Message leaves: the Message goes on waiting, or leaves the queue.
  enum class QueuedMessageEdit { kKeep, kRemove };
  // Changes a queued Message in place. edit returns what becomes of it.
  using QueuedMessageEditor = QueuedMessageEdit (*)(Message& msg, void* context);
  // Removes the queued Message at index (0: the oldest). "Bad Argument" beyond the queue.
  Status RemoveOutgoingMessageAt(uint32_t index);
  // Lets edit change the queued Message at index, then counts it again at its new size. A
  // Message that some other holder shares (the same reflected Message queued for several peers)
  // is copied first and the copy takes its place, so that no other queue changes behind its
  // gateway's back. "Bad Argument" beyond the queue or for a null entry, "Out of Memory" when
  // the copy cannot be had (nothing changed).
  Status EditOutgoingMessageAt(uint32_t index, QueuedMessageEditor edit, void* context);
  // Empties the queue.
  void ClearOutgoingMessages();

  // Told when a queued Message leaves the queue (taken to be sent, removed, or replaced by a
  // copy of its own) and when the queue is emptied or exchanged, so that one who keeps pointers
  // to queued Messages (to change them in place) knows at once which it may no longer touch.
  class OutgoingQueueWatcher {
   public:
    virtual ~OutgoingQueueWatcher() = default;
    virtual void OutgoingMessageLeft(const Message& msg) = 0;
    virtual void OutgoingMessagesCleared() = 0;
  };
  // One watcher at most (null: none); it must outlive its place here or take itself out.
  void SetOutgoingQueueWatcher(OutgoingQueueWatcher* watcher) { queueWatcher_ = watcher; }
  OutgoingQueueWatcher* GetOutgoingQueueWatcher() const { return queueWatcher_; }
  // For the watcher, which changed a queued Message that nobody else holds in place: counts it
  // again at its new size, so that GetNumOutgoingBytes stays exact.
  void NoteQueuedMessageResized(uint64_t sizeBefore, uint64_t sizeAfter);
  // The data I/O as a packet channel; null in stream mode.
  PacketDataIO* GetPacketDataIO() const { return packetDataIO_; }
  // The packet channel's maximum datagram size; 0 in stream mode.
  uint32_t GetMaximumPacketSize() const { return maximumPacketSize_; }
  bool IsHosed() const { return hosed_; }
  // The sum of the flattened sizes of the queued Messages (exact after every edit made through
  // the gateway), so that a server can bound what a peer that does not read makes it hold.
  // Back to 0 whenever the queue is found empty.
  uint64_t GetNumOutgoingBytes() const { return outgoingBytes_; }
  void SetFlushOnEmpty(bool flush) { flushOnEmpty_ = flush; }
  bool GetFlushOnEmpty() const { return flushOnEmpty_; }

 protected:
  // Marks the byte stream unusable (only Reset clears it).
  void SetHosed() { hosed_ = true; }
  // The queue itself, for a subclass that takes Messages off its head (and reports them with
  // NoteOutgoingMessageTaken) or sends them in place.
  Queue<MessageRef>& GetMutableOutgoingMessageQueue() { return outgoingMessages_; }
  // A subclass that takes msg off the outgoing queue itself reports it here.
  void NoteOutgoingMessageTaken(const MessageRef& msg);
  // The same, for a subclass that already knows the taken Message's flattened size (and told
  // NoteOutgoingMessageLeft when it took it).
  void NoteOutgoingBytesTaken(uint64_t size);
  // Tells the watcher that msg left the queue (NoteOutgoingMessageTaken does).
  void NoteOutgoingMessageLeft(const MessageRef& msg) {
    if (queueWatcher_ != nullptr && msg) queueWatcher_->OutgoingMessageLeft(*msg);
  }
  // Exchanges the outgoing queue and its byte count with another connection's.
  void SwapOutgoingMessages(Queue<MessageRef>& otherQueue, uint64_t& otherNumBytes);

  // True while ExecuteSynchronousMessaging should go on; the base waits for the output to drain.
  virtual bool IsStillAwaitingSynchronousMessagingReply() const;
  // The synchronous loop delivers through these (receiver may be null: nothing is passed on).
  virtual void SynchronousMessageReceivedFromGateway(const MessageRef& msg, void* userData,
                                                     AbstractGatewayMessageReceiver* receiver);
  virtual void SynchronousAfterMessageReceivedFromGateway(const MessageRef& msg, void* userData,
                                                          AbstractGatewayMessageReceiver* receiver);
  virtual void SynchronousBeginMessageReceivedFromGatewayBatch(
      AbstractGatewayMessageReceiver* receiver);
  virtual void SynchronousEndMessageReceivedFromGatewayBatch(
      AbstractGatewayMessageReceiver* receiver);

 private:
  friend class ScratchProxyReceiver;

  Queue<MessageRef> outgoingMessages_;
  uint64_t outgoingBytes_ = 0;
  OutgoingQueueWatcher* queueWatcher_ = nullptr;
  DataIORef dataIO_;
  PacketDataIO* packetDataIO_ = nullptr;  // the same object as dataIO_, in packet mode
  uint32_t maximumPacketSize_ = 0;
  bool hosed_ = false;
  bool flushOnEmpty_ = true;
};

using AbstractMessageIOGatewayRef = Ref<AbstractMessageIOGateway>;

}  // namespace kit

#endif
