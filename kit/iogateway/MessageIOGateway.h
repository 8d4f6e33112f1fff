#ifndef KIT_IOGATEWAY_MESSAGEIOGATEWAY_H
#define KIT_IOGATEWAY_MESSAGEIOGATEWAY_H

#include <cstdint>
#include <memory>

#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/iogateway/InflationBudget.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/net/IoSlice.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Limits.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/zlib/ZLibCodec.h"

namespace kit {

// Encoding words of the frame header: 'Enc0' = the body is the flattened Message; 'Enc1' to
// 'Enc9' = the body is one zlib block of it, compressed at level 1 to 9.
inline constexpr uint32_t MESSAGE_ENCODING_DEFAULT = 0x456E6330;  // 'Enc0'
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_1 = MESSAGE_ENCODING_DEFAULT + 1;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_2 = MESSAGE_ENCODING_DEFAULT + 2;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_3 = MESSAGE_ENCODING_DEFAULT + 3;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_4 = MESSAGE_ENCODING_DEFAULT + 4;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_5 = MESSAGE_ENCODING_DEFAULT + 5;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_6 = MESSAGE_ENCODING_DEFAULT + 6;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_7 = MESSAGE_ENCODING_DEFAULT + 7;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_8 = MESSAGE_ENCODING_DEFAULT + 8;
inline constexpr uint32_t MESSAGE_ENCODING_ZLIB_9 = MESSAGE_ENCODING_DEFAULT + 9;

// In packet mode: the peer's address and port (an IPAddressAndPort) of a received datagram, and
// the destination of a Message to send (the field itself is not sent).
inline constexpr char FIELD_PACKET_REMOTE_LOCATION[] = "_rl";

// The standard gateway of every TCP connection. Each Message travels as one frame:
//
//   offset 0  uint32 LE  body size
//   offset 4  uint32 LE  encoding word ('Enc0' .. 'Enc9')
//   offset 8  body       the flattened Message, or one zlib block of it
//
// Each direction keeps one zlib stream for the life of the connection (until Reset), so a
// compressed frame refers back to earlier ones; a change of level starts a fresh stream, which
// the peer follows when it sees the first frame with the new level. Frames shorter than 32 bytes
// are never compressed.
//
// Everything received is checked before it is trusted: a body size outside 0 .. the maximum
// incoming message size (16 MiB unless set), an unknown encoding, a body that does not inflate
// or does not read as a Message hoses the gateway (logged at debug level). The receive buffer
// grows with the bytes that really arrive, never on the header's word alone. The same maximum
// bounds what one frame's Message may allocate, objects included (UnflattenAllocationLimit),
// and an input call's byte budget pays for inflating too: a compressed frame takes its inflated
// size from the budget, so that a call ends after a few frames of megabytes. One call inflates at
// most kMaxInflatedBytesPerCall of a frame (or its budget, when larger): a bigger frame goes on
// inflating in the next calls (HasBufferedInput) and is delivered when complete, so that a small
// frame that inflates to megabytes cannot hold a server's thread while other sessions wait.
// Where a server's loop runs (InflationBudget::GetCurrent), its budget bounds the sum over all
// its gateways too and shares it out: a complete compressed frame waits in its gateway, in line,
// until its bytes fit beside those of the frames already inflating, each call's inflation comes
// out of the cycle's share for all sessions, and the frames inflating take that share in turns
// (one call's inflation each per round), so that every connection's frame is delivered within a
// bounded number of cycles however many others inflate.
//
// Given a packet (datagram) channel, each frame is one datagram; received Messages carry their
// source in FIELD_PACKET_REMOTE_LOCATION, a datagram that does not parse is dropped, and
// compressed datagrams are independent zlib blocks (datagrams may be lost or reordered). A
// compressed datagram inflates whole within its input call, bounded by the maximum incoming
// message size alone: the loop's inflation budget does not cover packet mode.
class MessageIOGateway : public AbstractMessageIOGateway {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  // Frames up to this size are read into one reused buffer.
  static constexpr uint32_t kScratchReceiveBufferSize = 2048;
  // Smaller frames go out uncompressed whatever the encoding: too short to gain anything.
  static constexpr uint32_t kMinimumCompressedFrameSize = 32;
  static constexpr uint32_t kDefaultMaxIncomingMessageSize = kDefaultMaxIncomingBytes;
  // A larger frame's buffer starts at most this big and then doubles as bytes arrive.
  static constexpr uint32_t kLargeFrameInitialBufferSize = 64 * 1024;
  // One write gathers up to this many queued frames, and frames ahead of the one being sent are
  // built only while fewer than this many bytes are waiting in built frames.
  static constexpr uint32_t kMaxGatheredFrames = 64;
  static constexpr uint32_t kMaxGatheredBytes = 256 * 1024;
  // Stream input is read ahead into a buffer of this size, so one read serves the headers and
  // bodies of many small frames; a frame part of at least kMinDirectReadSize is read straight
  // into its frame. The read-ahead block is held only while it holds bytes.
  static constexpr uint32_t kReadAheadSize = 64 * 1024;
  static constexpr uint32_t kMinDirectReadSize = 32 * 1024;
  // Stream mode: the most one input call inflates of a compressed frame unless its budget is
  // larger (about a millisecond of work).
  static constexpr uint32_t kMaxInflatedBytesPerCall = 1024 * 1024;

  explicit MessageIOGateway(uint32_t outgoingEncoding = MESSAGE_ENCODING_DEFAULT);
  ~MessageIOGateway() override;

  // False when hosed; else true while a frame is pending or Messages are queued.
  bool HasBytesToOutput() const override;
  // Stream mode: true while bytes read ahead wait for a call with budget left, or a compressed
  // frame is part way through its inflation, waits for room to inflate or waits for the input
  // size limit to be raised.
  bool HasBufferedInput() const override;
  // Stream mode: a plain frame whose body is over the limit waits after its header (its body
  // stays unread, so the peer's window closes); a compressed frame waits complete, uninflated,
  // when its body or its declared inflated size is over it. A frame already inflating finishes.
  // A frame the protocol refuses (a compressed one declaring more than the maximum incoming
  // Message, or no size at all) is refused at once, never held: the limit only makes frames
  // wait that could be delivered. Packet mode ignores the limit (each datagram is bounded by
  // the maximum packet size).
  void SetInputMessageSizeLimit(uint32_t maxBytes) override { inputMessageSizeLimit_ = maxBytes; }
  bool IsInputHeldBySizeLimit() const override { return inputHeldBySizeLimit_; }
  // Stream mode: a plain frame over it is read to its end and dropped; a compressed one is
  // inflated (the frames after it are compressed against it) and dropped. Packet mode ignores
  // it.
  void SetInputMessageRefusalLimit(uint32_t maxBytes) override {
    inputMessageRefusalLimit_ = maxBytes;
  }
  uint64_t GetNumInputMessagesRefused() const override { return numInputMessagesRefused_; }
  bool HoldsInflationRoom() const override { return inflationClaim_.holding; }
  // Also drops both zlib streams and any partly sent or received frame.
  void Reset() override;
  // Queues a synchronous ping behind everything queued and runs the base loop until its reply
  // has come back (or, while a no-reply section is open, until everything is written).
  Status ExecuteSynchronousMessaging(AbstractGatewayMessageReceiver* optReceiver,
                                     uint64_t timeoutMicros = TIME_NEVER) override;
  IoResult DoOutputImplementation(uint32_t maxBytes = kUnlimitedBytes) override;
  IoResult DoInputImplementation(AbstractGatewayMessageReceiver& receiver,
                                 uint32_t maxBytes = kUnlimitedBytes) override;

  // Any 32-bit value; only 'Enc1' .. 'Enc9' compress.
  void SetOutgoingEncoding(uint32_t encoding) { outgoingEncoding_ = encoding; }
  uint32_t GetOutgoingEncoding() const { return outgoingEncoding_; }
  // The largest body accepted, compressed or inflated.
  void SetMaxIncomingMessageSize(uint32_t maxBytes) { maxIncomingMessageSize_ = maxBytes; }
  uint32_t GetMaxIncomingMessageSize() const { return maxIncomingMessageSize_; }

  // One frame for msg; null on failure (null Message, no buffer, compression failed, or a
  // Message too big for a frame).
  virtual ByteBufferRef FlattenHeaderAndMessage(const MessageRef& msg);
  // The Message in one whole frame: "Bad Argument" for a null frame, "Bad Data" when the
  // header's size disagrees with the frame, else the inflater's or the Message reader's error.
  virtual MessageRef UnflattenHeaderAndMessage(const ConstByteBufferRef& frame);
  virtual uint32_t GetHeaderSize() const { return kHeaderSize; }
  // The header's body size as a signed value; -1 for an encoding word outside 'Enc0' .. 'Enc9'.
  virtual int32_t GetBodySize(const uint8_t* header) const;

  // Blocking conveniences for a client without a server loop: connect to destination, send,
  // and wait (all within timeoutMicros). The gateway's own connection, queue and streams are put
  // aside meanwhile and come back afterwards.
  // The first Message the peer sent back (an empty Message with what code 0 when none came
  // before its answer to the ping), or the error.
  MessageRef SendRequestAndAwaitReply(const MessageRef& request, const IPAddressAndPort& destination,
                                      uint64_t timeoutMicros = TIME_NEVER);
  // Returns once the Message (and the ping behind it) has been written; "Error" when the
  // connection cannot be made or the Message not queued.
  Status SendMessageAndAwaitDrain(const MessageRef& msg, const IPAddressAndPort& destination,
                                  uint64_t timeoutMicros = TIME_NEVER);

 protected:
  // '!Pc9' with the int32 "_miosp" = id.
  virtual MessageRef CreateSynchronousPingMessage(uint32_t id) const;
  // '!Pr5' whose int32 "_miosp" (-1 when missing) equals id.
  virtual bool IsSynchronousPingReply(const MessageRef& msg, uint32_t id) const;
  // Removes the head of the outgoing queue; "Data not Found" when it is empty.
  virtual Status PopNextOutgoingMessage(MessageRef& retMsg);
  // False: each compressed frame continues the send stream (stream mode).
  virtual bool AreOutgoingMessagesIndependent() const { return false; }

  bool IsStillAwaitingSynchronousMessagingReply() const override;
  // Keeps the awaited ping's reply to itself; everything else goes to the receiver.
  void SynchronousMessageReceivedFromGateway(const MessageRef& msg, void* userData,
                                             AbstractGatewayMessageReceiver* receiver) override;

 private:
  struct ConnectionState;

  ZLibCodec* SelectCodec(std::unique_ptr<ZLibCodec>& codec, uint32_t encoding);
  bool SendsIndependentFrames() const;
  bool CanSendSharedFrame(const ByteBuffer& frame) const;
  ByteBufferRef BuildFrame(const MessageRef& msg);
  // Stream mode: takes the next Message for a frame, leaving its share of GetNumOutgoingBytes to
  // be taken off once the frame is built (which sizes the Message anyway) by BuildTakenFrame.
  Status PopMessageForFrame(MessageRef& retMsg);
  ByteBufferRef BuildTakenFrame(const MessageRef& msg);
  void SettleTakenSize();
  bool TakeNextFrame();
  bool TakePacketDestination(Message& msg);

  bool ReadInto(uint32_t targetCount, uint32_t& remaining, uint32_t& total);
  bool ReadFromChannel(uint8_t* buffer, uint32_t wanted, uint32_t& remaining, uint32_t& total,
                       uint32_t& count);
  bool HasReadAheadBytes() const { return readAheadStart_ < readAheadEnd_; }
  bool StartFrame();
  bool PrepareBodyBuffer();
  bool GrowLargeFrameBuffer();
  MessageRef UnflattenFrame(const ConstByteBufferRef& frame);
  // Delivers the complete frame; returns its decoding work (see lastFrameCost_).
  uint64_t FinishFrame(AbstractGatewayMessageReceiver& receiver);
  bool IsCompressedFrameComplete() const;
  // Whether the frame in receiveBuffer_ (its header read; complete, when compressed) must wait
  // for the input size limit to be raised.
  bool IsOverInputSizeLimit(bool complete) const;
  // The Message of the frame being read is over limit (complete: the whole frame is in hand, so
  // a compressed frame's declared inflated size is known). A compressed frame the protocol
  // refuses (see StartInflation) is over no limit: it is refused when its turn comes.
  bool IsFrameOverLimit(uint32_t limit, bool complete) const;
  // Forgets the frame read so far (a refused one).
  void DropFrame();
  // Stream mode, compressed frames: starts inflating the complete frame / goes on with the
  // inflation, delivering the Message once it is whole and taking the work from remaining. False
  // when the call must end here: its share of inflation is used up, or the gateway is hosed.
  bool StartInflation(AbstractGatewayMessageReceiver& receiver, uint32_t& remaining);
  bool ContinueInflation(AbstractGatewayMessageReceiver& receiver, uint32_t& remaining);
  bool IsInflatingFrame() const { return static_cast<bool>(inflatedFrame_); }
  // The current loop's budget for the complete compressed frame in receiveBuffer_: false when it
  // must wait for room (awaitingInflationRoom_). A frame that cannot inflate reserves nothing.
  bool ReserveInflationRoom();
  void ReleaseInflationRoom();
  // Ends this connection's turn in the loop's budget when this call inflated within it.
  void EndInflationTurn();
  // How much of a call's inflation allowance the current loop's cycle still grants.
  static uint32_t LimitByCycleWork(uint32_t allowance);
  static void ChargeFrameWork(uint64_t frameCost, uint32_t frameLength, uint32_t& remaining);
  IoResult DoPacketInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes);
  bool DoPacketOutputStep(uint32_t& remaining, uint32_t& total);
  bool DoStreamOutputStep(uint32_t& remaining, uint32_t& total, bool firstStep);
  bool GatherFrames(uint32_t budget, uint32_t maxSlices, IoSlice* slices, uint32_t& numSlices,
                    uint32_t& numBytes);
  void ConsumeSentBytes(uint32_t count);

  void ClearConnectionState();
  void SwapConnectionState(ConnectionState& other);
  Status RunOnTemporaryConnection(const MessageRef& msg, const IPAddressAndPort& destination,
                                  uint64_t timeoutMicros, AbstractGatewayMessageReceiver& receiver,
                                  bool& retSetUpFailed);

  ByteBufferRef sendBuffer_;
  uint32_t sendOffset_ = 0;
  // Between PopMessageForFrame and BuildTakenFrame: the taken Message whose size is still in
  // GetNumOutgoingBytes, and the size FlattenHeaderAndMessage found for the Message it flattened.
  bool deferTakenSize_ = false;
  MessageRef untalliedMessage_;
  const Message* flattenedMessage_ = nullptr;
  uint64_t flattenedMessageSize_ = 0;
  // Stream mode: frames built after sendBuffer_'s, in sending order, not yet sent at all.
  Queue<ByteBufferRef> gatheredFrames_;
  ByteBufferRef receiveBuffer_;
  uint32_t receiveCount_ = 0;
  uint32_t receiveFrameLength_ = 0;  // 0 until the header of the frame being read is complete
  // Bytes read from the channel but not yet moved into a frame: readAhead_[start, end).
  ByteBuffer readAhead_;
  uint32_t readAheadStart_ = 0;
  uint32_t readAheadEnd_ = 0;
  bool channelDrained_ = false;  // this input call saw the channel run dry
  bool readHeaderAlone_ = false;  // the last body part came straight from the channel
  // Stream mode: the compressed frame being inflated over several input calls (its bytes feed
  // the receive codec until done) and the plain frame it becomes (header room, raw bytes so far).
  ConstByteBufferRef inflatingFrame_;
  ByteBufferRef inflatedFrame_;
  // The loop's budget that the inflating frame's bytes are reserved in (or that it waits in line
  // for), and this connection's standing there.
  InflationBudgetRef heldBudget_;
  InflationBudget::Claim inflationClaim_;
  bool awaitingInflationRoom_ = false;
  uint32_t inputMessageSizeLimit_ = kUnlimitedBytes;
  bool inputHeldBySizeLimit_ = false;  // the last input call stopped at a frame over the limit
  uint32_t inputMessageRefusalLimit_ = kUnlimitedBytes;
  uint64_t numInputMessagesRefused_ = 0;
  // This input call inflated, and whether the cycle's bound cut it short (see InflationBudget's
  // turns).
  bool inflatedThisCall_ = false;
  bool inflationCutShort_ = false;
  IPAddressAndPort packetDestination_;
  ByteBufferRef scratchReceiveBuffer_;
  uint32_t maxIncomingMessageSize_ = kDefaultMaxIncomingMessageSize;
  uint32_t outgoingEncoding_;
  Message scratchMessage_;
  std::unique_ptr<ZLibCodec> sendCodec_;
  std::unique_ptr<ZLibCodec> receiveCodec_;
  uint32_t noReplyNestCount_ = 0;
  uint32_t pingCounter_ = 0;
  int32_t awaitedPingId_ = -1;
  // The inflated size of the last frame UnflattenHeaderAndMessage read, header included (0 for
  // an uncompressed frame, whose bytes were the work).
  uint64_t lastFrameCost_ = 0;
};

using MessageIOGatewayRef = Ref<MessageIOGateway>;

}  // namespace kit

#endif
