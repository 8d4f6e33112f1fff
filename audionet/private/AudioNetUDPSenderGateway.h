#ifndef AUDIONET_PRIVATE_AUDIONETUDPSENDERGATEWAY_H
#define AUDIONET_PRIVATE_AUDIONETUDPSENDERGATEWAY_H

#include <cstdint>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/String.h"

namespace audionet {

// Turns a stream's stamped upload Messages ('ansc' with "sid", "fi" and "ac" chunks, queued with
// AddOutgoingMessage) into audio datagrams on a packet data I/O, and answers listeners' resend
// requests.
//
// Datagram (little-endian): stream id (uint16), frame count (uint16), bytes per frame (uint16),
// channel count (uint8), transport type << 4 | burst counter & 0xF of the first chunk (uint8),
// stream index of the first frame (uint64), then the payload: whole frames of a structured
// stream, or for an unstructured stream one record per chunk (byte count uint16, frame count
// uint16, bytes). The frames of one datagram are consecutive by "fi"; a gap ends the datagram.
// A datagram never exceeds the data I/O's maximum packet size.
//
// Every datagram goes to all destinations and is cached (the newest kMaxCachedPackets, by first
// frame index). The destinations are the data I/O's default destination until SetDestinations gives
// a list of them: then a datagram goes to each in the list's order, the listener that came first
// first, so that when the socket or the link is full (a send would block, or the system has no
// buffer space) the listeners that were there first have it. The channel counts as full when two
// destinations in a row could not take a datagram (or the last one could not): a datagram that
// nobody took then stays in progress for all; one that the first destinations took is done, the
// destinations from the first that could not take it on miss it, and the cut is counted
// (GetNumCutFanOuts, GetNumShortFanOuts) for the owner to judge how many listeners the uplink
// carries. What one destination alone cannot take (its send would block while the next one's goes,
// or fails with an error of its own) never holds the datagram back from the others: that
// destination misses that one datagram, and the time since its sends began to fail is kept
// (GetFailingSince) until one of them goes. A send that fails with what the system reported for
// an earlier datagram's destination (the socket asked for error reports) is tried once more, as
// that error is not this send's; a receive that fails so is passed over. When every destination
// failed, the first error is returned. A datagram of exactly 8 bytes holding a first frame
// index asks for the cached datagram again: it is sent byte for byte to the requester, before
// any new audio, once per requester however often it asked. Requests are taken only from the
// addresses given with SetResendRequesters (any port): an 8-byte datagram must not make the
// sender fire 1388 bytes at a third party. Nor may a forged one make it flood a listener's host:
// within any second an address (all its ports together) gets no more resent datagrams than the
// stream sent new ones in the second before, or than the cache holds where that is more (a
// stream that paused, or ended a burst, can still have its last datagrams repaired); requests
// beyond that are dropped, counted and logged at most once a second. Time is the kit's monotonic
// clock.
//
// A request is also its listener's loss report (GetDestinationCounts), whether or not it can be
// answered: a listener behind a deep link queue, or with more gaps than its requests keep up
// with, asks only for datagrams that have left the cache. A datagram's loss is heard while it was
// sent within kLossAgeMicros, once for each requesting address however often that asks, and only
// when it was sent at or after the time given with CountLossesSentFrom.
//
// Threads: the server's thread only. Chunks are read, never changed. Failures: peer datagrams of
// any other length are ignored; requests for datagrams no longer cached are logged (debug) and
// not answered; a chunk that cannot fit into an empty datagram is dropped with an error line, so the
// queue always drains.
class AudioNetUDPSenderGateway : public kit::AbstractMessageIOGateway {
 public:
  static constexpr uint32_t kHeaderSize = 16;
  static constexpr uint32_t kRecordHeaderSize = 4;
  static constexpr uint32_t kResendRequestSize = 8;
  static constexpr uint32_t kMaxCachedPackets = 100;
  // Resends an address may have in any second whatever the stream sent: the whole cache once.
  static constexpr uint32_t kMinResendsPerSecond = kMaxCachedPackets;
  // How long after its send a request for a datagram still tells of its loss: a deep link queue
  // (1.5 s) delays the listener's view by that much, and a listener asking for one gap at a time
  // reaches a gap a second or two after it saw it. A request older than that tells of an
  // episode the uplink was judged by already, or of a listener far behind on its own.
  static constexpr uint64_t kLossAgeMicros = 4ULL * 1000 * 1000;
  // Sends remembered for that, and losses remembered per address, at most: a stream of tiny
  // datagrams cannot make them grow without bound.
  static constexpr uint32_t kMaxRememberedSends = 16384;

  AudioNetUDPSenderGateway(const AudioNetStreamFormat& streamFormat, const kit::String& streamName);
  ~AudioNetUDPSenderGateway() override = default;

  // ((h >> 16) ^ h) & 0xFFFF with h the MurmurHash2 of the name's bytes.
  static uint16_t GetDatagramStreamId(const kit::String& streamName);

  bool HasBytesToOutput() const override;
  // Sends datagrams (pending resends first) until maxBytes went out, nothing is left or the
  // channel would block. A send error is returned and the datagram stays in progress. "Bad
  // Object" without a packet data I/O.
  kit::IoResult DoOutputImplementation(uint32_t maxBytes = kUnlimitedBytes) override;
  // Reads datagrams until maxBytes were read or none waits; only resend requests are kept.
  // "Bad Object" without a packet data I/O; a read error ends the call with that error.
  kit::IoResult DoInputImplementation(kit::AbstractGatewayMessageReceiver& receiver,
                                      uint32_t maxBytes = kUnlimitedBytes) override;

  // One datagram read from the channel (what DoInputImplementation does with each).
  void HandleIncomingDatagram(const uint8_t* bytes, uint32_t numBytes,
                              const kit::IPAddressAndPort& source);

  // The destinations of new datagrams in the order they are served (see the class comment).
  void SetDestinations(const kit::Queue<kit::IPAddressAndPort>& destinations);
  // Datagrams whose sending stopped part way through the destinations because the channel was
  // full, and the position of the first destination that missed the latest of them.
  uint64_t GetNumCutFanOuts() const { return numCutFanOuts_; }
  uint32_t GetLastCutPosition() const { return lastCutPosition_; }
  // New datagrams done with (sent to the destinations given by SetDestinations, or cut), those
  // of them that did not reach every destination for want of room (cut, or waited for room),
  // and the sends to destinations that went.
  uint64_t GetNumFannedOut() const { return numFannedOut_; }
  uint64_t GetNumShortFanOuts() const { return numShortFanOuts_; }
  uint64_t GetNumDestinationSends() const { return numDestinationSends_; }
  // Whether the sends to that destination have failed since a time (in retSince), none of them
  // going since: its own errors, or its sends would block while the others' went.
  bool GetFailingSince(const kit::IPAddressAndPort& destination, uint64_t& retSince) const;
  bool HasFailingDestinations() const {
    return failingSince_.HasItems() || reportedUnreachable_.HasItems();
  }
  // The system reported that a datagram sent to destination earlier could not reach it (an
  // error report of the socket's, see kit::ReadDatagramErrorReport).
  void NoteErrorReport(const kit::IPAddressAndPort& destination, uint64_t now);
  // Whether the system has reported destination unreachable since a time (in retSince), with no
  // pause longer than kReportGapMicros between its reports up to `now`.
  bool GetReportedUnreachableSince(const kit::IPAddressAndPort& destination, uint64_t now,
                                   uint64_t& retSince) const;
  // Reports of one unreachable destination keep coming while datagrams go to it: the system
  // tries to resolve its neighbour for a few seconds, then reports all it held at once.
  static constexpr uint64_t kReportGapMicros = 4ULL * 1000 * 1000;

  // What each destination's listener was sent and asked for again since the last
  // ResetDestinationCounts: the new datagrams sent to it, and its resend requests (of datagrams
  // in the cache, from its address and port). Requests are also counted by address alone, for
  // a listener that asks from another port than it receives on.
  void GetDestinationCounts(const kit::IPAddressAndPort& destination, uint64_t& retSent,
                            uint64_t& retAskedAgain) const;
  uint64_t GetAskedAgainFromAddress(const kit::IPAddress& address) const;
  // The runs those losses form: datagrams sent one right after the other (either way round)
  // make one run. The burst a listener asks for after an outage is one run; the losses of a
  // link that does not carry its load are scattered, one run each.
  uint64_t GetLossRuns(const kit::IPAddressAndPort& destination) const;
  uint64_t GetLossRunsFromAddress(const kit::IPAddress& address) const;
  void ResetDestinationCounts();
  // Requests for datagrams sent before sendTime (the kit's monotonic clock) count as no loss:
  // what the listeners lose of them was judged already.
  void CountLossesSentFrom(uint64_t sendTime) { lossesCountedFrom_ = sendTime; }

  // The addresses (interface index and port not compared) whose resend requests are served.
  void SetResendRequesters(const kit::Queue<kit::IPAddress>& requesters);
  bool IsResendRequester(const kit::IPAddress& address) const;
  // Requests dropped because their address had used up its resends of the last second.
  uint64_t GetNumDroppedResends() const { return numDroppedResends_; }

  const AudioNetStreamFormat& GetStreamFormat() const { return streamFormat_; }
  uint16_t GetStreamId() const { return datagramStreamId_; }
  uint32_t GetNumCachedPackets() const { return sentPackets_.GetNumItems(); }
  uint32_t GetNumPendingResends() const;
  // The cached datagram of that first frame index; null when not cached.
  kit::ByteBufferRef GetCachedPacket(uint64_t firstFrameIndex) const;
  bool HasPacketInProgress() const { return static_cast<bool>(packetInProgress_); }

 private:
  kit::ByteBufferRef GetNextPacket(kit::IPAddressAndPort& retTarget);
  // How sending the datagram in progress ended.
  // kCut: the first destinations took it, the channel was full for the rest.
  enum class SendOutcome { kSent, kCut, kWouldBlock, kFailed };
  // Sends the datagram in progress to its one target or the channel's default destination.
  SendOutcome SendToOne(kit::PacketDataIO& packetIO, kit::Status& retError);
  // Sends the new datagram in progress to every destination in order (see the class comment).
  SendOutcome SendToDestinations(kit::PacketDataIO& packetIO, uint64_t now, kit::Status& retError);
  // The channel was full from the destination at position on.
  SendOutcome Cut(uint32_t position, bool anyTook);
  // The destination missed the datagram in progress for a reason of its own.
  void NoteMissed(const kit::IPAddressAndPort& destination, uint64_t now);
  uint32_t FillPacketWithAudioFrames(uint8_t* packet, uint32_t capacity);
  uint32_t FillPacketWithUnstructuredDataChunks(uint8_t* packet, uint32_t capacity);
  // The chunk at chunkIndex_ of msg: false when the Message has no item there; true with a null
  // chunk for an item that is not a chunk.
  bool GetChunk(const kit::Message& msg, ConstAudioChunkRef& retChunk) const;
  // The head Message is used up: off the queue, counters back to 0.
  void PopHeadMessage();
  void NextChunk();
  // The head Message of the queue and its current chunk, skipping (and using up) Messages
  // without chunks and items that are not chunks; nullptr once the queue is empty.
  const kit::Message* NextQueuedChunk(ConstAudioChunkRef& retChunk);
  void WriteHeader(uint8_t* packet, uint64_t firstIndex, uint8_t burstCounter) const;
  void CachePacket(const kit::ByteBufferRef& packet);
  // Remembers when a new datagram was sent, forgetting those older than kLossAgeMicros.
  void RememberSend(const kit::ByteBufferRef& packet, uint64_t now);
  // Counts a request as its source's loss report (see the class comment).
  void CountLoss(const kit::IPAddressAndPort& source, uint64_t firstFrameIndex, uint64_t now);
  struct ResendLedger;
  // The ledger of the source's address; null when it has none.
  ResendLedger* GetLedger(const kit::IPAddressAndPort& source);
  // Whether the address of that ledger (null: none yet) may have one more resend at `now`, its
  // pending ones counted as sent.
  bool MayResend(ResendLedger* ledger, uint64_t now);
  // Drops the times older than a second before `now`.
  static void ForgetBefore(kit::Queue<uint64_t>& times, uint64_t now);
  void NoteResendDropped(const kit::IPAddressAndPort& source, uint64_t now);
  // The ledger holding the oldest pending request; null when none is pending.
  ResendLedger* GetLedgerOfOldestRequest();

  const AudioNetStreamFormat streamFormat_;
  const uint16_t datagramStreamId_;
  kit::ByteBufferRef packetInProgress_;
  kit::IPAddressAndPort packetDestination_;
  uint32_t chunkIndex_ = 0;
  uint32_t framesTakenFromMessage_ = 0;
  uint32_t framesTakenFromChunk_ = 0;
  uint32_t bytesTakenFromChunk_ = 0;
  kit::Hashtable<uint64_t, kit::ByteBufferRef> sentPackets_;
  bool hasDestinations_ = false;
  kit::Queue<kit::IPAddressAndPort> destinations_;
  // The same, for finding one.
  kit::Hashtable<kit::IPAddressAndPort, bool> destinationSet_;
  uint64_t numCutFanOuts_ = 0;
  uint32_t lastCutPosition_ = 0;
  uint64_t numFannedOut_ = 0;
  uint64_t numShortFanOuts_ = 0;
  uint64_t numDestinationSends_ = 0;
  // The new datagram in progress waited for room: nobody could take it.
  bool waitedForRoom_ = false;
  // Destination -> when its sends began to fail (none went since).
  kit::Hashtable<kit::IPAddressAndPort, uint64_t> failingSince_;
  // Destination -> when the system began to report it unreachable, and its latest report.
  struct Reported {
    uint64_t since = 0;
    uint64_t last = 0;
  };
  kit::Hashtable<kit::IPAddressAndPort, Reported> reportedUnreachable_;
  struct DestinationCounts {
    uint64_t sent = 0;
    uint64_t askedAgain = 0;
    uint64_t lossRuns = 0;
    // The send number of the latest loss counted (valid when askedAgain > 0).
    uint64_t lastLostNumber = 0;
    // Counts one more loss of the datagram sent as number `sendNumber`.
    void CountLoss(uint64_t sendNumber);
  };
  kit::Hashtable<kit::IPAddressAndPort, DestinationCounts> destinationCounts_;
  // Keyed without interface index (`sent` unused).
  kit::Hashtable<kit::IPAddress, DestinationCounts> askedAgainByAddress_;
  // A new datagram's send time, and its number among the new datagrams sent.
  struct SentDatagram {
    uint64_t time = 0;
    uint64_t number = 0;
  };
  // First frame index -> that new datagram's send, in send order, kLossAgeMicros of them.
  kit::Hashtable<uint64_t, SentDatagram> sendTimes_;
  uint64_t numSentDatagrams_ = 0;
  // Per requesting address (without interface index), the datagrams whose loss it reported:
  // first frame index -> send time, in report order.
  kit::Hashtable<kit::IPAddress, kit::Hashtable<uint64_t, uint64_t>> reportedLosses_;
  uint64_t lossesCountedFrom_ = 0;
  // Keyed without interface index.
  kit::Hashtable<kit::IPAddress, bool> resendRequesters_;

  // A request waiting to be answered: the datagram's first frame index, and the request's place
  // among all pending ones (requests are answered in arrival order whatever their address).
  struct PendingResend {
    uint64_t firstFrameIndex = 0;
    uint64_t arrival = 0;
  };
  // What bounds resends: the times of the new datagrams of the last second, and per requesting
  // address (without interface index) the times of its resends of the last second and its
  // requests still pending, one per source in arrival order. The pending requests are held here
  // and nowhere else, so an address's count of them is always the number it has waiting.
  struct ResendLedger {
    kit::Queue<uint64_t> sentTimes;
    kit::Hashtable<kit::IPAddressAndPort, PendingResend> pending;
  };
  kit::Queue<uint64_t> newPacketTimes_;
  kit::Hashtable<kit::IPAddress, ResendLedger> resendLedgers_;
  uint64_t nextArrival_ = 0;
  uint64_t numDroppedResends_ = 0;
  kit::LogRateLimiter droppedResendsLog_;
};

using AudioNetUDPSenderGatewayRef = kit::Ref<AudioNetUDPSenderGateway>;

}  // namespace audionet

#endif
