#ifndef AUDIONET_PRIVATE_AUDIONETTCPSESSION_H
#define AUDIONET_PRIVATE_AUDIONETTCPSESSION_H

#include <cstdint>

#include "audionet/private/ListenerJoinBounds.h"
#include "kit/dataio/DataIO.h"
#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/net/TCPSockets.h"
#include "kit/pulse/PulseArgs.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace audionet {

// One listener's TCP connection: the node database's protocol (the storage session does all of
// it) plus a keep-alive Message ('!Pr8', no fields) every kKeepAliveIntervalMicros from the
// accept, whatever else the client sends or receives, so that every connection has output at
// least that often. A peer that vanished without a word (a host that sleeps or leaves the
// network) is found within seconds from its own acknowledgements: once a second the session
// asks the system when the peer last acknowledged anything, and a peer that has acknowledged
// nothing for kGoneAfterMicros while data or probes were outstanding has gone: its connection is
// closed (logged), which gives back its subscriber nodes, its place and its join. A peer that
// acknowledges with a closed window is a slow reader that is there: no kernel time-out closes
// it, only the server's output rules (the output-stall limit, its queue's bound). Its socket
// also sends keep-alive probes once the connection is quiet (the kDeadPeer constants), so that
// a silent peer has probes outstanding. It also remembers the interface its connection was
// accepted on, which decides where a multicast stream is sent.
//
// What a listener may store in the node database is bounded per connection, per peer address
// and for the whole server (kMaxNodesPerSession and the others below), each address within a
// share of the server's room that shrinks as more addresses store: writes beyond the bounds are
// refused like writes beyond the node limit.
//
// Listeners always have room to join: while a connection holds a join, its "ansbase",
// "ansbase/subs" and its subscriber nodes of the streams it joined go into room kept for
// listeners (the reserve, kListenerRoomNodes and the others below), bounded for a connection by
// what one listener needs, for an address by a few listeners and its share of the reserve, and
// for the server by kMaxListeners, so that other peers filling the node database never keep a
// listener out, and a hoarder cannot keep its bulk there. A connection that holds no join
// stores like any other peer: the reserve takes nothing of it, and what it held there when its
// last join went is counted in the shared room from then on. A subscriber node that neither the
// reserve nor the shared room takes is answered with '!Pr6' holding the refused write (the
// listener sees its join refused) and logged, at most once a second for the server, with why.
//
// A subscriber node with a UDP port, of a stream the server publishes, written while the
// connection is there, makes the connection a unicast listener of that stream: its first write
// is a join, counted against the server's ListenerJoinBounds (when the factory gave them) until
// the node goes or the session does. A join the storage refuses gives its place back at once. A
// join refused, and a listener the stream's sender lets go (LetGoOfListener), is told: the write
// comes back in a '!Pr6' ("!Rjct").
//
// Threads: the server's thread only. Times are the kit's monotonic clock (tests replace it). A
// keep-alive the gateway refuses is not retried early: the next one is due an interval later.
class AudioNetTCPSession : public kit::StorageReflectSession {
 public:
  static constexpr uint64_t kKeepAliveIntervalMicros = 30ULL * 1000 * 1000;
  // What one listener connection may store: its nodes and the flattened bytes of their
  // payloads. A listener writes a subscriber node per stream it receives (a path of a few
  // clauses and a payload of tens of bytes), so a few nodes and well under a KiB; these leave
  // it a hundred times that, while a peer that hoards nodes holds at most a few MiB of the
  // host's memory (a node costs about a KiB of memory besides its payload).
  static constexpr uint64_t kMaxNodesPerSession = 256;
  static constexpr uint64_t kMaxNodeBytesPerSession = 1024 * 1024;
  // The same for all connections from one address together: room for a few listener
  // programs on one machine, and opening more connections buys a peer nothing beyond it.
  static constexpr uint64_t kMaxNodesPerAddress = 1024;
  static constexpr uint64_t kMaxNodeBytesPerAddress = 4 * 1024 * 1024;
  // The same for all listener connections of the server together, whatever their addresses
  // (a LAN gives one peer any number of IPv6 addresses): 24 MiB of payloads, and as many nodes
  // as take about 32 MiB of the host's memory at a KiB each, so that what a crowd of hoarding
  // addresses makes the host hold, with their connections' buffers (a frame or two of 60 KiB
  // each for hundreds of them), stays within about 64 MiB beside its audio work. Thousands of
  // listeners fit in a small part of it.
  // The reserve for listeners is part of it.
  static constexpr uint64_t kMaxNodesPerServer = 32 * 1024;
  static constexpr uint64_t kMaxNodeBytesPerServer = 24 * 1024 * 1024;
  // What an address may always store of the shared room while the server has any: room for a
  // few small nodes however many addresses store. Beyond it an address's share is its part of
  // what is left, which shrinks as addresses come (StorageLedger::ShareOf), so that a few
  // addresses at their limits never take the whole of it.
  static constexpr uint64_t kShareFloorNodes = 16;
  static constexpr uint64_t kShareFloorBytes = 16 * 1024;

  // The reserve for listeners. One listener connection needs "ansbase", "ansbase/subs" and a
  // subscriber node per stream it receives (each payload a few tens of bytes); more streams than
  // kMaxStreamsPerListener at once go to the shared room.
  static constexpr uint64_t kMaxStreamsPerListener = 8;
  static constexpr uint64_t kListenerRoomNodes = 2 + kMaxStreamsPerListener;
  static constexpr uint64_t kListenerRoomBytes = 1024;
  // Listener programs on one machine (or behind one NAT) that the reserve keeps room for.
  static constexpr uint64_t kMaxListenersPerAddress = 8;
  // Listeners the reserve keeps room for: far more than a sender's uplink serves at once.
  static constexpr uint64_t kMaxListeners = 1024;
  static constexpr uint64_t kListenerReserveNodes = kMaxListeners * kListenerRoomNodes;
  static constexpr uint64_t kListenerReserveBytes = kMaxListeners * kListenerRoomBytes;

  // A quiet listener that vanished is found within about 15 s: probes after 5 s of quiet, one
  // each 2 s, 4 unanswered fail the connection. A listener that is there answers a probe in a
  // round trip, so none of this costs it anything. Where the system's bound on unacknowledged
  // data spares a peer that acknowledges with a closed window (Windows), data unacknowledged
  // for 15 s fails the connection too; elsewhere kGoneAfterMicros does that job.
  static constexpr uint32_t kDeadPeerIdleSeconds = 5;
  static constexpr uint32_t kDeadPeerProbeIntervalSeconds = 2;
  static constexpr uint32_t kDeadPeerProbes = 4;
  static constexpr uint32_t kDeadPeerUnacknowledgedSeconds = 15;
  // While its stream's uplink is in doubt (ProbeSoon), probes start after kDoubtIdleSeconds of
  // quiet, until kDoubtMicros after the last window in doubt: a listener that vanished seems gone
  // seconds sooner, and goes before those that answer. A listener that is there answers each
  // probe in a round trip, so this costs it a few bytes a second.
  static constexpr uint32_t kDoubtIdleSeconds = 1;
  static constexpr uint64_t kDoubtMicros = 10ULL * 1000 * 1000;
  // How often the peer's acknowledgements are looked at.
  static constexpr uint64_t kPeerCheckIntervalMicros = 1000 * 1000;
  // A peer that acknowledged nothing for this long while data or probes were outstanding has
  // gone: a peer that is there answers within a round trip, or a few retransmissions on a bad
  // link (a second or two), and a brief outage of the link (2-3 s) is long over.
  static constexpr uint64_t kGoneAfterMicros = 15ULL * 1000 * 1000;
  // One silent that long seems gone: when its stream's uplink is full, it is let go before any
  // listener that answers. It must be found silent, with something outstanding and nothing
  // acknowledged since, at checks that span this long: the time since its last acknowledgement
  // says nothing of how long it was asked. A peer that is there and was quiet for a while has
  // its first probe outstanding at once, and when the link is full that probe may be lost: the
  // next one follows kDeadPeerProbeIntervalSeconds later, and answered, it ends the silence.
  static constexpr uint64_t kSeemsGoneAfterMicros = 3ULL * 1000 * 1000;

  // acceptingInterfaceIndex: the index of the interface the connection arrived on, 0 when
  // unknown. The first keep-alive is due at nextKeepAliveTime.
  AudioNetTCPSession(uint32_t acceptingInterfaceIndex, uint64_t nextKeepAliveTime);
  ~AudioNetTCPSession() override = default;

  // The storage session's data I/O, on a socket set to find a vanished peer (kDeadPeer...);
  // a socket that refuses is logged (debug) and used as it is.
  kit::DataIORef CreateDataIO(const kit::ConstSocketRef& socket) override;
  // The next keep-alive's or peer check's time.
  uint64_t GetPulseTime(const kit::PulseArgs& args) override;
  // Queues the keep-alive when it is due, and looks at the peer's acknowledgements when that is
  // due (a peer gone ends the session). The standard session pulse is not run: a listener's
  // session neither reconnects nor connects asynchronously.
  void Pulse(const kit::PulseArgs& args) override;
  // Whether the checks found the peer silent, with data or probes outstanding and nothing
  // acknowledged since, for kSeemsGoneAfterMicros, as of the last check.
  bool SeemsGone() const { return seemsGone_; }

  // Its stream's uplink is in doubt at `now`: probes start after kDoubtIdleSeconds of quiet
  // until kDoubtMicros from now, then after kDeadPeerIdleSeconds again.
  void ProbeSoon(uint64_t now);
  // Whether probes start after kDoubtIdleSeconds now.
  bool IsProbingSoon() const { return probingSoon_; }

  // The join bounds this listener's joins count against; none: unbounded.
  void SetListenerJoinBounds(const ListenerJoinBoundsRef& bounds) { joinBounds_ = bounds; }
  // A first subscriber node with a UDP port is a join: refused ("Access Denied", told) beyond the
  // join bounds. The rest as the storage session does it.
  kit::Status SetDataNode(const kit::String& nodePath, const kit::MessageRef& payload,
                          kit::SetDataNodeFlags flags = kit::SetDataNodeFlags(),
                          const kit::String* optInsertBefore = nullptr) override;
  kit::Status RemoveDataNodes(
      const kit::String& pattern,
      const kit::ConstQueryFilterRef& optFilter = kit::ConstQueryFilterRef(),
      bool quiet = false) override;
  void AboutToDetachFromServer() override;
  // The storage session's, then the joins whose node the client's Message removed are let go.
  void AfterMessageReceivedFromGateway(const kit::MessageRef& msg, void* userData) override;
  // The sender of streamName no longer sends to this listener (its uplink is full): the
  // listener is told, and its subscriber node of the stream goes.
  void LetGoOfListener(const kit::String& streamName);

  uint32_t GetAcceptingInterfaceIndex() const { return acceptingInterfaceIndex_; }
  uint64_t GetNextKeepAliveTime() const { return nextKeepAliveTime_; }

  // The one keep-alive Message of the process, queued by reference on every session and never
  // changed; made on first use (thread-safe).
  static const kit::MessageRef& GetKeepAliveMessage();

 protected:
  // What the system tells of the peer's acknowledgements (GetStreamPeerState on the session's
  // socket); tests replace it.
  virtual kit::Status ReadPeerState(kit::StreamPeerState& retState) const;
  // Sets the session's socket to probe its peer after idleSeconds of quiet (the other
  // kDeadPeer... bounds as ever); tests replace it.
  virtual kit::Status SetProbeIdle(uint32_t idleSeconds);
  // While the connection holds a join: "ansbase", "ansbase/subs", and "ansbase/subs/<stream>"
  // of a stream it joined.
  bool IsReservedRoomNode(const kit::String& nodePath) const override;
  // Tells the listener (a '!Pr6' holding the refused write) and logs why it was refused.
  void ReservedWriteRefused(const kit::String& nodePath, const kit::MessageRef& payload,
                            ReservedRefusal why) override;

 private:
  // Sends the client a '!Pr6' holding the '!Pc4' that writes payload at nodePath.
  void TellRefused(const kit::String& nodePath, const kit::MessageRef& payload);
  // The streams whose joins are counted and whose subscriber node has gone are let go of.
  void ReleaseGoneJoins();
  // The join of streamName is let go of: a listener that leaves (its join stays counted within
  // its second), or, neverListened, a join that did not become a listener (its place comes
  // back). The last join's going moves what the connection holds of the reserve to the shared
  // room.
  void ReleaseJoin(const kit::String& streamName, bool neverListened);
  // Sets the socket's probes to start after idleSeconds of quiet; a socket that refuses is
  // logged (debug) and probes as before.
  void ProbeAfter(uint32_t idleSeconds);
  // Reads the peer's acknowledgements; true when the peer has gone (the session ends).
  bool CheckPeer(uint64_t now);
  // Whether the server's supervisor publishes a stream of that name.
  bool IsPublishedStream(const kit::String& streamName) const;

  const uint32_t acceptingInterfaceIndex_;
  ListenerJoinBoundsRef joinBounds_;
  // The streams of which this connection is a counted listener.
  kit::Hashtable<kit::String, bool> joinedStreams_;
  uint64_t nextKeepAliveTime_;
  uint64_t nextPeerCheckTime_ = 0;
  // How long the peer has acknowledged nothing while something was outstanding (0: it answers).
  uint64_t peerSilentMicros_ = 0;
  // Whether the last check found something outstanding, and its time; the first check since
  // which the peer has been found so, acknowledging nothing.
  bool silentAtLastCheck_ = false;
  uint64_t lastCheckTime_ = 0;
  uint64_t silentSinceCheck_ = 0;
  bool seemsGone_ = false;
  // While probing soon (ProbeSoon), until when.
  bool probingSoon_ = false;
  uint64_t probeSoonUntil_ = 0;
  // The supervisor's session id once found (0 before).
  mutable uint32_t supervisorSessionId_ = 0;
};

using AudioNetTCPSessionRef = kit::Ref<AudioNetTCPSession>;

}  // namespace audionet

#endif
