#ifndef AUDIONET_PRIVATE_UDPAUDIONETSENDERSESSION_H
#define AUDIONET_PRIVATE_UDPAUDIONETSENDERSESSION_H

#include <cstdint>

#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioNetSenderSession.h"
#include "kit/dataio/DataIO.h"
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
// they came (the gateway sends each datagram to them in that order). When the socket or the link
// is full, so that a datagram reaches only the first of them, for kFullForMicros, the newest
// listener is let go (at most one each kLetGoIntervalMicros, never the only one), and a listener
// that joins within kFullRefusalMicros of such a send is refused: the sender stops sending to it
// and its session tells it and drops its subscriber node (AudioNetTCPSession::LetGoOfListener).
// Those let go or refused are logged at most once a second, with their count.
//
// Threads: the server's thread only. Failures: a socket that cannot be bound is used unbound (the
// system binds it on the first send); a broken socket is replaced (see AudioNetSenderSession).
class UDPAudioNetSenderSession : public AudioNetSenderSession {
 public:
  // Enough for a room of listeners joining at once; a flood is counted instead.
  static constexpr uint32_t kMaxListenerLinesPerSecond = 10;
  // A full socket needs about a hundredth of a second on a 50 Mbit/s link to drain far enough
  // to be written again: one listener let go each twentieth of a second shows its relief before
  // the next goes, and still sheds a storm of joins (at most ListenerJoinBounds' pace) faster
  // than it comes.
  static constexpr uint64_t kLetGoIntervalMicros = 50 * 1000;
  // A listener that joins while the uplink was full this recently is refused: it would take
  // the audio of those already there, and be let go soon after.
  static constexpr uint64_t kFullRefusalMicros = 1000 * 1000;
  // The uplink counts as full once sends have been cut for this long, each cut within this
  // long of the one before: a socket full for a moment (a burst of the engine's output, or of
  // other traffic on the link) costs the later listeners a datagram, which they ask again, not
  // their place.
  static constexpr uint64_t kFullForMicros = 200 * 1000;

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
  // The standard output, then the newest listener let go when the gateway found the channel
  // full.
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
  // is served after all others, or refused while the uplink was full lately.
  void AdmitListeners(const kit::Queue<UnicastListener>& listeners, uint64_t now);
  // Gives the channel and the gateway the destinations, and the resend requesters with them.
  void ApplyDestinations(const kit::Queue<kit::IPAddressAndPort>& destinations);
  // The channel was full: the newest served listener goes, when it may.
  void NoteUplinkFull(uint64_t now);
  // Stops sending to the listener for good, tells it (through its session) and logs it.
  void LetGo(const UnicastListener& listener, bool refused, uint64_t now);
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
  uint64_t seenCutFanOuts_ = 0;
  bool uplinkWasFull_ = false;
  uint64_t lastUplinkFullTime_ = 0;     // the last cut send
  uint64_t uplinkFullSince_ = 0;        // the first cut of the sends cut one after the other since
  uint64_t lastSustainedFullTime_ = 0;  // the last cut once they had gone on for kFullForMicros
  bool wasSustainedFull_ = false;
  bool hasLetGo_ = false;
  uint64_t lastLetGoTime_ = 0;
  kit::LogRateLimiter letGoLog_;
};

using UDPAudioNetSenderSessionRef = kit::Ref<UDPAudioNetSenderSession>;

}  // namespace audionet

#endif
