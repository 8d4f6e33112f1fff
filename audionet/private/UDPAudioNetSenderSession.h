#ifndef AUDIONET_PRIVATE_UDPAUDIONETSENDERSESSION_H
#define AUDIONET_PRIVATE_UDPAUDIONETSENDERSESSION_H

#include <cstdint>

#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioNetSenderSession.h"
#include "audionet/private/UplinkJudgement.h"
#include "kit/dataio/DataIO.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/net/Socket.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/String.h"

namespace audionet {

// The sender of a stream published by UDP (unicast or multicast): one UDP socket of its own
// (dual-stack, bound to a port the system chooses) and an AudioNetUDPSenderGateway that packs the
// supervisor's stamped uploads into datagrams and answers resend requests.
//
// Unicast destinations are the listeners' subscriber nodes of the stream: the node's host clause
// and its "uuport" (nodes without a usable port or host are skipped), sorted and without
// duplicates. Multicast destinations are the stream's groups on the interfaces where its
// listeners' TCP connections were accepted, for the address families that have listeners.
// Resend requests are taken from the listeners' addresses only. Messages from any session but
// the supervisor are refused, with at most one log line a second telling how many.
//
// Each unicast listener's destination is logged once (an info line naming the stream, the
// listener's session and the address and port its audio goes to), again only when it changes.
// A peer can subscribe and leave in a loop, so at most kMaxListenerLinesPerSecond such lines
// are written a second. Those left out are counted: the next such line tells how many, and when
// no listener comes to carry the count, a line of its own tells it at the first pulse after the
// second is over.
//
// First come, first served on the uplink: a unicast stream's listeners are served in the order
// they came (the gateway sends each datagram to them in that order, and a listener that rewrites
// its subscriber node with a new port keeps its place). The uplink is judged a window at a time
// by an UplinkJudgement, from what the listeners and the system say: each listener's share of
// the window's datagrams that it asked again for (its resend requests are its loss report), the
// datagrams that missed listeners for want of room in the host's own queue (with the socket's
// error reports on, a datagram the host's queue drops fails its send), the stream's uploads that
// wait in its own queue (behind a deep link queue nothing fails: the stream falls behind live),
// and which listeners seem gone (their TCP peer is silent, none of their sends went for a while,
// or the system reports them unreachable).
// When it is full, those beyond its room go at once, those that seem gone first, and newcomers
// beyond the room are refused until a listener leaves or the room grows (see UplinkJudgement).
// Those let go or refused are told through their session, which drops their subscriber node and so
// gives back their join (AudioNetTCPSession::LetGoOfListener), and logged at most once a second,
// with their count.
//
// A listener that cannot be reached costs nobody else: the gateway sends past what one
// destination cannot take, and a listener none of whose sends went for kUnreachableMicros, or
// that the system has reported unreachable for that long, is let go the same way: it has had
// no audio for that long. The socket's send buffer grows with the listeners served (room for
// each one's datagrams queued while its address is resolved), so that one unresolved address
// does not fill it for all. The socket's error reports are read at every turn, at most
// kMaxErrorReportsPerTurn of them.
//
// Threads: the server's thread only. Times are the kit's monotonic clock. Failures: a socket that
// cannot be bound is used unbound (the system binds it on the first send); a broken socket is
// replaced (see AudioNetSenderSession); a send buffer the system refuses is logged (debug) and
// the socket used as it is.
class UDPAudioNetSenderSession : public AudioNetSenderSession {
 public:
  // Enough for a room of listeners joining at once; a flood is counted instead.
  static constexpr uint32_t kMaxListenerLinesPerSecond = 10;
  // The uplink's judgement (see UplinkJudgement).
  static constexpr uint64_t kFullWindowMicros = UplinkJudgement::kWindowMicros;
  static constexpr uint64_t kMinDatagramsJudged = UplinkJudgement::kMinDatagramsJudged;
  static constexpr uint64_t kProbeIntervalMicros = UplinkJudgement::kProbeIntervalMicros;
  // Error reports read a turn: a burst of them (a neighbour that failed reports every datagram
  // it held) is spread over a few turns rather than holding the loop.
  static constexpr uint32_t kMaxErrorReportsPerTurn = 64;
  // A listener none of whose sends went, or reported unreachable, for this long is gone (its
  // host left the network, or nothing receives at its port): long past a moment's trouble and a
  // brief outage, and it has had no audio all that time.
  static constexpr uint64_t kUnreachableMicros = 5ULL * 1000 * 1000;
  // The socket's send buffer: a base for the stream's bursts, and for each listener served the
  // system's queue for one address waiting to be resolved (about 208 KiB on Linux) and a few
  // datagrams, up to a ceiling (the system may grant less).
  static constexpr uint32_t kSendBufferBaseBytes = 256 * 1024;
  static constexpr uint32_t kSendBufferBytesPerListener = 256 * 1024;
  static constexpr uint32_t kMaxSendBufferBytes = 32 * 1024 * 1024;

  UDPAudioNetSenderSession(const kit::String& streamName, const AudioNetStreamFormat& streamFormat,
                           kit::GNIIFlags startFlags);
  ~UDPAudioNetSenderSession() override = default;

  // msg is a stamped 'ansc' of the stream; userData points to the stream's packed listener count
  // (IPv4 listeners in bits 16 to 31, IPv6 in bits 0 to 15) or is null.
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override;
  kit::ConstSocketRef CreateDefaultSocket() override;
  // A non-blocking UDPSocketDataIO; marks the destinations dirty.
  kit::DataIORef CreateDataIO(const kit::ConstSocketRef& socket) override;
  kit::AbstractMessageIOGatewayRef CreateGateway() override;
  // The socket's error reports, then the standard input.
  kit::IoResult DoInput(kit::AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override;
  // The socket's error reports, the standard output, then the uplink's judgement once a window
  // is over (the listeners beyond its room let go).
  kit::IoResult DoOutput(uint32_t maxBytes) override;
  // Nothing unless the channel is a UDPSocketDataIO.
  void UpdateUDPDestinations() override;
  // The standard sender's time, or the end of the listener-line second while listeners went
  // untold.
  uint64_t GetPulseTime(const kit::PulseArgs& args) override;
  // The standard sender's pulse, then the untold listeners' count once their second is over.
  void Pulse(const kit::PulseArgs& args) override;

  // The subscriber nodes' destinations, sorted, without duplicates. Attached sessions only.
  void GetUDPUnicastDestinations(kit::Queue<kit::IPAddressAndPort>& retDestinations);
  // The stream's groups on the listeners' accepting interfaces; empty on failure.
  void GetUDPMulticastDestinations(uint32_t packedListenerCount,
                                   kit::Queue<kit::IPAddressAndPort>& retDestinations);
  // The addresses of the stream's subscriber nodes' hosts (those that parse).
  void GetSubscriberAddresses(kit::Queue<kit::IPAddress>& retAddresses);

  uint32_t GetLastListenerCount() const { return lastListenerCount_; }
  // The send buffer asked of the socket (0: none yet).
  uint32_t GetSendBufferBytesAsked() const { return sendBufferBytes_; }
  // The unicast destinations served, the listener that came first first.
  void GetServedDestinations(kit::Queue<kit::IPAddressAndPort>& retDestinations) const;

 private:
  // A unicast listener of the stream: its session's id and where its audio goes.
  struct UnicastListener {
    kit::String sessionId;
    kit::IPAddressAndPort destination;
  };

  kit::String GetSubscriberPattern() const;
  // The subscriber nodes that give a destination, in the order found.
  void GetUnicastListeners(kit::Queue<UnicastListener>& retListeners);
  // The listeners' destinations, sorted, without duplicates.
  static void DestinationsOf(const kit::Queue<UnicastListener>& listeners,
                             kit::Queue<kit::IPAddressAndPort>& retDestinations);
  // Brings the served listeners up to the subscriber nodes: those gone are forgotten, a new one
  // is served after all others, or refused beyond the uplink's learned room.
  void AdmitListeners(const kit::Queue<UnicastListener>& listeners, uint64_t now);
  // Gives the channel and the gateway the destinations, and the resend requesters with them.
  void ApplyDestinations(const kit::Queue<kit::IPAddressAndPort>& destinations);
  // Judges the uplink once a window is over, and lets go those the judgement names.
  void JudgeUplink(uint64_t now);
  // Whether the listener seems gone: its TCP peer is silent (AudioNetTCPSession::SeemsGone),
  // none of its sends went for AudioNetTCPSession::kSeemsGoneAfterMicros, or the system reports
  // it unreachable.
  bool SeemsGone(const kit::String& sessionId, const kit::IPAddressAndPort& destination,
                 uint64_t now) const;
  // Lets go the served listeners none of whose sends went, or reported unreachable, for
  // kUnreachableMicros.
  void LetGoUnreachable(uint64_t now);
  // Stops sending to those served listeners, told why.
  void LetGoServed(const kit::Queue<kit::String>& sessionIds, uint64_t now);
  // Reads the socket's error reports (at most kMaxErrorReportsPerTurn) into the gateway.
  void ReadErrorReports(uint64_t now);
  // Sizes the socket's send buffer for that many listeners.
  void SizeSendBuffer(uint32_t numListeners);
  enum class LetGoReason { kUplinkFull, kSeemsGone, kRefused, kUnreachable };
  // Stops sending to the listener for good, tells it (through its session) and logs it.
  void LetGo(const UnicastListener& listener, LetGoReason why, uint64_t now);
  // Logs the listeners whose destination was not logged before (within the line budget) and
  // remembers the destinations of those present.
  void TellNewListeners(const kit::Queue<UnicastListener>& listeners);
  // Logs how many listeners went untold, once the second that left them out is over.
  void TellUntoldListeners(uint64_t now);
  // This stream's subscriber nodes under every session; false when the search fails.
  bool FindSubscriberNodes(kit::Queue<kit::DataNodeRef>& retNodes);

  uint32_t lastListenerCount_ = 0;
  // Messages from sessions other than the supervisor, logged at most once a second.
  kit::LogRateLimiter ignoredLog_;
  // Session id -> the destination logged for that listener.
  kit::Hashtable<kit::String, kit::IPAddressAndPort> toldListeners_;
  // The listener-line budget: the second that started at windowStart_ and its lines so far.
  uint64_t listenerLineWindowStart_ = 0;
  uint32_t listenerLinesInWindow_ = 0;
  uint64_t untoldListeners_ = 0;
  // The unicast listeners served, in the order they came: session id -> destination.
  kit::Hashtable<kit::String, kit::IPAddressAndPort> servedListeners_;
  // Those let go or refused whose subscriber node is still there: session id -> destination.
  kit::Hashtable<kit::String, kit::IPAddressAndPort> letGoListeners_;
  // The window being judged: its start, and the gateway's counters then.
  bool hasWindow_ = false;
  uint64_t windowStart_ = 0;
  uint64_t windowFannedOut_ = 0;
  uint64_t windowShortFanOuts_ = 0;
  uint64_t windowSends_ = 0;
  // The stream's uploads queued so far, and those waiting in the gateway's queue at the start.
  uint64_t uploadsMade_ = 0;
  uint64_t windowMade_ = 0;
  uint64_t windowWaiting_ = 0;
  UplinkJudgement judgement_;
  // Whether the socket gives error reports (false where the platform has none).
  bool hasErrorReports_ = false;
  // The send buffer asked of the socket (0: none yet).
  uint32_t sendBufferBytes_ = 0;
  kit::LogRateLimiter letGoLog_;
};

using UDPAudioNetSenderSessionRef = kit::Ref<UDPAudioNetSenderSession>;

}  // namespace audionet

#endif
