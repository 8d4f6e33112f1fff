#include "kit/iogateway/MessageIOGateway.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageReuseTag.h"
#include "kit/message/TypeCodes.h"
#include "kit/message/UnflattenAllocationLimit.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"
#include "kit/support/Mutex.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace {

constexpr uint32_t kPingWhat = 0x21506339;       // '!Pc9'
constexpr uint32_t kPingReplyWhat = 0x21507235;  // '!Pr5'
constexpr char kPingIdField[] = "_miosp";

// A body must stay below 2^31 bytes: peers read the size word as a signed value.
constexpr uint64_t kMaxBodySize = 0x7FFFFFFF;

bool IsCompressedEncoding(uint32_t encoding) {
  return encoding >= MESSAGE_ENCODING_ZLIB_1 && encoding <= MESSAGE_ENCODING_ZLIB_9;
}

bool IsKnownEncoding(uint32_t encoding) {
  return encoding == MESSAGE_ENCODING_DEFAULT || IsCompressedEncoding(encoding);
}

enum class FrameKind { Plain, IndependentBlock, ChainedBlock };

FrameKind KindOfFrame(const ByteBuffer& frame) {
  if (LoadLittleEndian32(frame.GetBuffer() + 4) == MESSAGE_ENCODING_DEFAULT) return FrameKind::Plain;
  bool independent = false;
  const uint32_t bodySize = frame.GetNumBytes() - MessageIOGateway::kHeaderSize;
  const int32_t rawSize = ZLibCodec::GetInflatedSize(
      frame.GetBuffer() + MessageIOGateway::kHeaderSize, bodySize, &independent);
  return (rawSize >= 0 && independent) ? FrameKind::IndependentBlock : FrameKind::ChainedBlock;
}

uint64_t RemainingMicros(uint64_t deadline) {
  if (deadline == TIME_NEVER) return TIME_NEVER;
  const uint64_t now = GetMonotonicMicros();
  return deadline > now ? deadline - now : 0;
}

uint64_t DeadlineAfter(uint64_t timeoutMicros) {
  return SaturatingDeadline(GetMonotonicMicros(), timeoutMicros);
}

}  // namespace

// What belongs to one connection; put aside while a blocking convenience borrows the gateway.
struct MessageIOGateway::ConnectionState {
  DataIORef dataIO;
  Queue<MessageRef> outgoingMessages;
  uint64_t outgoingBytes = 0;
  ByteBufferRef sendBuffer;
  uint32_t sendOffset = 0;
  Queue<ByteBufferRef> gatheredFrames;
  ByteBufferRef receiveBuffer;
  uint32_t receiveCount = 0;
  uint32_t receiveFrameLength = 0;
  ByteBuffer readAhead;
  uint32_t readAheadStart = 0;
  uint32_t readAheadEnd = 0;
  ConstByteBufferRef inflatingFrame;
  ByteBufferRef inflatedFrame;
  InflationBudgetRef heldBudget;
  InflationBudget::Claim inflationClaim;
  bool awaitingInflationRoom = false;
  IPAddressAndPort packetDestination;
  std::unique_ptr<ZLibCodec> sendCodec;
  std::unique_ptr<ZLibCodec> receiveCodec;
};

MessageIOGateway::MessageIOGateway(uint32_t outgoingEncoding) : outgoingEncoding_(outgoingEncoding) {}

MessageIOGateway::~MessageIOGateway() { ReleaseInflationRoom(); }

bool MessageIOGateway::HasBytesToOutput() const {
  return !IsHosed() &&
         (sendBuffer_ || gatheredFrames_.HasItems() || GetOutgoingMessageQueue().HasItems());
}

bool MessageIOGateway::HasBufferedInput() const {
  return !IsHosed() && (HasReadAheadBytes() || IsInflatingFrame() || awaitingInflationRoom_ ||
                        inputHeldBySizeLimit_);
}

void MessageIOGateway::Reset() {
  AbstractMessageIOGateway::Reset();
  ClearConnectionState();
}

void MessageIOGateway::ClearConnectionState() {
  sendCodec_.reset();
  receiveCodec_.reset();
  sendBuffer_.Reset();
  sendOffset_ = 0;
  gatheredFrames_.Clear();
  receiveBuffer_.Reset();
  receiveCount_ = 0;
  receiveFrameLength_ = 0;
  readAhead_.Clear(true);
  readAheadStart_ = readAheadEnd_ = 0;
  readHeaderAlone_ = false;
  inflatingFrame_.Reset();
  inflatedFrame_.Reset();
  ReleaseInflationRoom();
  awaitingInflationRoom_ = false;
  inputHeldBySizeLimit_ = false;
  packetDestination_ = IPAddressAndPort();
}

int32_t MessageIOGateway::GetBodySize(const uint8_t* header) const {
  if (!IsKnownEncoding(LoadLittleEndian32(header + 4))) return -1;
  return static_cast<int32_t>(LoadLittleEndian32(header));
}

Status MessageIOGateway::PopNextOutgoingMessage(MessageRef& retMsg) {
  const Status status = GetMutableOutgoingMessageQueue().RemoveHead(&retMsg);
  if (status.IsError()) return status;
  if (deferTakenSize_ && retMsg && GetOutgoingMessageQueue().HasItems()) {
    // Its frame is built next, which sizes it anyway: the count is settled then (SettleTakenSize).
    SettleTakenSize();  // one taken before, should an override take two
    untalliedMessage_ = retMsg;
    NoteOutgoingMessageLeft(retMsg);
  } else {
    NoteOutgoingMessageTaken(retMsg);
  }
  return status;
}

Status MessageIOGateway::PopMessageForFrame(MessageRef& retMsg) {
  deferTakenSize_ = GetMaximumPacketSize() == 0;  // packet mode changes the Message before flattening
  flattenedMessage_ = nullptr;
  const Status status = PopNextOutgoingMessage(retMsg);
  deferTakenSize_ = false;
  return status;
}

void MessageIOGateway::SettleTakenSize() {
  if (!untalliedMessage_) return;
  const uint64_t size = untalliedMessage_.get() == flattenedMessage_ ? flattenedMessageSize_
                                                                      : untalliedMessage_->FlattenedSize64();
  NoteOutgoingBytesTaken(size);
  untalliedMessage_.Reset();
  flattenedMessage_ = nullptr;
}

ByteBufferRef MessageIOGateway::BuildTakenFrame(const MessageRef& msg) {
  ByteBufferRef frame = BuildFrame(msg);
  SettleTakenSize();
  flattenedMessage_ = nullptr;
  return frame;
}

// ---- codecs ----

ZLibCodec* MessageIOGateway::SelectCodec(std::unique_ptr<ZLibCodec>& codec, uint32_t encoding) {
  if (!IsCompressedEncoding(encoding)) return nullptr;
  const int32_t level = static_cast<int32_t>(encoding - MESSAGE_ENCODING_DEFAULT);
  if (codec && codec->GetCompressionLevel() == level) return codec.get();
  codec = KIT_NEW_UNIQUE(ZLibCodec)(level);
  if (codec && codec->GetCompressionLevel() != level) {
    codec.reset();  // its state could not be allocated (already logged)
  }
  return codec.get();
}

// ---- frames ----

ByteBufferRef MessageIOGateway::FlattenHeaderAndMessage(const MessageRef& msg) {
  if (!msg) return ByteBufferRef();
  const uint64_t bodySize = msg->FlattenedSize64();
  flattenedMessage_ = msg.get();
  flattenedMessageSize_ = bodySize;
  if (bodySize > kMaxBodySize) {
    KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  A Message of %llu bytes is too big for a frame\n",
            static_cast<const void*>(this), static_cast<unsigned long long>(bodySize));
    return ByteBufferRef(BadArgument);
  }
  // Not zero-filled first: the Message writes every byte of its size. Should it ever stop short,
  // the rest is zeroed, so that no stale pooled bytes reach the peer.
  ByteBufferRef frame = GetPooledByteBuffer(0);
  if (!frame) return frame;
  const Status sized = frame->SetNumBytesUnfilled(kHeaderSize + static_cast<uint32_t>(bodySize));
  if (sized.IsError()) return ByteBufferRef(sized);
  ByteWriter writer(frame->GetBuffer() + kHeaderSize, static_cast<uint32_t>(bodySize));
  msg->Flatten(writer);
  if (writer.GetPosition() < bodySize) {
    std::memset(frame->GetBuffer() + kHeaderSize + writer.GetPosition(), 0,
                static_cast<size_t>(bodySize - writer.GetPosition()));
  }

  uint32_t encoding = MESSAGE_ENCODING_DEFAULT;
  if (frame->GetNumBytes() >= kMinimumCompressedFrameSize && IsCompressedEncoding(outgoingEncoding_)) {
    if (ZLibCodec* codec = SelectCodec(sendCodec_, outgoingEncoding_)) {
      ByteBufferRef compressed = codec->Deflate(frame->GetBuffer() + kHeaderSize,
                                                static_cast<uint32_t>(bodySize),
                                                SendsIndependentFrames(), kHeaderSize, 0);
      if (!compressed) return compressed;
      frame = compressed;
      encoding = MESSAGE_ENCODING_DEFAULT + static_cast<uint32_t>(codec->GetCompressionLevel());
    }
  }
  StoreLittleEndian32(frame->GetBuffer(), frame->GetNumBytes() - kHeaderSize);
  StoreLittleEndian32(frame->GetBuffer() + 4, encoding);
  return frame;
}

MessageRef MessageIOGateway::UnflattenHeaderAndMessage(const ConstByteBufferRef& frame) {
  // The objects a peer's frame makes are bounded like its bytes: a few kilobytes that inflate to
  // millions of empty items must not become hundreds of megabytes.
  const UnflattenAllocationLimit limit(maxIncomingMessageSize_);
  lastFrameCost_ = 0;
  return UnflattenFrame(frame);
}

MessageRef MessageIOGateway::UnflattenFrame(const ConstByteBufferRef& frame) {
  if (!frame) return MessageRef(BadArgument);
  MessageRef msg = GetMessageFromPool();
  if (!msg) return msg;

  const uint32_t frameLength = frame->GetNumBytes();
  const uint32_t bodySizeWord = frameLength >= kHeaderSize ? LoadLittleEndian32(frame->GetBuffer()) : 0;
  const uint32_t actualBodySize = frameLength >= kHeaderSize ? frameLength - kHeaderSize : 0;
  if (frameLength < kHeaderSize || bodySizeWord != actualBodySize) {
    KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  Unexpected lhb size %u, expected %i\n",
            static_cast<const void*>(this), bodySizeWord, static_cast<int32_t>(actualBodySize));
    return MessageRef(BadData);
  }
  const uint8_t* body = frame->GetBuffer() + kHeaderSize;

  ByteBufferRef inflated;
  if (ZLibCodec* codec = SelectCodec(receiveCodec_, LoadLittleEndian32(frame->GetBuffer() + 4))) {
    inflated = codec->Inflate(body, actualBodySize, maxIncomingMessageSize_);
    if (!inflated) {
      KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  Error inflating compressed byte buffer!\n",
              static_cast<const void*>(this));
      return MessageRef(inflated.GetStatus());
    }
    body = inflated->GetBuffer();
    lastFrameCost_ = kHeaderSize + static_cast<uint64_t>(inflated->GetNumBytes());
    const Status status = msg->UnflattenFromBytes(body, inflated->GetNumBytes());
    return status.IsOK() ? msg : MessageRef(status);
  }
  const Status status = msg->UnflattenFromBytes(body, actualBodySize);
  return status.IsOK() ? msg : MessageRef(status);
}

bool MessageIOGateway::SendsIndependentFrames() const {
  // Datagrams may be lost or reordered, so each one must inflate on its own.
  return AreOutgoingMessagesIndependent() || GetMaximumPacketSize() > 0;
}

// A frame compressed by a connection's deflate stream refers back to that stream's history, which
// no other peer has; and an independent block resets the peer's inflate stream, which breaks the
// chained frames that follow it unless this gateway's frames are all independent too. So frames
// are shared only where they decode the same on every connection.
bool MessageIOGateway::CanSendSharedFrame(const ByteBuffer& frame) const {
  switch (KindOfFrame(frame)) {
    case FrameKind::Plain:
      return true;
    case FrameKind::IndependentBlock:
      return SendsIndependentFrames();
    case FrameKind::ChainedBlock:
      return false;
  }
  return false;
}

ByteBufferRef MessageIOGateway::BuildFrame(const MessageRef& msg) {
  MessageReuseTagRef tag;
  if (msg->FindTag(FIELD_MESSAGE_REUSE_TAG, 0, tag).IsError()) return FlattenHeaderAndMessage(msg);

  MutexGuard guard(GetMessageReuseTagMutex());
  const ByteBufferRef& shared = tag->GetFrame();
  if (shared && CanSendSharedFrame(*shared)) return shared;
  ByteBufferRef frame = FlattenHeaderAndMessage(msg);
  if (frame && !shared && KindOfFrame(*frame) != FrameKind::ChainedBlock) tag->SetFrame(frame);
  return frame;
}

// ---- output ----

// Moves msg's destination field aside (into the scratch Message) so that it is not sent.
bool MessageIOGateway::TakePacketDestination(Message& msg) {
  packetDestination_ = IPAddressAndPort();
  uint32_t typeCode = 0;
  const kit_private::MessageField* field =
      msg.GetMessageFieldAndTypeCode(FIELD_PACKET_REMOTE_LOCATION, 0, &typeCode);
  if (field == nullptr || (typeCode != TYPE_RAW_DATA && typeCode != TYPE_IP_ADDRESS_AND_PORT)) {
    return false;
  }
  uint32_t numBytes = 0;
  const uint8_t* bytes = Message::GetFieldItemBytes(*field, 0, numBytes);
  IPAddressAndPort destination;
  if (bytes == nullptr || destination.UnflattenFromBytes(bytes, numBytes).IsError()) return false;
  scratchMessage_.Clear();
  if (msg.MoveName(FIELD_PACKET_REMOTE_LOCATION, scratchMessage_, FIELD_PACKET_REMOTE_LOCATION).IsError()) {
    return false;
  }
  packetDestination_ = destination;
  return true;
}

bool MessageIOGateway::TakeNextFrame() {
  MessageRef next;
  while (!next) {
    if (PopMessageForFrame(next).IsError()) return false;
  }
  if (GetMaximumPacketSize() > 0) {
    const bool moved = TakePacketDestination(*next);
    sendBuffer_ = BuildTakenFrame(next);
    if (moved) {
      (void)scratchMessage_.MoveName(FIELD_PACKET_REMOTE_LOCATION, *next, FIELD_PACKET_REMOTE_LOCATION);
    }
  } else {
    sendBuffer_ = BuildTakenFrame(next);
  }
  sendOffset_ = 0;
  return true;
}

bool MessageIOGateway::DoPacketOutputStep(uint32_t& remaining, uint32_t& total) {
  const uint32_t length = sendBuffer_->GetNumBytes();
  const IoResult written = packetDestination_.IsValid()
                               ? GetPacketDataIO()->WriteTo(sendBuffer_->GetBuffer(), length, packetDestination_)
                               : GetDataIO()->Write(sendBuffer_->GetBuffer(), length);
  if (written.IsError()) {
    SetHosed();
  } else if (written.GetByteCount() > 0) {
    const uint32_t count = static_cast<uint32_t>(written.GetByteCount());
    remaining -= std::min(remaining, count);
    total += count;
    sendBuffer_.Reset();  // a datagram goes whole or not at all
  }
  return written.GetByteCount() > 0;  // else the same datagram is tried again later
}

// Lays out the rest of the current frame and the frames behind it as slices of one write, at
// most `budget` bytes in all, building further frames from the queue while there is budget and
// room. False when a frame could not be built (the gateway is then hosed, after this write).
bool MessageIOGateway::GatherFrames(uint32_t budget, uint32_t maxSlices, IoSlice* slices,
                                    uint32_t& numSlices, uint32_t& numBytes) {
  numSlices = 0;
  numBytes = 0;
  const ByteBuffer* frame = sendBuffer_.get();
  uint32_t offset = sendOffset_;
  uint32_t built = 0;  // bytes waiting in frames behind the current one
  uint32_t next = 0;   // index in gatheredFrames_ of the next frame to lay out
  while (budget > 0) {
    const uint32_t length = std::min(budget, frame->GetNumBytes() - offset);
    slices[numSlices].bytes = frame->GetBuffer() + offset;
    slices[numSlices].numBytes = length;
    ++numSlices;
    numBytes += length;
    budget -= length;
    offset = 0;
    if (budget == 0 || numSlices == maxSlices) break;
    if (next == gatheredFrames_.GetNumItems()) {
      if (built >= kMaxGatheredBytes) break;
      MessageRef msg;
      bool queueEmpty = false;
      while (!msg && !queueEmpty) {  // an empty reference in the queue stands for nothing
        queueEmpty = PopMessageForFrame(msg).IsError();
      }
      if (queueEmpty) break;
      ByteBufferRef more = BuildTakenFrame(msg);
      if (!more) return false;
      if (gatheredFrames_.AddTail(more).IsError()) return false;
    }
    frame = gatheredFrames_[next++].get();
    built += std::min(frame->GetNumBytes(), kMaxGatheredBytes);
  }
  return true;
}

// Moves past `count` written bytes: through the current frame, then the gathered ones.
void MessageIOGateway::ConsumeSentBytes(uint32_t count) {
  while (sendBuffer_) {
    const uint32_t left = sendBuffer_->GetNumBytes() - sendOffset_;
    if (count < left) {
      sendOffset_ += count;
      return;
    }
    count -= left;
    sendBuffer_.Reset();
    sendOffset_ = 0;
    if (gatheredFrames_.HasItems()) {
      ByteBufferRef head;
      (void)gatheredFrames_.RemoveHead(&head);  // present: just tested
      sendBuffer_ = head;
    }
  }
}

// The first write of a call carries the current frame alone: a channel without room then leaves
// the queue untouched (Messages are taken from it only when their frames can go out). Once the
// channel has taken that much, the next write gathers the frames behind it.
bool MessageIOGateway::DoStreamOutputStep(uint32_t& remaining, uint32_t& total, bool firstStep) {
  IoSlice slices[kMaxGatheredFrames];
  uint32_t numSlices = 0;
  uint32_t wanted = 0;
  const uint32_t maxSlices = firstStep ? 1 : kMaxGatheredFrames;
  const bool gathered = GatherFrames(remaining, maxSlices, slices, numSlices, wanted);
  const IoResult written = wanted > 0 ? GetDataIO()->WriteGathered(slices, numSlices) : IoResult(0);
  if (written.IsError()) {
    SetHosed();
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(written.GetByteCount());
  ConsumeSentBytes(count);
  total += count;
  remaining -= count;
  if (!gathered) {
    SetHosed();
    return false;
  }
  return count == wanted;  // a short write: the channel is full for now
}

IoResult MessageIOGateway::DoOutputImplementation(uint32_t maxBytes) {
  if (maxBytes == 0) return IsHosed() ? IoResult(BadObject) : IoResult(0);
  uint32_t remaining = maxBytes;
  uint32_t total = 0;
  bool firstStep = true;
  while (!IsHosed()) {
    if (!sendBuffer_) {
      if (!TakeNextFrame()) return static_cast<int32_t>(total);
      if (!sendBuffer_) {
        SetHosed();
        return OutOfMemory;
      }
    }
    if (!GetDataIO()) {
      SetHosed();
      break;
    }
    const bool goOn = GetMaximumPacketSize() > 0 ? DoPacketOutputStep(remaining, total)
                                                 : DoStreamOutputStep(remaining, total, firstStep);
    firstStep = false;
    if (!goOn) break;
    if (remaining == 0) break;
  }
  if (total == 0 && IsHosed()) return BadObject;
  return static_cast<int32_t>(total);
}

// ---- input ----

bool MessageIOGateway::StartFrame() {
  if (!scratchReceiveBuffer_ ||
      scratchReceiveBuffer_->SetNumBytes(kScratchReceiveBufferSize, false).IsError()) {
    scratchReceiveBuffer_ = GetPooledByteBuffer(kScratchReceiveBufferSize);
    if (!scratchReceiveBuffer_) return false;
  }
  receiveBuffer_ = scratchReceiveBuffer_;
  receiveCount_ = 0;
  receiveFrameLength_ = 0;
  return true;
}

// One read from the channel into buffer; false when the call must stop (no channel or failure:
// hosed). A short read marks the channel as drained for the rest of this input call.
bool MessageIOGateway::ReadFromChannel(uint8_t* buffer, uint32_t wanted, uint32_t& remaining,
                                       uint32_t& total, uint32_t& count) {
  count = 0;
  if (!GetDataIO()) {
    SetHosed();
    return false;
  }
  const IoResult read = GetDataIO()->Read(buffer, wanted);
  if (read.IsError()) {
    SetHosed();
    return false;
  }
  count = static_cast<uint32_t>(read.GetByteCount());
  total += count;
  remaining -= count;
  if (count < wanted) channelDrained_ = true;
  return true;
}

// Fills the receive buffer towards targetCount bytes: first from the bytes read ahead, then from
// the channel (small parts through the read-ahead buffer, large ones straight into the frame).
// False when the call must stop here: the budget is used up, the channel had less to give (a
// short read) or failed (hosed). Bytes are counted against the budget when they leave the channel.
bool MessageIOGateway::ReadInto(uint32_t targetCount, uint32_t& remaining, uint32_t& total) {
  while (receiveCount_ < targetCount) {
    const uint32_t needed = targetCount - receiveCount_;
    if (HasReadAheadBytes()) {
      const uint32_t moved = std::min(needed, readAheadEnd_ - readAheadStart_);
      std::memcpy(receiveBuffer_->GetBuffer() + receiveCount_, readAhead_.GetBuffer() + readAheadStart_, moved);
      readAheadStart_ += moved;
      receiveCount_ += moved;
      continue;
    }
    if (remaining == 0 || channelDrained_) return false;
    uint32_t count = 0;
    // After a frame read straight into its buffer the next header is read alone too: where large
    // frames follow one another, each then arrives in its own buffer without a copy.
    if (needed >= kMinDirectReadSize || (readHeaderAlone_ && receiveFrameLength_ == 0)) {
      readHeaderAlone_ = receiveFrameLength_ != 0;
      const uint32_t wanted = std::min(remaining, needed);
      if (!ReadFromChannel(receiveBuffer_->GetBuffer() + receiveCount_, wanted, remaining, total, count)) {
        return false;
      }
      receiveCount_ += count;
      if (count < wanted) return false;
      continue;
    }
    readHeaderAlone_ = false;
    if (readAhead_.GetNumBytes() < kReadAheadSize && readAhead_.SetNumBytesUnfilled(kReadAheadSize).IsError()) {
      SetHosed();
      return false;
    }
    const uint32_t wanted = std::min(remaining, kReadAheadSize);
    if (!ReadFromChannel(readAhead_.GetBuffer(), wanted, remaining, total, count)) return false;
    readAheadStart_ = 0;
    readAheadEnd_ = count;
    if (count == 0) return false;
  }
  return true;
}

// The header is complete: check its body size and make room for the frame.
bool MessageIOGateway::PrepareBodyBuffer() {
  const int32_t bodySize = GetBodySize(receiveBuffer_->GetBuffer());
  if (bodySize < 0 || static_cast<uint32_t>(bodySize) > maxIncomingMessageSize_) {
    KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  bodySize %i is out of range, limit is %u\n",
            static_cast<const void*>(this), bodySize, maxIncomingMessageSize_);
    SetHosed();
    return false;
  }
  receiveFrameLength_ = kHeaderSize + static_cast<uint32_t>(bodySize);
  if (receiveFrameLength_ <= receiveBuffer_->GetNumBytes()) {
    if (receiveBuffer_->SetNumBytes(receiveFrameLength_, true).IsOK()) return true;
    SetHosed();
    return false;
  }
  // The size word alone does not decide how much to allocate: a larger frame starts in a modest
  // buffer that grows as its bytes arrive (GrowLargeFrameBuffer).
  // Only bytes received are ever read from it, so it is not zero-filled first (nor as it grows).
  // A spare block that holds the whole frame is taken when there is one (no allocation).
  ByteBufferRef large = GetPooledByteBuffer(0);
  const uint32_t initialSize = std::min(receiveFrameLength_, kLargeFrameInitialBufferSize);
  if (!large || large->ReserveRoom(initialSize, receiveFrameLength_).IsError() ||
      large->SetNumBytesUnfilled(std::max(initialSize, std::min(receiveFrameLength_, large->GetNumAllocatedBytes())))
          .IsError()) {
    SetHosed();
    return false;
  }
  std::memcpy(large->GetBuffer(), receiveBuffer_->GetBuffer(), kHeaderSize);
  receiveBuffer_ = large;
  return true;
}

bool MessageIOGateway::GrowLargeFrameBuffer() {
  const uint32_t current = receiveBuffer_->GetNumBytes();
  if (receiveCount_ < current || current >= receiveFrameLength_) return true;
  const uint64_t doubled = static_cast<uint64_t>(current) * 2;
  const uint32_t newSize = static_cast<uint32_t>(std::min<uint64_t>(receiveFrameLength_, doubled));
  if (receiveBuffer_->SetNumBytesUnfilled(newSize).IsError()) {
    SetHosed();
    return false;
  }
  return true;
}

uint64_t MessageIOGateway::FinishFrame(AbstractGatewayMessageReceiver& receiver) {
  ConstByteBufferRef frame = receiveBuffer_;
  receiveBuffer_.Reset();
  receiveCount_ = 0;
  receiveFrameLength_ = 0;
  lastFrameCost_ = 0;
  MessageRef msg = UnflattenHeaderAndMessage(frame);
  frame.Reset();
  if (scratchReceiveBuffer_ && scratchReceiveBuffer_->GetRefCount() > 1) scratchReceiveBuffer_.Reset();
  if (!msg) {
    SetHosed();
    return lastFrameCost_;
  }
  receiver.CallMessageReceivedFromGateway(msg, nullptr);
  return lastFrameCost_;
}

bool MessageIOGateway::IsCompressedFrameComplete() const {
  return IsCompressedEncoding(LoadLittleEndian32(receiveBuffer_->GetBuffer() + 4));
}

bool MessageIOGateway::IsOverInputSizeLimit(bool complete) const {
  return IsFrameOverLimit(inputMessageSizeLimit_, complete);
}

bool MessageIOGateway::IsFrameOverLimit(uint32_t limit, bool complete) const {
  if (limit == kUnlimitedBytes) return false;
  const uint32_t bodySize = receiveFrameLength_ - kHeaderSize;
  // A compressed body inflates to at least about its own size.
  if (bodySize > limit) return true;
  if (!complete || !IsCompressedFrameComplete()) return false;
  const int32_t rawSize =
      ZLibCodec::GetInflatedSize(receiveBuffer_->GetBuffer() + kHeaderSize, bodySize);
  if (rawSize < 0 || static_cast<uint32_t>(rawSize) > maxIncomingMessageSize_) return false;
  return static_cast<uint32_t>(rawSize) > limit;
}

void MessageIOGateway::DropFrame() {
  receiveBuffer_.Reset();
  receiveCount_ = 0;
  receiveFrameLength_ = 0;
}

bool MessageIOGateway::StartInflation(AbstractGatewayMessageReceiver& receiver, uint32_t& remaining) {
  ConstByteBufferRef frame = receiveBuffer_;
  receiveBuffer_.Reset();
  receiveCount_ = 0;
  receiveFrameLength_ = 0;
  ZLibCodec* codec = SelectCodec(receiveCodec_, LoadLittleEndian32(frame->GetBuffer() + 4));
  ByteBufferRef inflated = GetPooledByteBuffer(0);
  Status status = codec != nullptr ? (inflated ? StatusOK : inflated.GetStatus()) : OutOfMemory;
  if (status.IsOK()) {
    status = codec->BeginInflate(frame->GetBuffer() + kHeaderSize, frame->GetNumBytes() - kHeaderSize,
                                 *inflated, maxIncomingMessageSize_, kHeaderSize);
  }
  if (status.IsError()) {
    KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  Error inflating compressed byte buffer!\n",
            static_cast<const void*>(this));
    ReleaseInflationRoom();
    SetHosed();
    return false;
  }
  inflatingFrame_ = frame;
  inflatedFrame_ = inflated;
  frame.Reset();
  // A frame read into the scratch buffer keeps it while it inflates: the next frame takes another.
  if (scratchReceiveBuffer_ && scratchReceiveBuffer_->GetRefCount() > 1) scratchReceiveBuffer_.Reset();
  return ContinueInflation(receiver, remaining);
}

bool MessageIOGateway::ContinueInflation(AbstractGatewayMessageReceiver& receiver, uint32_t& remaining) {
  bool done = false;
  Status status = BadObject;
  if (receiveCodec_) {
    // Had its turn in this round: on once every other frame inflating has had its own.
    if (heldBudget_ && !heldBudget_->HasTurn(inflationClaim_)) return false;
    const uint32_t wanted = std::max(remaining, kMaxInflatedBytesPerCall);
    const uint32_t allowance = LimitByCycleWork(wanted);
    const InflationBudget* budget = InflationBudget::GetCurrent();
    // Frames before this one in the cycle took the work it asked for: its turn goes on in the
    // next cycle.
    const bool cutShort =
        budget != nullptr && allowance < wanted && allowance < budget->GetMaxBytesPerCycle();
    if (allowance == 0) {  // the cycle's inflation is used up: on in the next one
      inflationCutShort_ = inflationCutShort_ || cutShort;
      return false;
    }
    const uint32_t before = receiveCodec_->GetNumInflatedBytes();
    status = receiveCodec_->ContinueInflate(*inflatedFrame_, allowance, done);
    if (InflationBudget* current = InflationBudget::GetCurrent()) {
      current->TakeWork(receiveCodec_->GetNumInflatedBytes() - before);
    }
    inflatedThisCall_ = true;
    if (!done && cutShort) inflationCutShort_ = true;
  }
  if (status.IsError()) {
    KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  Error inflating compressed byte buffer!\n",
            static_cast<const void*>(this));
    inflatingFrame_.Reset();
    inflatedFrame_.Reset();
    ReleaseInflationRoom();
    SetHosed();
    return false;
  }
  if (!done) return false;

  // The inflated bytes become a plain frame, read like any other.
  const uint32_t frameLength = inflatingFrame_->GetNumBytes();
  inflatingFrame_.Reset();
  ByteBufferRef plain = inflatedFrame_;
  inflatedFrame_.Reset();
  const uint32_t rawSize = plain->GetNumBytes() - kHeaderSize;
  if (inputMessageRefusalLimit_ != kUnlimitedBytes && rawSize > inputMessageRefusalLimit_) {
    plain.Reset();
    ReleaseInflationRoom();
    ++numInputMessagesRefused_;
    ChargeFrameWork(kHeaderSize + static_cast<uint64_t>(rawSize), frameLength, remaining);
    return true;
  }
  StoreLittleEndian32(plain->GetBuffer(), rawSize);
  StoreLittleEndian32(plain->GetBuffer() + 4, MESSAGE_ENCODING_DEFAULT);
  MessageRef msg = UnflattenHeaderAndMessage(plain);
  plain.Reset();
  ReleaseInflationRoom();  // the Message read from the bytes is the receiver's to bound
  const uint64_t frameCost = kHeaderSize + static_cast<uint64_t>(rawSize);
  lastFrameCost_ = frameCost;
  if (!msg) {
    SetHosed();
    return false;
  }
  receiver.CallMessageReceivedFromGateway(msg, nullptr);
  ChargeFrameWork(frameCost, frameLength, remaining);
  return true;
}

bool MessageIOGateway::ReserveInflationRoom() {
  awaitingInflationRoom_ = false;
  InflationBudget* budget = InflationBudget::GetCurrent();
  if (budget == nullptr) return true;
  const uint32_t frameLength = receiveBuffer_->GetNumBytes();
  const int32_t rawSize =
      ZLibCodec::GetInflatedSize(receiveBuffer_->GetBuffer() + kHeaderSize, frameLength - kHeaderSize);
  // Refused by StartInflation at once, before any work.
  if (rawSize < 0 || static_cast<uint32_t>(rawSize) > maxIncomingMessageSize_) return true;
  // The compressed frame and its inflated form (with room for a header) are held until the
  // Message is read from them.
  const uint64_t numBytes = static_cast<uint64_t>(frameLength) + kHeaderSize + static_cast<uint32_t>(rawSize);
  if (heldBudget_ && heldBudget_.get() != budget) ReleaseInflationRoom();  // another loop's
  heldBudget_.SetRef(budget);
  if (!budget->ReserveHeldBytes(inflationClaim_, numBytes)) {
    awaitingInflationRoom_ = true;
    return false;
  }
  return true;
}

void MessageIOGateway::ReleaseInflationRoom() {
  if (!heldBudget_) return;
  heldBudget_->ReleaseHeldBytes(inflationClaim_);
  heldBudget_.Reset();
}

void MessageIOGateway::EndInflationTurn() {
  const bool tookTurn = inflatedThisCall_ && !inflationCutShort_;
  inflatedThisCall_ = false;
  inflationCutShort_ = false;
  if (!tookTurn) return;
  if (InflationBudget* budget = InflationBudget::GetCurrent()) budget->EndTurn(inflationClaim_);
}

uint32_t MessageIOGateway::LimitByCycleWork(uint32_t allowance) {
  const InflationBudget* budget = InflationBudget::GetCurrent();
  return budget != nullptr ? std::min(allowance, budget->GetWorkLeft()) : allowance;
}

// A compressed frame's inflated size beyond its own bytes is taken from the call's budget too,
// so that a few small compressed frames cannot keep one call busy with megabytes of work while
// other sessions wait.
void MessageIOGateway::ChargeFrameWork(uint64_t frameCost, uint32_t frameLength,
                                       uint32_t& remaining) {
  if (frameCost <= frameLength) return;
  remaining -= static_cast<uint32_t>(std::min<uint64_t>(remaining, frameCost - frameLength));
}

IoResult MessageIOGateway::DoInputImplementation(AbstractGatewayMessageReceiver& receiver,
                                                 uint32_t maxBytes) {
  if (maxBytes == 0) return IsHosed() ? IoResult(IOError) : IoResult(0);
  if (GetMaximumPacketSize() > 0) return DoPacketInput(receiver, maxBytes);

  uint32_t remaining = maxBytes;
  uint32_t total = 0;
  channelDrained_ = false;
  inputHeldBySizeLimit_ = false;
  while (!IsHosed()) {
    if (IsInflatingFrame()) {
      if (!ContinueInflation(receiver, remaining) || remaining == 0) break;
      continue;
    }
    if (!receiveBuffer_ && !StartFrame()) {
      SetHosed();
      break;
    }
    if (receiveFrameLength_ == 0) {
      if (!ReadInto(kHeaderSize, remaining, total)) break;
      if (!PrepareBodyBuffer()) break;
    }
    // A frame that will be dropped is not held: its bytes are read and go.
    if (!IsFrameOverLimit(inputMessageRefusalLimit_, false) && IsOverInputSizeLimit(false)) {
      inputHeldBySizeLimit_ = true;
      break;
    }
    bool complete = true;
    while (receiveCount_ < receiveFrameLength_) {
      if (!GrowLargeFrameBuffer() ||
          !ReadInto(std::min(receiveFrameLength_, receiveBuffer_->GetNumBytes()), remaining, total)) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
    const uint32_t frameLength = receiveFrameLength_;
    const bool refused = IsFrameOverLimit(inputMessageRefusalLimit_, true);
    if (refused && !IsCompressedFrameComplete()) {
      DropFrame();
      ++numInputMessagesRefused_;
      if (remaining == 0) break;
      continue;
    }
    // A refused compressed frame is inflated all the same (the frames after it are compressed
    // against it), then dropped (ContinueInflation).
    if (!refused && IsOverInputSizeLimit(true)) {
      inputHeldBySizeLimit_ = true;
      break;
    }
    if (IsCompressedFrameComplete()) {
      // A frame without room waits, complete, for the frames inflating elsewhere to finish.
      if (!ReserveInflationRoom() || !StartInflation(receiver, remaining)) break;
    } else {
      ChargeFrameWork(FinishFrame(receiver), frameLength, remaining);
    }
    // Frames already read ahead wait for the next call when the budget is used up
    // (HasBufferedInput tells the loop to call again without waiting for the socket).
    if (remaining == 0) break;
  }
  EndInflationTurn();
  if (IsHosed()) {
    // Bytes read ahead past the frame that hosed the gateway are dropped unlooked-at: they are
    // not counted as taken in. Bytes left from an earlier call's read were counted by that call
    // (the read-ahead buffer is refilled only once empty), so only this call's share comes off.
    total -= std::min(total, readAheadEnd_ - readAheadStart_);
    readAheadStart_ = readAheadEnd_ = 0;
  }
  // An idle connection holds no read-ahead block: it goes back to the spare store for the next
  // reader, this gateway's next call included.
  if (!HasReadAheadBytes()) readAhead_.Clear(true);
  if (total == 0) return IsHosed() ? IoResult(IOError) : IoResult(0);
  return static_cast<int32_t>(total);
}

IoResult MessageIOGateway::DoPacketInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) {
  const uint32_t maxPacketSize = GetMaximumPacketSize();
  uint32_t remaining = maxBytes;
  uint32_t total = 0;
  while (!IsHosed()) {
    ByteBufferRef buffer;
    if (maxPacketSize <= kScratchReceiveBufferSize) {
      if (!StartFrame()) {
        SetHosed();
        break;
      }
      buffer = receiveBuffer_;
      receiveBuffer_.Reset();
    } else {
      buffer = GetPooledByteBuffer(maxPacketSize);
      if (!buffer) {
        SetHosed();
        break;
      }
    }
    IPAddressAndPort source;
    const IoResult read = GetPacketDataIO()->ReadFrom(buffer->GetBuffer(), maxPacketSize, source);
    if (read.IsError()) {
      if (!source.IsValid()) {
        SetHosed();
        break;
      }
      // The channel took a datagram too long for it and reports it as an error: one peer's
      // oversized datagram must not end the gateway for everyone, so it is dropped like any
      // other datagram that does not parse.
      KIT_LOG(LogLevel::Debug, "MessageIOGateway %p:  Dropped a datagram longer than %u bytes\n",
              static_cast<const void*>(this), maxPacketSize);
      remaining -= std::min(remaining, maxPacketSize);
      if (remaining == 0) break;
      continue;
    }
    if (read.GetByteCount() == 0) break;
    const uint32_t count = static_cast<uint32_t>(read.GetByteCount());
    remaining -= std::min(remaining, count);
    total += count;
    if (buffer->SetNumBytes(count, true).IsOK()) {
      lastFrameCost_ = 0;
      MessageRef msg = UnflattenHeaderAndMessage(buffer);
      ChargeFrameWork(lastFrameCost_, count, remaining);
      buffer.Reset();
      if (msg) {
        (void)msg->RemoveName(FIELD_PACKET_REMOTE_LOCATION);
        if (source.IsValid()) (void)msg->AddFlat(FIELD_PACKET_REMOTE_LOCATION, source);
        receiver.CallMessageReceivedFromGateway(msg, nullptr);
      }
    }
    if (remaining == 0) break;
  }
  if (total == 0) return IsHosed() ? IoResult(IOError) : IoResult(0);
  return static_cast<int32_t>(total);
}

// ---- synchronous messaging ----

MessageRef MessageIOGateway::CreateSynchronousPingMessage(uint32_t id) const {
  MessageRef ping = GetMessageFromPool(kPingWhat);
  if (!ping) return ping;
  const Status status = ping->AddInt32(kPingIdField, static_cast<int32_t>(id));
  return status.IsOK() ? ping : MessageRef(status);
}

bool MessageIOGateway::IsSynchronousPingReply(const MessageRef& msg, uint32_t id) const {
  return msg && msg->what == kPingReplyWhat &&
         msg->GetInt32(kPingIdField, -1) == static_cast<int32_t>(id);
}

Status MessageIOGateway::ExecuteSynchronousMessaging(AbstractGatewayMessageReceiver* optReceiver,
                                                     uint64_t timeoutMicros) {
  const DataIORef& dataIO = GetDataIO();
  if (!dataIO) return BadObject;
  const ConstSocketRef& readSocket = dataIO->GetReadSelectSocket();
  const ConstSocketRef& writeSocket = dataIO->GetWriteSelectSocket();
  if (GetSocketDescriptor(readSocket) < 0 || GetSocketDescriptor(writeSocket) < 0) return BadObject;

  const MessageRef ping = CreateSynchronousPingMessage(pingCounter_);
  if (!ping) return Status("CreateSynchronousPingMessage() failed");
  const Status status = AddOutgoingMessage(ping);
  if (status.IsError()) return status;
  awaitedPingId_ = static_cast<int32_t>(pingCounter_);
  ++pingCounter_;
  return AbstractMessageIOGateway::ExecuteSynchronousMessaging(optReceiver, timeoutMicros);
}

bool MessageIOGateway::IsStillAwaitingSynchronousMessagingReply() const {
  if (noReplyNestCount_ > 0) return HasBytesToOutput();
  return awaitedPingId_ >= 0;
}

void MessageIOGateway::SynchronousMessageReceivedFromGateway(const MessageRef& msg, void* userData,
                                                             AbstractGatewayMessageReceiver* receiver) {
  if (awaitedPingId_ >= 0 && IsSynchronousPingReply(msg, static_cast<uint32_t>(awaitedPingId_))) {
    awaitedPingId_ = -1;
    return;
  }
  AbstractMessageIOGateway::SynchronousMessageReceivedFromGateway(msg, userData, receiver);
}

// ---- blocking conveniences ----

void MessageIOGateway::SwapConnectionState(ConnectionState& other) {
  DataIORef current = GetDataIO();
  SetDataIO(other.dataIO);
  other.dataIO = current;
  SwapOutgoingMessages(other.outgoingMessages, other.outgoingBytes);
  std::swap(sendBuffer_, other.sendBuffer);
  std::swap(sendOffset_, other.sendOffset);
  gatheredFrames_.SwapContents(other.gatheredFrames);
  std::swap(receiveBuffer_, other.receiveBuffer);
  std::swap(receiveCount_, other.receiveCount);
  std::swap(receiveFrameLength_, other.receiveFrameLength);
  readAhead_.SwapContents(other.readAhead);
  std::swap(readAheadStart_, other.readAheadStart);
  std::swap(readAheadEnd_, other.readAheadEnd);
  std::swap(inflatingFrame_, other.inflatingFrame);
  std::swap(inflatedFrame_, other.inflatedFrame);
  std::swap(heldBudget_, other.heldBudget);
  std::swap(inflationClaim_, other.inflationClaim);
  std::swap(awaitingInflationRoom_, other.awaitingInflationRoom);
  std::swap(packetDestination_, other.packetDestination);
  std::swap(sendCodec_, other.sendCodec);
  std::swap(receiveCodec_, other.receiveCodec);
}

// Connects, then runs the synchronous loop for msg on the new connection. The gateway's own
// connection state (channel, queue, partial frames, compression streams) is put aside for the
// time being: none of it belongs to the new peer, whose streams start afresh.
Status MessageIOGateway::RunOnTemporaryConnection(const MessageRef& msg,
                                                  const IPAddressAndPort& destination,
                                                  uint64_t timeoutMicros,
                                                  AbstractGatewayMessageReceiver& receiver,
                                                  bool& retSetUpFailed) {
  retSetUpFailed = true;
  if (IsHosed()) return BadObject;
  const uint64_t deadline = DeadlineAfter(timeoutMicros);
  const ConstSocketRef socket = Connect(destination, timeoutMicros);
  if (!socket) return socket.GetStatus();
  ConnectionState temporary;
  temporary.dataIO = KIT_NEW_REF(TCPSocketDataIO)(socket, false);
  if (!temporary.dataIO) return temporary.dataIO.GetStatus();

  SwapConnectionState(temporary);  // `temporary` now holds the gateway's own state
  Status status = AddOutgoingMessage(msg);
  if (status.IsOK()) {
    retSetUpFailed = false;
    status = ExecuteSynchronousMessaging(&receiver, RemainingMicros(deadline));
  }
  // Hosed here describes the temporary connection only; the gateway's own state comes back.
  AbstractMessageIOGateway::Reset();
  ClearConnectionState();
  SwapConnectionState(temporary);
  return status;
}

namespace {

// Keeps the first Message only: a peer that sends without end must not fill our memory while we
// wait for its answer.
class FirstMessageReceiver : public AbstractGatewayMessageReceiver {
 public:
  void MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
    if (!first) first = msg;
  }
  MessageRef first;
};

}  // namespace

MessageRef MessageIOGateway::SendRequestAndAwaitReply(const MessageRef& request,
                                                      const IPAddressAndPort& destination,
                                                      uint64_t timeoutMicros) {
  FirstMessageReceiver receiver;
  bool setUpFailed = false;
  const Status status =
      RunOnTemporaryConnection(request, destination, timeoutMicros, receiver, setUpFailed);
  // A reply that came in before the loop ended (say, the peer then closed the connection) is
  // still the answer the caller asked for.
  if (receiver.first) return receiver.first;
  if (status.IsError()) return MessageRef(status);
  return GetMessageFromPool(0);
}

Status MessageIOGateway::SendMessageAndAwaitDrain(const MessageRef& msg,
                                                  const IPAddressAndPort& destination,
                                                  uint64_t timeoutMicros) {
  FirstMessageReceiver receiver;  // nothing the peer sends meanwhile is needed
  bool setUpFailed = false;
  ++noReplyNestCount_;
  const Status status = RunOnTemporaryConnection(msg, destination, timeoutMicros, receiver, setUpFailed);
  --noReplyNestCount_;
  return setUpFailed ? GenericError : status;
}

}  // namespace kit
