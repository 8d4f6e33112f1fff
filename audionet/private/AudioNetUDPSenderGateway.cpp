/*
 * Turns a stream's queued audio messages into UDP datagrams and answers listeners' requests to
 * send lost ones again. Output packs the frames of successive chunks into a datagram with a
 * little-endian header (stream id, frame count, bytes per frame, channels, transport and burst,
 * first frame index) and sends it to every destination, or on the connected channel before
 * SetDestinations is first called. Each new datagram is cached and timed under its first frame
 * index. Input reads 8-byte requests from the resend requesters' addresses, counts them as losses
 * and queues resends per address, held to the stream's own rate. Output serves the oldest queued
 * resend before any new datagram, and the setters prune what they no longer serve.
 */
#include "audionet/private/AudioNetUDPSenderGateway.h"

#include <algorithm>
#include <cstring>

#include "audionet/common/AudioNetNames.h"
#include "kit/dataio/PacketDataIO.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/Clock.h"
#include "kit/support/Hash.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace audionet {

namespace {

// Offsets of the datagram header's fields.
constexpr uint32_t kOffsetStreamId = 0;
constexpr uint32_t kOffsetFrameCount = 2;
constexpr uint32_t kOffsetBytesPerFrame = 4;
constexpr uint32_t kOffsetChannels = 6;
constexpr uint32_t kOffsetTransportAndBurst = 7;
// Each field is written by WriteHeader: 2 bytes each for id, frame count and bytes per frame, 1
// byte for channels, 1 byte for transport and burst, then 8 bytes of first frame index.
constexpr uint32_t kOffsetFirstFrameIndex = 8;

// Big enough to tell an 8-byte request from anything longer; longer datagrams are reported as
// too long by the channel and ignored.
constexpr uint32_t kInputBufferSize = 16;

// The span over which resends to an address are held to the stream's own datagrams.
constexpr uint64_t kResendWindowMicros = 1000000;

// A message without the field starts at index 0; a value that is found is cast to unsigned as it
// stands.
uint64_t GetFirstFrameIndexOf(const kit::Message& msg) {
  int64_t firstIndex = 0;
  if (msg.FindInt64(AUDIONET_NAME_FIRST_FRAME_INDEX, 0, firstIndex).IsError()) return 0;
  return static_cast<uint64_t>(firstIndex);
}

// Empty when the field is missing; used only in log lines.
kit::String GetStreamIdOf(const kit::Message& msg) {
  kit::String streamId;
  (void)msg.FindString(AUDIONET_NAME_STREAM_ID, 0, streamId);
  return streamId;
}

}  // namespace

// The datagram stream id is derived once from the name and written into every header.
AudioNetUDPSenderGateway::AudioNetUDPSenderGateway(const AudioNetStreamFormat& streamFormat,
                                                   const kit::String& streamName)
    : streamFormat_(streamFormat), datagramStreamId_(GetDatagramStreamId(streamName)) {}

// Folds the 32-bit hash into 16 bits by XORing its halves, e.g. hash 0x12345678 gives 0x1234 ^
// 0x5678 = 0x444C. The same name always gives the same id; different names can share one.
uint16_t AudioNetUDPSenderGateway::GetDatagramStreamId(const kit::String& streamName) {
  const uint32_t hash = kit::HashBytes32(streamName.Cstr(), streamName.Length());
  return static_cast<uint16_t>(((hash >> 16) ^ hash) & 0xFFFF);
}

// Output is wanted while messages wait, a datagram is half-sent, or any resend is queued.
bool AudioNetUDPSenderGateway::HasBytesToOutput() const {
  return GetOutgoingMessageQueue().HasItems() || packetInProgress_ || GetNumPendingResends() > 0;
}

// Sums the queued resends over all addresses' ledgers.
uint32_t AudioNetUDPSenderGateway::GetNumPendingResends() const {
  uint32_t numPending = 0;
  for (auto it = resendLedgers_.GetIterator(); it.HasData(); ++it) {
    numPending += it.GetValue().pending.GetNumItems();
  }
  return numPending;
}

// Requesters are kept without interface index, so a request matches whatever interface it came in
// on. Ledgers with queued resends outlive their address, so those resends still go out; loss
// reports of a gone address are dropped at once.
void AudioNetUDPSenderGateway::SetResendRequesters(const kit::Queue<kit::IPAddress>& requesters) {
  resendRequesters_.Clear();
  for (const kit::IPAddress& address : requesters) {
    if (resendRequesters_.Put(address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX), true).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  // A listener that left keeps no ledger once its last request is done.
  kit::Queue<kit::IPAddress> gone;
  for (auto it = resendLedgers_.GetIterator(); it.HasData(); ++it) {
    if (it.GetValue().pending.IsEmpty() && !resendRequesters_.ContainsKey(it.GetKey())) {
      if (gone.AddTail(it.GetKey()).IsError()) KIT_WARN_OUT_OF_MEMORY();
    }
  }
  // Keys are gathered first and removed after the loop, so no table changes under its own
  // iterator.
  for (const kit::IPAddress& address : gone) (void)resendLedgers_.Remove(address);
  gone.Clear();
  for (auto it = reportedLosses_.GetIterator(); it.HasData(); ++it) {
    if (!resendRequesters_.ContainsKey(it.GetKey()) && gone.AddTail(it.GetKey()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  for (const kit::IPAddress& address : gone) (void)reportedLosses_.Remove(address);
}

// The list is copied before anything changes: on out of memory the old destinations stay in force.
// Once called, even with an empty list, new datagrams fan out to this list instead of going over
// the connected channel.
void AudioNetUDPSenderGateway::SetDestinations(
    const kit::Queue<kit::IPAddressAndPort>& destinations) {
  kit::Queue<kit::IPAddressAndPort> copy;
  for (const kit::IPAddressAndPort& destination : destinations) {
    if (copy.AddTail(destination).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return;
    }
  }
  destinations_.SwapContents(copy);
  hasDestinations_ = true;
  // The set gives the lookups of NoteErrorReport and the pruning below.
  destinationSet_.Clear();
  for (const kit::IPAddressAndPort& destination : destinations_) {
    if (destinationSet_.Put(destination, true).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
  // A destination no longer served starts afresh if it comes back.
  kit::Queue<kit::IPAddressAndPort> gone;
  for (auto it = failingSince_.GetIterator(); it.HasData(); ++it) {
    if (!destinationSet_.ContainsKey(it.GetKey()) && gone.AddTail(it.GetKey()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  for (auto it = reportedUnreachable_.GetIterator(); it.HasData(); ++it) {
    if (!destinationSet_.ContainsKey(it.GetKey()) && gone.AddTail(it.GetKey()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  // Both the failing mark and the unreachable report of a gone destination are dropped.
  for (const kit::IPAddressAndPort& destination : gone) {
    (void)failingSince_.Remove(destination);
    (void)reportedUnreachable_.Remove(destination);
  }
}

// Only the address counts: any port of a requester may ask.
bool AudioNetUDPSenderGateway::IsResendRequester(const kit::IPAddress& address) const {
  return resendRequesters_.ContainsKey(address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX));
}

// A null ref when that index is not (or no longer) cached.
kit::ByteBufferRef AudioNetUDPSenderGateway::GetCachedPacket(uint64_t firstFrameIndex) const {
  const kit::ByteBufferRef* found = sentPackets_.Get(firstFrameIndex);
  return found != nullptr ? *found : kit::ByteBufferRef();
}

// ---------------------------------------------------------------------------------------------
// Input: resend requests

kit::IoResult AudioNetUDPSenderGateway::DoInputImplementation(
    kit::AbstractGatewayMessageReceiver& /*receiver*/, uint32_t maxBytes) {
  // Without a packet channel nothing can be read.
  kit::PacketDataIO* packetIO = GetPacketDataIO();
  if (packetIO == nullptr) return kit::BadObject;

  // Only 16 bytes are read per datagram; the channel reports anything longer as too long.
  uint8_t buffer[kInputBufferSize];
  uint32_t numBytesRead = 0;
  // maxBytes is a budget over all datagrams read in this call.
  while (numBytesRead < maxBytes) {
    kit::IPAddressAndPort source;
    const kit::IoResult read = packetIO->ReadFrom(buffer, sizeof(buffer), source);
    if (read.GetStatus() == kit::DatagramTooLong) {
      // Not a request; it still counts against the budget, so a flood cannot hold the loop.
      numBytesRead += std::min(maxBytes - numBytesRead, kInputBufferSize);
      continue;
    }
    // What the system reported for an earlier datagram's destination is no failure of ours.
    if (read.IsError() && kit::IsDestinationError(read.GetStatus())) continue;
    if (read.IsError()) return read;
    // No byte read means no datagram waits: the call ends.
    if (read.GetByteCount() <= 0) break;
    const uint32_t count = static_cast<uint32_t>(read.GetByteCount());
    numBytesRead += count;
    HandleIncomingDatagram(buffer, count, source);
  }
  // Clamped so the byte count fits the signed result.
  return static_cast<int32_t>(std::min<uint32_t>(numBytesRead, INT32_MAX));
}

// Anything but a request of exactly kResendRequestSize bytes is ignored. Order of steps: requester
// check, loss count, cache check, merge with a queued request, rate limit, then queueing.
void AudioNetUDPSenderGateway::HandleIncomingDatagram(const uint8_t* bytes, uint32_t numBytes,
                                                      const kit::IPAddressAndPort& source) {
  if (numBytes != kResendRequestSize) return;
  const uint64_t index = kit::LoadLittleEndian(bytes, kResendRequestSize);
  // The requester check is by address only.
  if (!IsResendRequester(source.GetIPAddress())) {
    KIT_LOG(kit::LogLevel::Debug,
            "Ignoring a request to resend packet at frame #%llu from %s, which is not a "
            "destination of this stream\n",
            static_cast<unsigned long long>(index), source.ToString().Cstr());
    return;
  }
  const uint64_t now = kit::GetMonotonicMicros();
  // The listener's loss report, counted whether or not its resend is possible or allowed.
  CountLoss(source, index, now);
  // Loss is counted before this check, so a request for a datagram that left the cache still
  // counts.
  if (!sentPackets_.ContainsKey(index)) {
    KIT_LOG(kit::LogLevel::Debug,
            "Received a request to resend packet at frame #%llu to %s, but we don't have that "
            "packet!\n",
            static_cast<unsigned long long>(index), source.ToString().Cstr());
    return;
  }
  KIT_LOG(kit::LogLevel::Debug, "Received a request to resend packet at frame #%llu to %s\n",
          static_cast<unsigned long long>(index), source.ToString().Cstr());
  // A newer request of the same source replaces the older one, which keeps its place.
  ResendLedger* ledger = GetLedger(source);
  // Within an address's ledger, queued requests are keyed by full source, so each port has at most
  // one.
  PendingResend* pending = (ledger != nullptr) ? ledger->pending.Get(source) : nullptr;
  if (pending != nullptr) {
    pending->firstFrameIndex = index;
    return;
  }
  // A source with no ledger yet may always have its first request.
  if (!MayResend(ledger, now)) {
    NoteResendDropped(source, now);
    return;
  }
  if (ledger == nullptr) {
    // The ledger is keyed by address without interface, like GetLedger's lookups.
    ledger = resendLedgers_.GetOrEmplace(
        source.GetIPAddress().WithInterfaceIndex(kit::NO_INTERFACE_INDEX));
  }
  if (ledger == nullptr ||
      ledger->pending.Put(source, PendingResend{index, nextArrival_}).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  // Arrival numbers order requests across all ledgers; only a queued request takes one.
  ++nextArrival_;
}

// Only datagrams still in sendTimes_ can be judged, so losses older than kLossAgeMicros or sent
// before lossesCountedFrom_ are not counted.
void AudioNetUDPSenderGateway::CountLoss(const kit::IPAddressAndPort& source,
                                         uint64_t firstFrameIndex, uint64_t now) {
  // sendTimes_ is in send order, so the stale entries are all at its front.
  while (sendTimes_.HasItems() && now - sendTimes_.GetFirstValue()->time > kLossAgeMicros) {
    (void)sendTimes_.RemoveFirst();
  }
  // Never sent (or too long ago to tell of this uplink's state), or judged already.
  const SentDatagram* sent = sendTimes_.Get(firstFrameIndex);
  if (sent == nullptr || sent->time < lossesCountedFrom_) return;
  const kit::IPAddress address = source.GetIPAddress().WithInterfaceIndex(kit::NO_INTERFACE_INDEX);
  // Per address, the frame indexes already counted, each with the send time of its datagram.
  kit::Hashtable<uint64_t, uint64_t>* reported = reportedLosses_.GetOrEmplace(address);
  if (reported == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  // Reports come roughly in send order: the oldest are forgotten from the front.
  while (reported->HasItems() && (now - *reported->GetFirstValue() > kLossAgeMicros ||
                                  reported->GetNumItems() >= kMaxRememberedSends)) {
    (void)reported->RemoveFirst();
  }
  // A listener asks again while no resend comes: one datagram is one loss.
  if (reported->ContainsKey(firstFrameIndex)) return;
  if (reported->Put(firstFrameIndex, sent->time).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  // The loss counts twice: once for the source with its port, once for its address alone.
  DestinationCounts* counts = destinationCounts_.GetOrPut(source);
  DestinationCounts* fromAddress = askedAgainByAddress_.GetOrPut(address);
  if (counts == nullptr || fromAddress == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  // The datagram's send number, not its frame index, tells whether losses are neighbours.
  counts->CountLoss(sent->number);
  fromAddress->CountLoss(sent->number);
}

// A loss one send number before or after the last one extends its run; any other starts a new run.
// E.g. losses of sends 5, 6, 7 and 10 give askedAgain 4 and lossRuns 2; 7 then 6 also counts as
// one run.
void AudioNetUDPSenderGateway::DestinationCounts::CountLoss(uint64_t sendNumber) {
  const bool followsLast =
      askedAgain > 0 && (sendNumber + 1 == lastLostNumber || sendNumber == lastLostNumber + 1);
  if (!followsLast) ++lossRuns;
  ++askedAgain;
  lastLostNumber = sendNumber;
}

// Records the send time and send number of each new datagram under its first frame index; a
// datagram shorter than the header carries no index and is skipped.
void AudioNetUDPSenderGateway::RememberSend(const kit::ByteBufferRef& packet, uint64_t now) {
  if (packet->GetNumBytes() < kHeaderSize) return;
  const uint64_t index =
      kit::LoadLittleEndian(packet->GetBuffer() + kOffsetFirstFrameIndex, sizeof(uint64_t));
  // An index seen before (a restarted counter) is the newest datagram's.
  (void)sendTimes_.Remove(index);
  // Entries go from the front, oldest first, once past kLossAgeMicros or while the table is at
  // kMaxRememberedSends.
  while (sendTimes_.HasItems() && (now - sendTimes_.GetFirstValue()->time > kLossAgeMicros ||
                                   sendTimes_.GetNumItems() >= kMaxRememberedSends)) {
    (void)sendTimes_.RemoveFirst();
  }
  // Send numbers count the new datagrams remembered, one apiece.
  if (sendTimes_.Put(index, SentDatagram{now, numSentDatagrams_++}).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
  }
}

// Null when the address has no ledger.
AudioNetUDPSenderGateway::ResendLedger* AudioNetUDPSenderGateway::GetLedger(
    const kit::IPAddressAndPort& source) {
  return resendLedgers_.Get(source.GetIPAddress().WithInterfaceIndex(kit::NO_INTERFACE_INDEX));
}

// The queue holds times in ascending order; those a full window old or more are dropped from its
// head.
void AudioNetUDPSenderGateway::ForgetBefore(kit::Queue<uint64_t>& times, uint64_t now) {
  while (times.HasItems() && now - times.Head() >= kResendWindowMicros) (void)times.RemoveHead();
}

// An address may have as many resends sent in the last second plus queued as the stream sent new
// datagrams in that second, but no fewer than kMinResendsPerSecond. E.g. with 50 new datagrams in
// the second (above the minimum), 48 sent and 1 queued gives 49 < 50, allowed; 49 sent and 1
// queued gives 50, dropped.
bool AudioNetUDPSenderGateway::MayResend(ResendLedger* ledger, uint64_t now) {
  // newPacketTimes_ is trimmed even when the answer needs no ledger.
  ForgetBefore(newPacketTimes_, now);
  const uint64_t allowed = std::max<uint64_t>(newPacketTimes_.GetNumItems(), kMinResendsPerSecond);
  if (ledger == nullptr) return true;
  ForgetBefore(ledger->sentTimes, now);
  return static_cast<uint64_t>(ledger->sentTimes.GetNumItems()) + ledger->pending.GetNumItems() <
         allowed;
}

// Every drop is counted; droppedResendsLog_ decides whether a line is due and gives the number
// dropped since the last one.
void AudioNetUDPSenderGateway::NoteResendDropped(const kit::IPAddressAndPort& source,
                                                 uint64_t now) {
  ++numDroppedResends_;
  uint64_t numDropped = 0;
  if (droppedResendsLog_.Count(now, &numDropped)) {
    KIT_LOG(kit::LogLevel::Warning,
            "AudioNetUDPSenderGateway:  Dropped %llu resend requests since the last such line (the "
            "latest from %s): an address gets no more resends a second than the stream sends "
            "new datagrams (%u in the last second, at least %u)\n",
            static_cast<unsigned long long>(numDropped), source.ToString().Cstr(),
            newPacketTimes_.GetNumItems(), kMinResendsPerSecond);
  }
}

// Each ledger's first queued request is its oldest; the lowest arrival number over all ledgers
// wins. Null when nothing is queued. Takes one pass over all ledgers.
AudioNetUDPSenderGateway::ResendLedger* AudioNetUDPSenderGateway::GetLedgerOfOldestRequest() {
  ResendLedger* oldest = nullptr;
  for (auto it = resendLedgers_.GetIterator(); it.HasData(); ++it) {
    const PendingResend* first = it.GetValue().pending.GetFirstValue();
    if (first != nullptr &&
        (oldest == nullptr || first->arrival < oldest->pending.GetFirstValue()->arrival)) {
      oldest = &it.GetValue();
    }
  }
  return oldest;
}

// ---------------------------------------------------------------------------------------------
// Output

kit::IoResult AudioNetUDPSenderGateway::DoOutputImplementation(uint32_t maxBytes) {
  kit::PacketDataIO* packetIO = GetPacketDataIO();
  if (packetIO == nullptr) return kit::BadObject;

  // One time stamp serves every datagram sent in this call.
  const uint64_t now = kit::GetMonotonicMicros();
  uint32_t numBytesWritten = 0;
  while (numBytesWritten < maxBytes) {
    // A datagram stays in progress across calls until it is sent; only then is the next one
    // picked.
    if (!packetInProgress_) {
      packetInProgress_ = GetNextPacket(packetDestination_);
      if (!packetInProgress_) break;
      // A resend is counted against its address when picked, so a blocked send that is retried
      // later counts once.
      ResendLedger* ledger = packetDestination_.IsValid() ? GetLedger(packetDestination_) : nullptr;
      if (ledger != nullptr && ledger->sentTimes.AddTail(now).IsError()) KIT_WARN_OUT_OF_MEMORY();
    }
    // An invalid destination marks a new datagram; a resend carries its requester.
    const bool toEveryone = !packetDestination_.IsValid();
    kit::Status error;
    const bool fansOut = toEveryone && hasDestinations_;
    const SendOutcome outcome =
        fansOut ? SendToDestinations(*packetIO, now, error) : SendToOne(*packetIO, error);
    // The datagram stays in progress and is tried again, for every destination, by the next call.
    if (outcome == SendOutcome::kFailed) return error;  // the datagram stays in progress
    if (outcome == SendOutcome::kWouldBlock) {
      // A fan-out that had to wait for room is counted as short once it finally goes.
      if (fansOut) waitedForRoom_ = true;
      break;
    }
    if (fansOut) {
      ++numFannedOut_;
      if (outcome == SendOutcome::kCut || waitedForRoom_) ++numShortFanOuts_;
      waitedForRoom_ = false;
    }

    // A datagram counts once against the budget, however many destinations got it.
    numBytesWritten += packetInProgress_->GetNumBytes();
    // Only new datagrams are cached, remembered for loss counting and counted towards the resend
    // rate.
    if (toEveryone) {
      CachePacket(packetInProgress_);  // a resend is cached already
      RememberSend(packetInProgress_, now);
      ForgetBefore(newPacketTimes_, now);
      if (newPacketTimes_.AddTail(now).IsError()) KIT_WARN_OUT_OF_MEMORY();
    }
    packetInProgress_.Reset();
    packetDestination_ = kit::IPAddressAndPort();
    if (outcome == SendOutcome::kCut) break;  // the channel is full: wait for room
  }
  return static_cast<int32_t>(std::min<uint32_t>(numBytesWritten, INT32_MAX));
}

// To the requester for a resend, on the connected channel otherwise. No buffer space, or no byte
// taken, means would block; any other error fails.
AudioNetUDPSenderGateway::SendOutcome AudioNetUDPSenderGateway::SendToOne(
    kit::PacketDataIO& packetIO, kit::Status& retError) {
  const uint8_t* bytes = packetInProgress_->GetBuffer();
  const uint32_t size = packetInProgress_->GetNumBytes();
  const kit::IoResult sent = packetDestination_.IsValid()
                                 ? packetIO.WriteTo(bytes, size, packetDestination_)
                                 : packetIO.Write(bytes, size);
  if (sent.IsError() && !kit::IsNoBufferSpace(sent.GetStatus())) {
    retError = sent.GetStatus();
    return SendOutcome::kFailed;
  }
  return (sent.IsError() || sent.GetByteCount() <= 0) ? SendOutcome::kWouldBlock
                                                      : SendOutcome::kSent;
}

// Sends the datagram to each destination in list order. One full send is held until the next one
// tells: a success after it means only that destination missed the datagram, a second full one
// means the channel is full and the fan-out is cut there. Other errors cost only that destination
// this datagram.
AudioNetUDPSenderGateway::SendOutcome AudioNetUDPSenderGateway::SendToDestinations(
    kit::PacketDataIO& packetIO, uint64_t now, kit::Status& retError) {
  const uint8_t* bytes = packetInProgress_->GetBuffer();
  const uint32_t size = packetInProgress_->GetNumBytes();
  bool anyTook = destinations_.IsEmpty();  // sent to nobody
  kit::Status firstError;
  // A destination whose send would block, until the next send tells whether the channel is
  // full or only that destination could not take it.
  bool hasBlocked = false;
  uint32_t blocked = 0;
  for (uint32_t position = 0; position < destinations_.GetNumItems(); ++position) {
    const kit::IPAddressAndPort& destination = destinations_[position];
    kit::IoResult sent = packetIO.WriteTo(bytes, size, destination);
    // An error the system reported for an earlier datagram (of any destination) fails the next
    // send once: this one is tried again.
    if (sent.IsError() && kit::IsDestinationError(sent.GetStatus())) {
      // The retry is made once only; its result is what counts.
      sent = packetIO.WriteTo(bytes, size, destination);
    }
    // Full means no buffer space, or no byte taken without an error.
    const bool full =
        sent.IsError() ? kit::IsNoBufferSpace(sent.GetStatus()) : sent.GetByteCount() <= 0;
    if (full) {
      if (hasBlocked) return Cut(blocked, anyTook);  // two in a row: the channel is full
      hasBlocked = true;
      blocked = position;
      continue;
    }
    if (hasBlocked) {
      // The channel took the next one: only that destination could not take this datagram.
      NoteMissed(destinations_[blocked], now);
      hasBlocked = false;
    }
    if (sent.IsError()) {
      // The errors are gathered for the case that no destination took the datagram.
      firstError |= sent.GetStatus();  // that listener misses this one datagram
      NoteMissed(destination, now);
    } else {
      anyTook = true;
      ++numDestinationSends_;
      // A send that reached the destination ends its failing stretch.
      if (failingSince_.HasItems()) (void)failingSince_.Remove(destination);
      DestinationCounts* counts = destinationCounts_.GetOrPut(destination);
      if (counts != nullptr) {
        ++counts->sent;
      } else {
        KIT_WARN_OUT_OF_MEMORY();
      }
    }
  }
  // The last destination's send would block: nothing comes after it to tell why.
  if (hasBlocked) return Cut(blocked, anyTook);
  // Every destination failed with an error: the call fails and the datagram stays in progress.
  if (!anyTook) {
    retError = firstError;
    return SendOutcome::kFailed;
  }
  return SendOutcome::kSent;
}

// Records the cut and the position of the destination where it happened.
AudioNetUDPSenderGateway::SendOutcome AudioNetUDPSenderGateway::Cut(uint32_t position,
                                                                    bool anyTook) {
  ++numCutFanOuts_;
  lastCutPosition_ = position;
  // Those before have it and it goes no further: the next datagram reaches them first again.
  // Nobody had it: it waits for room, for everyone.
  return anyTook ? SendOutcome::kCut : SendOutcome::kWouldBlock;
}

// GetOrPut keeps the first time, so the mark holds the start of the current stretch of misses
// until a success removes it.
void AudioNetUDPSenderGateway::NoteMissed(const kit::IPAddressAndPort& destination,
                                          uint64_t now) {
  if (failingSince_.GetOrPut(destination, now) == nullptr) KIT_WARN_OUT_OF_MEMORY();
}

// A report within kReportGapMicros of the last one continues its stretch; a later one starts a new
// stretch at now.
void AudioNetUDPSenderGateway::NoteErrorReport(const kit::IPAddressAndPort& destination,
                                               uint64_t now) {
  // Only the destinations served are followed: a report can name anything sent before.
  if (!destinationSet_.ContainsKey(destination)) return;
  Reported* reported = reportedUnreachable_.GetOrPut(destination, Reported{now, now});
  if (reported == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  if (now - reported->last > kReportGapMicros) reported->since = now;
  reported->last = now;
}

// False when the destination has no report, or none within kReportGapMicros.
bool AudioNetUDPSenderGateway::GetReportedUnreachableSince(
    const kit::IPAddressAndPort& destination, uint64_t now, uint64_t& retSince) const {
  const Reported* reported = reportedUnreachable_.Get(destination);
  if (reported == nullptr || now - reported->last > kReportGapMicros) return false;
  retSince = reported->since;
  return true;
}

// Both counts are 0 for a destination never counted.
void AudioNetUDPSenderGateway::GetDestinationCounts(const kit::IPAddressAndPort& destination,
                                                    uint64_t& retSent,
                                                    uint64_t& retAskedAgain) const {
  const DestinationCounts* counts = destinationCounts_.Get(destination);
  retSent = counts != nullptr ? counts->sent : 0;
  retAskedAgain = counts != nullptr ? counts->askedAgain : 0;
}

// By address alone, summed over all its ports.
uint64_t AudioNetUDPSenderGateway::GetAskedAgainFromAddress(const kit::IPAddress& address) const {
  const DestinationCounts* asked =
      askedAgainByAddress_.Get(address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX));
  return asked != nullptr ? asked->askedAgain : 0;
}

uint64_t AudioNetUDPSenderGateway::GetLossRuns(const kit::IPAddressAndPort& destination) const {
  const DestinationCounts* counts = destinationCounts_.Get(destination);
  return counts != nullptr ? counts->lossRuns : 0;
}

// Runs counted over all ports of the address together.
uint64_t AudioNetUDPSenderGateway::GetLossRunsFromAddress(const kit::IPAddress& address) const {
  const DestinationCounts* asked =
      askedAgainByAddress_.Get(address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX));
  return asked != nullptr ? asked->lossRuns : 0;
}

// reportedLosses_ is kept, so a datagram already counted is not counted again after the reset.
void AudioNetUDPSenderGateway::ResetDestinationCounts() {
  destinationCounts_.Clear();
  askedAgainByAddress_.Clear();
}

// False when the destination is not failing now.
bool AudioNetUDPSenderGateway::GetFailingSince(const kit::IPAddressAndPort& destination,
                                               uint64_t& retSince) const {
  const uint64_t* since = failingSince_.Get(destination);
  if (since == nullptr) return false;
  retSince = *since;
  return true;
}

// Keyed by first frame index; removing first puts a repeated index at the back, so the front is
// always the oldest and is evicted until there is room below kMaxCachedPackets.
void AudioNetUDPSenderGateway::CachePacket(const kit::ByteBufferRef& packet) {
  if (packet->GetNumBytes() < kHeaderSize) return;
  const uint64_t index =
      kit::LoadLittleEndian(packet->GetBuffer() + kOffsetFirstFrameIndex, sizeof(uint64_t));
  // A datagram of an index seen before (a restarted counter) is the newest one, not an old one.
  (void)sentPackets_.Remove(index);
  while (sentPackets_.GetNumItems() >= kMaxCachedPackets) (void)sentPackets_.RemoveFirst();
  if (sentPackets_.Put(index, packet).IsError()) KIT_WARN_OUT_OF_MEMORY();
}

// Resends come before new datagrams, the oldest request over all addresses first. A new datagram
// is packed from the queue as frames, or as records of whole chunks when the stream's frames have
// no fixed size (bytes per frame 0).
kit::ByteBufferRef AudioNetUDPSenderGateway::GetNextPacket(kit::IPAddressAndPort& retTarget) {
  retTarget = kit::IPAddressAndPort();
  // A request whose datagram has left the cache since comes to nothing.
  while (ResendLedger* ledger = GetLedgerOfOldestRequest()) {
    kit::IPAddressAndPort requester;
    PendingResend request;
    (void)ledger->pending.RemoveFirst(&requester, &request);
    const kit::ByteBufferRef* cached = sentPackets_.Get(request.firstFrameIndex);
    if (cached != nullptr) {
      retTarget = requester;
      return *cached;
    }
  }
  if (GetOutgoingMessageQueue().IsEmpty()) return kit::ByteBufferRef();

  // The buffer holds the largest datagram the gateway may send.
  const uint32_t capacity = GetMaximumPacketSize();
  kit::ByteBufferRef packet = kit::GetPooledByteBuffer(capacity);
  if (!packet) return kit::ByteBufferRef();
  const uint32_t numBytes =
      (streamFormat_.GetBytesPerFrame() != 0)
          ? FillPacketWithAudioFrames(packet->GetBuffer(), capacity)
          : FillPacketWithUnstructuredDataChunks(packet->GetBuffer(), capacity);
  // Nothing was packed (the queue held no frames), so there is no datagram; used-up messages may
  // have been popped all the same.
  if (numBytes == 0) return kit::ByteBufferRef();
  // The buffer is cut to the bytes packed.
  if (packet->SetNumBytes(numBytes, true).IsError()) return kit::ByteBufferRef();
  return packet;
}

// False when the message has no chunk field at chunkIndex_, i.e. it is used up. True with a null
// chunk when that field is there but could not be read as a chunk.
bool AudioNetUDPSenderGateway::GetChunk(const kit::Message& msg,
                                        ConstAudioChunkRef& retChunk) const {
  retChunk.Reset();
  uint32_t typeCode = 0;
  if (msg.GetMessageFieldAndTypeCode(AUDIONET_NAME_AUDIO_CHUNK, chunkIndex_, &typeCode) == nullptr) {
    return false;
  }
  (void)msg.FindFlat(AUDIONET_NAME_AUDIO_CHUNK, chunkIndex_, retChunk);
  return true;
}

// Every per-message and per-chunk cursor starts from zero for the next message.
void AudioNetUDPSenderGateway::PopHeadMessage() {
  kit::MessageRef used;
  (void)GetMutableOutgoingMessageQueue().RemoveHead(&used);
  NoteOutgoingMessageTaken(used);
  chunkIndex_ = 0;
  framesTakenFromMessage_ = 0;
  framesTakenFromChunk_ = 0;
  bytesTakenFromChunk_ = 0;
}

// Skips null and used-up messages and unreadable items. A message stays at the head of the queue
// until all its chunks are taken.
const kit::Message* AudioNetUDPSenderGateway::NextQueuedChunk(ConstAudioChunkRef& retChunk) {
  kit::Queue<kit::MessageRef>& queue = GetMutableOutgoingMessageQueue();
  while (queue.HasItems()) {
    const kit::MessageRef& head = queue.Head();
    if (!head || !GetChunk(*head, retChunk)) {
      PopHeadMessage();
      continue;
    }
    if (!retChunk) {
      NextChunk();  // an item that is not a chunk carries no frames
      continue;
    }
    return head.get();
  }
  return nullptr;
}

// Moves to the message's next chunk item; the frame count of the message is kept.
void AudioNetUDPSenderGateway::NextChunk() {
  ++chunkIndex_;
  framesTakenFromChunk_ = 0;
  bytesTakenFromChunk_ = 0;
}

// The frame count is written as 0 here and set once the datagram is full.
void AudioNetUDPSenderGateway::WriteHeader(uint8_t* packet, uint64_t firstIndex,
                                           uint8_t burstCounter) const {
  kit::StoreLittleEndian(packet + kOffsetStreamId, datagramStreamId_, 2);
  kit::StoreLittleEndian(packet + kOffsetFrameCount, 0, 2);
  kit::StoreLittleEndian(packet + kOffsetBytesPerFrame, streamFormat_.GetBytesPerFrame(), 2);
  packet[kOffsetChannels] = streamFormat_.numChannels;
  // Transport type in the high nibble, the burst counter's low 4 bits in the low one: transport 2
  // with burst 0x13 gives 0x23.
  packet[kOffsetTransportAndBurst] =
      static_cast<uint8_t>((streamFormat_.transportType << 4) | (burstCounter & 0x0F));
  kit::StoreLittleEndian(packet + kOffsetFirstFrameIndex, firstIndex, 8);
}

// Packs frames of successive chunks, even of successive messages, into one datagram for as long as
// their stream indexes run on without a gap. Frames split between datagrams resume where the
// cursors left off.
uint32_t AudioNetUDPSenderGateway::FillPacketWithAudioFrames(uint8_t* packet, uint32_t capacity) {
  const uint32_t bytesPerFrame = streamFormat_.GetBytesPerFrame();
  uint32_t used = 0;  // bytes of the datagram written, header included
  uint64_t firstIndex = 0;
  uint32_t frameCount = 0;

  ConstAudioChunkRef chunk;
  while (const kit::Message* head = NextQueuedChunk(chunk)) {

    // A frame's stream index is its message's first index plus the frames already taken from that
    // message.
    const uint64_t next = GetFirstFrameIndexOf(*head) + framesTakenFromMessage_;
    const uint32_t numFrames = chunk->GetNumAudioFrames();
    const uint32_t left = (numFrames > framesTakenFromChunk_) ? numFrames - framesTakenFromChunk_ : 0;
    if (left > 0) {
      // E.g. a datagram started at index 100 holds 40 frames; a chunk whose frames start at 150
      // does not follow 140, so it opens the next datagram.
      if (used > 0 && next != firstIndex + frameCount) break;  // a gap: the next datagram

      if (used == 0) {
        // Computed in 64 bits so a huge frame size cannot wrap the sum.
        if (static_cast<uint64_t>(kHeaderSize) + bytesPerFrame > capacity) {
          // Not even one frame fits into an empty datagram: this chunk could never leave.
          KIT_LOG(kit::LogLevel::Error,
                  "Audio frame is too large to fit into an AudioNet UDP packet, dropping chunk!  "
                  "(%u+%u > %u)\n",
                  bytesPerFrame, kHeaderSize, capacity);
          framesTakenFromMessage_ += left;  // the later frames keep their stream indexes
          NextChunk();
          continue;
        }
        WriteHeader(packet, next, chunk->GetBurstCounter());
        firstIndex = next;
        used = kHeaderSize;
      }

      // As many whole frames as fit: with 100 bytes free and 8 bytes per frame, at most 12 frames
      // (96 bytes).
      const uint32_t n = std::min(left, (capacity - used) / bytesPerFrame);
      if (n == 0) break;  // the datagram is full

      // A chunk whose data falls short of its frames gives zeros for the missing bytes.
      const uint32_t numBytes = n * bytesPerFrame;
      const uint32_t available = chunk->GetNumDataBytes() > bytesTakenFromChunk_
                                     ? chunk->GetNumDataBytes() - bytesTakenFromChunk_
                                     : 0;
      const uint32_t toCopy = std::min(numBytes, available);
      if (toCopy > 0) std::memcpy(packet + used, chunk->GetDataBytes() + bytesTakenFromChunk_, toCopy);
      if (toCopy < numBytes) std::memset(packet + used + toCopy, 0, numBytes - toCopy);
      used += numBytes;
      frameCount += n;
      framesTakenFromMessage_ += n;
      framesTakenFromChunk_ += n;
      // The byte cursor moves by the full frame size even where zeros were written.
      bytesTakenFromChunk_ += numBytes;
      // The chunk still has frames, so the datagram is full; the next pass finds no room and ends
      // it.
      if (framesTakenFromChunk_ < numFrames) continue;
    }

    // The chunk is used up (a chunk of no frames at once).
    if (!(static_cast<const AudioNetFormat&>(chunk->GetFormat()) ==
          static_cast<const AudioNetFormat&>(streamFormat_))) {
      KIT_LOG(kit::LogLevel::Warning,
              "AudioNetUDPSenderGateway:  Outgoing AudioChunk [%s] isn't compatible with "
              "published AudioNetStreamFormat [%s] of stream [%s]\n",
              chunk->ToString().Cstr(), streamFormat_.ToString().Cstr(),
              GetStreamIdOf(*head).Cstr());
    }
    NextChunk();
  }

  // The header's frame count field is 2 bytes wide.
  if (used > 0) kit::StoreLittleEndian(packet + kOffsetFrameCount, frameCount, 2);
  return used;
}

// Each chunk becomes one record: its data length and the low 16 bits of its frame count, 2 bytes
// each, then its data. Records of whole chunks only; a datagram ends at a gap in the stream
// indexes or when the next record does not fit.
uint32_t AudioNetUDPSenderGateway::FillPacketWithUnstructuredDataChunks(uint8_t* packet,
                                                                        uint32_t capacity) {
  uint32_t used = 0;
  uint64_t firstIndex = 0;
  uint32_t frameCount = 0;

  ConstAudioChunkRef chunk;
  while (const kit::Message* head = NextQueuedChunk(chunk)) {

    const uint32_t numDataBytes = chunk->GetNumDataBytes();
    // A chunk that could not fit even into an empty datagram is dropped.
    if (static_cast<uint64_t>(numDataBytes) + kRecordHeaderSize + kHeaderSize > capacity) {
      KIT_LOG(kit::LogLevel::Error,
              "Unstructured data chunk is too large to fit into an AudioNet UDP packet, dropping "
              "it!  (%u+%u > %u)\n",
              numDataBytes, kRecordHeaderSize + kHeaderSize, capacity);
      NextChunk();  // the next chunk takes the dropped one's place in the numbering
      continue;
    }
    // The first record also has to leave room for the datagram header.
    const uint32_t needed = kRecordHeaderSize + numDataBytes + (used == 0 ? kHeaderSize : 0);
    // The chunk waits for the next datagram.
    if (capacity - used < needed) break;

    const uint64_t first = GetFirstFrameIndexOf(*head) + framesTakenFromMessage_;
    // Same gap rule as for frames: the first index plus the frames packed so far must match.
    if (used > 0 && first != firstIndex + frameCount) break;
    if (used == 0) {
      WriteHeader(packet, first, chunk->GetBurstCounter());
      firstIndex = first;
      used = kHeaderSize;
    }

    kit::StoreLittleEndian(packet + used, numDataBytes, 2);
    kit::StoreLittleEndian(packet + used + 2, chunk->GetNumAudioFrames() & 0xFFFF, 2);
    used += kRecordHeaderSize;
    if (numDataBytes > 0) std::memcpy(packet + used, chunk->GetDataBytes(), numDataBytes);
    used += numDataBytes;
    // The datagram's frame count sums the frame counts of its records.
    frameCount += chunk->GetNumAudioFrames();
    framesTakenFromMessage_ += chunk->GetNumAudioFrames();
    NextChunk();
  }

  // Only the low 16 bits of the sum are stored.
  if (used > 0) kit::StoreLittleEndian(packet + kOffsetFrameCount, frameCount & 0xFFFF, 2);
  return used;
}

}  // namespace audionet
