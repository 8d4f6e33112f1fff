/*
 * A listener's TCP session on the node database. It carves a reserve of storage out of the
 * server's limits for listeners, and tracks each join: a subscriber node that carries a unicast
 * port for a stream the supervisor publishes. Joins are counted through joinBounds_ and released
 * whenever their node disappears, is rewritten without a listener, or the session detaches. Pulses
 * send keep-alives and check the socket's peer state, ending a connection whose peer stops
 * acknowledging. A short period of closer probing can also be requested.
 */
#include "audionet/private/AudioNetTCPSession.h"

#include <algorithm>

#include "audionet/common/AudioNetNames.h"
#include "audionet/private/AudioNetThreadSupervisorSession.h"
#include "audionet/private/UDPDestinations.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/DataNode.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace audionet {

namespace {

// "ansbase/subs/": a subscriber node's path below its session node, before the stream's name.
const kit::String& SubscriberPathPrefix() {
  // Built once on first use and shared by every session.
  static const kit::String prefix = AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/";
  return prefix;
}

// The stream a subscriber node's path (below the session node) names; false for other paths.
bool GetSubscribedStream(const kit::String& nodePath, kit::String& retStreamName) {
  const kit::String& prefix = SubscriberPathPrefix();
  if (!nodePath.StartsWith(prefix) || nodePath.Length() == prefix.Length()) return false;
  retStreamName = nodePath.Substring(prefix.Length());
  return retStreamName.IndexOf('/') < 0;
}

}  // namespace

AudioNetTCPSession::AudioNetTCPSession(uint32_t acceptingInterfaceIndex, uint64_t nextKeepAliveTime)
    : acceptingInterfaceIndex_(acceptingInterfaceIndex), nextKeepAliveTime_(nextKeepAliveTime) {
  // The server-wide limit leaves out the listeners' reserve, so ordinary storage can never fill
  // the room kept for listeners.
  SetStorageLimits(
      {kMaxNodesPerSession, kMaxNodeBytesPerSession},
      {kMaxNodesPerAddress, kMaxNodeBytesPerAddress},
      {kMaxNodesPerServer - kListenerReserveNodes, kMaxNodeBytesPerServer - kListenerReserveBytes},
      {kShareFloorNodes, kShareFloorBytes});
  // Each listener gets kListenerRoomNodes and kListenerRoomBytes. An address gets that room times
  // kMaxListenersPerAddress, and the server as a whole gets the full reserve.
  SetReservedStorageLimits(
      {kListenerRoomNodes, kListenerRoomBytes},
      {kMaxListenersPerAddress * kListenerRoomNodes, kMaxListenersPerAddress * kListenerRoomBytes},
      {kListenerReserveNodes, kListenerReserveBytes});
}

bool AudioNetTCPSession::IsReservedRoomNode(const kit::String& nodePath) const {
  // The reserve is for listeners: a connection that holds no join stores like any other peer.
  if (joinedStreams_.IsEmpty()) return false;
  static const kit::String kBase = AUDIONET_NODE_BASE;
  static const kit::String kSubscribers = AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS;
  // The two parent nodes of a subscriber node count as reserved room, so a listener can create the
  // path to its own node.
  if (nodePath == kBase || nodePath == kSubscribers) return true;
  kit::String streamName;
  return GetSubscribedStream(nodePath, streamName) && joinedStreams_.ContainsKey(streamName);
}

bool AudioNetTCPSession::IsPublishedStream(const kit::String& streamName) const {
  if (!IsAttachedToServer()) return false;
  kit::Ref<AudioNetThreadSupervisorSession> supervisor;
  // The cached ID is checked on every call. If that session is gone or is not a supervisor, a new
  // search runs and the cache is refreshed.
  if (supervisorSessionId_ != 0) {
    supervisor =
        kit::DynamicCastRef<AudioNetThreadSupervisorSession>(GetSession(supervisorSessionId_));
  }
  if (!supervisor) {
    // The supervisor is the first session of its server: this finds it at once.
    supervisor = FindFirstSessionOfType<AudioNetThreadSupervisorSession>();
    if (!supervisor) return false;
    supervisorSessionId_ = supervisor->GetSessionID();
  }
  const AudioNetThreadSupervisorSession::StreamEntry* stream =
      supervisor->GetStreams().Get(streamName);
  // A stream with transport kNone is known to the supervisor but not published, so a subscriber
  // node for it is no join.
  return stream != nullptr &&
         stream->transport != AudioNetThreadSupervisorSession::StreamEntry::Transport::kNone;
}

void AudioNetTCPSession::ReservedWriteRefused(const kit::String& nodePath,
                                              const kit::MessageRef& payload, ReservedRefusal why) {
  // The peer is always told of the refusal; only the log line is limited, through the shared
  // ledger's rate.
  TellRefused(nodePath, payload);

  kit::StorageSharedState* shared = GetSharedState();
  uint64_t numRefused = 0;
  if (shared == nullptr || !shared->GetStorageLedger().NoteRefusedReservedWrite(
                               kit::GetMonotonicMicros(), &numRefused)) {
    return;
  }
  const kit::String from =
      GetPeerAddress().IsValid() ? GetPeerAddress().ToString(false) : kit::String("this machine");
  kit::String reason;
  switch (why) {
    case ReservedRefusal::kServerFull: {
      const unsigned numHolders =
          static_cast<unsigned>(shared->GetStorageLedger().GetNumReserveHolders());
      reason = kit::String::Format("the sender's room for listeners is full (%u %s)", numHolders,
                                   numHolders == 1 ? "listener" : "listeners");
      break;
    }
    case ReservedRefusal::kAddressFull:
      reason = kit::String::Format(
          "the listeners already joined from that address hold its share of the room for "
          "listeners (at most %u listeners per address, fewer while many addresses listen)",
          static_cast<unsigned>(kMaxListenersPerAddress));
      break;
    default:
      reason = kit::String::Format("it asked for more than one listener needs (%u streams)",
                                   static_cast<unsigned>(kMaxStreamsPerListener));
      break;
  }
  // The count is shown only when more than this one refusal is being reported.
  const kit::String count = numRefused > 1
                                ? kit::String::Format(" (%llu refused since the last such line)",
                                                      static_cast<unsigned long long>(numRefused))
                                : kit::String();
  KIT_LOG(kit::LogLevel::Warning, "Listener from %s refused: %s.%s\n", from.Cstr(), reason.Cstr(),
          count.Cstr());
}

// Failing to set dead-peer detection is only a debug line: the data I/O is still made, without
// those settings.
kit::DataIORef AudioNetTCPSession::CreateDataIO(const kit::ConstSocketRef& socket) {
  const kit::Status set = kit::SetDeadPeerDetection(
      socket, kDeadPeerIdleSeconds, kDeadPeerProbeIntervalSeconds, kDeadPeerProbes,
      kDeadPeerUnacknowledgedSeconds);
  if (set.IsError()) {
    KIT_LOG(kit::LogLevel::Debug,
            "AudioNetTCPSession:  Couldn't set the dead-peer detection of a listener's "
            "connection [%s]\n",
            set.GetText());
  }
  return StorageReflectSession::CreateDataIO(socket);
}

const kit::MessageRef& AudioNetTCPSession::GetKeepAliveMessage() {
  // Made once, under the runtime's thread-safe static initialisation; no one changes it.
  static const kit::MessageRef keepAlive = kit::GetMessageFromPool(kit::STORAGE_RESULT_KEEPALIVE);
  return keepAlive;
}

// The earliest of the keep-alive time, the next peer check, the end of a probing-soon window, and
// the storage session's own pulse time.
uint64_t AudioNetTCPSession::GetPulseTime(const kit::PulseArgs& args) {
  // The node database's pulse continues replies sent in pieces.
  return std::min({nextKeepAliveTime_, nextPeerCheckTime_,
                   probingSoon_ ? probeSoonUntil_ : kit::TIME_NEVER,
                   StorageReflectSession::GetPulseTime(args)});
}

void AudioNetTCPSession::ProbeSoon(uint64_t now) {
  // Every call extends the window, but only the first one lowers the probe idle time. Pulse
  // restores the normal idle time once the window is over.
  probeSoonUntil_ = now + kDoubtMicros;
  if (probingSoon_) return;
  probingSoon_ = true;
  ProbeAfter(kDoubtIdleSeconds);
}

void AudioNetTCPSession::ProbeAfter(uint32_t idleSeconds) {
  const kit::Status set = SetProbeIdle(idleSeconds);
  if (set.IsError()) {
    KIT_LOG(kit::LogLevel::Debug,
            "AudioNetTCPSession:  Couldn't make %s probe its peer after %u s of quiet [%s]\n",
            GetSessionDescriptionString().Cstr(), idleSeconds, set.GetText());
  }
}

kit::Status AudioNetTCPSession::SetProbeIdle(uint32_t idleSeconds) {
  return kit::SetDeadPeerDetection(GetSessionWriteSelectSocket(), idleSeconds,
                                   kDeadPeerProbeIntervalSeconds, kDeadPeerProbes,
                                   kDeadPeerUnacknowledgedSeconds);
}

kit::Status AudioNetTCPSession::ReadPeerState(kit::StreamPeerState& retState) const {
  return kit::GetStreamPeerState(GetSessionWriteSelectSocket(), retState);
}

bool AudioNetTCPSession::CheckPeer(uint64_t now) {
  nextPeerCheckTime_ = now + kPeerCheckIntervalMicros;
  kit::StreamPeerState state;
  // Nothing outstanding, nothing to answer: silence says nothing then.
  if (ReadPeerState(state).IsError() ||
      (state.numUnacknowledgedSegments == 0 && state.numUnansweredProbes == 0)) {
    peerSilentMicros_ = 0;
    silentAtLastCheck_ = false;
    seemsGone_ = false;
    return false;
  }
  // The silence is what the socket reports as time since the last acknowledgement, not time
  // measured by this session.
  peerSilentMicros_ = state.microsSinceLastAck;
  // Silent since before the check before, which found something outstanding as well: the
  // silence goes on. Otherwise it is found from now.
  if (!silentAtLastCheck_ || now - lastCheckTime_ > peerSilentMicros_) silentSinceCheck_ = now;
  // seemsGone_ only means the silence has lasted long enough to doubt the peer; the session ends
  // only at kGoneAfterMicros below.
  seemsGone_ = now - silentSinceCheck_ >= kSeemsGoneAfterMicros;
  silentAtLastCheck_ = true;
  lastCheckTime_ = now;
  if (peerSilentMicros_ < kGoneAfterMicros) return false;
  // Logged whatever the server's own logging: the user learns why a listener went.
  KIT_LOG(kit::LogLevel::Warning,
          "Connection for %s closed: its peer acknowledged nothing for %llu seconds while %u "
          "segments and %u probes were outstanding (it has gone).\n",
          GetSessionDescriptionString().Cstr(),
          static_cast<unsigned long long>(peerSilentMicros_ / 1000000),
          state.numUnacknowledgedSegments, state.numUnansweredProbes);
  EndSession();
  // True tells Pulse that the session has ended and no keep-alive may follow.
  return true;
}

void AudioNetTCPSession::Pulse(const kit::PulseArgs& args) {
  // The storage pulse runs first, so replies sent in pieces continue even on the pulse that ends
  // the session.
  StorageReflectSession::Pulse(args);
  const uint64_t now = args.GetCallbackTime();
  if (now >= nextPeerCheckTime_ && CheckPeer(now)) return;
  if (probingSoon_ && now >= probeSoonUntil_) {
    probingSoon_ = false;
    ProbeAfter(kDeadPeerIdleSeconds);
  }
  if (now < nextKeepAliveTime_) return;
  const kit::MessageRef& keepAlive = GetKeepAliveMessage();
  if (!keepAlive) {
    KIT_WARN_OUT_OF_MEMORY();
  } else {
    const kit::Status queued = AddOutgoingMessage(keepAlive);
    if (queued.IsError()) {
      KIT_LOG(kit::LogLevel::Debug, "AudioNetTCPSession:  Couldn't queue keep-alive [%s]\n",
              queued.GetText());
    }
  }
  // The next keep-alive is counted from now, not from the missed time, so a late pulse never sends
  // a burst of them.
  nextKeepAliveTime_ = now + kKeepAliveIntervalMicros;
}

kit::Status AudioNetTCPSession::SetDataNode(const kit::String& nodePath,
                                            const kit::MessageRef& payload,
                                            kit::SetDataNodeFlags flags,
                                            const kit::String* optInsertBefore) {
  kit::String streamName;
  if (!GetSubscribedStream(nodePath, streamName)) {
    return StorageReflectSession::SetDataNode(nodePath, payload, flags, optInsertBefore);
  }
  // A listener is a subscriber node with a UDP port, of a stream the server publishes: nothing
  // else is sent audio, so nothing else is a join. A connection that closes gives its joins back
  // as it leaves the server (AboutToDetachFromServer).
  const bool listens = payload && HasUnicastPort(*payload) && IsPublishedStream(streamName);
  // Rewriting the node of a stream already joined takes no new place in the bounds.
  const bool joins = listens && !joinedStreams_.ContainsKey(streamName);
  if (joins) {
    // A refused join never reaches storage: the peer gets its write back and the call returns
    // Access Denied.
    if (joinBounds_ &&
        joinBounds_->Join(GetPeerAddress(), streamName, kit::GetMonotonicMicros()).IsError()) {
      TellRefused(nodePath, payload);
      return kit::AccessDenied;
    }
    if (joinedStreams_.Put(streamName, true).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      // The place just taken in the bounds is handed back, since the join could not be recorded.
      if (joinBounds_) joinBounds_->Withdraw(GetPeerAddress());
      return kit::OutOfMemory;
    }
  }
  const kit::Status written =
      StorageReflectSession::SetDataNode(nodePath, payload, flags, optInsertBefore);
  if (written.IsError()) {
    // A join the storage refused never became a listener: its place goes back at once.
    if (joins) ReleaseJoin(streamName, true);
  } else if (!listens) {
    // A rewrite without a port, or of a stream no longer published, leaves no listener behind.
    ReleaseJoin(streamName, false);
  }
  // After any write, joins whose subscriber node no longer exists are released too.
  ReleaseGoneJoins();
  return written;
}

kit::Status AudioNetTCPSession::RemoveDataNodes(const kit::String& pattern,
                                                const kit::ConstQueryFilterRef& optFilter,
                                                bool quiet) {
  const kit::Status removed = StorageReflectSession::RemoveDataNodes(pattern, optFilter, quiet);
  // A removal may take subscriber nodes with it, and their joins are released here.
  ReleaseGoneJoins();
  return removed;
}

void AudioNetTCPSession::AfterMessageReceivedFromGateway(const kit::MessageRef& msg,
                                                         void* userData) {
  StorageReflectSession::AfterMessageReceivedFromGateway(msg, userData);
  // Any command from the peer may have removed subscriber nodes, so its joins are rechecked after
  // each one.
  ReleaseGoneJoins();
}

void AudioNetTCPSession::AboutToDetachFromServer() {
  // A listener gone without removing its node gives its address's place back now.
  while (joinedStreams_.HasItems()) {
    // Always takes the first key, since each ReleaseJoin removes it from the table; the loop ends
    // when the table is empty.
    const kit::String streamName = *joinedStreams_.GetFirstKey();
    ReleaseJoin(streamName, false);
  }
  StorageReflectSession::AboutToDetachFromServer();
}

void AudioNetTCPSession::ReleaseJoin(const kit::String& streamName, bool neverListened) {
  // A stream that is not joined releases nothing, so a second call for the same stream has no
  // effect.
  if (joinedStreams_.Remove(streamName).IsError()) return;
  if (joinBounds_) {
    // Withdraw gives back a join that never became a listener, and Leave ends a listener's stay.
    if (neverListened) {
      joinBounds_->Withdraw(GetPeerAddress());
    } else {
      joinBounds_->Leave(GetPeerAddress());
    }
  }
  // Without a join the connection is no listener: what it keeps is stored like any peer's.
  if (joinedStreams_.IsEmpty()) LeaveReservedRoom();
}

void AudioNetTCPSession::ReleaseGoneJoins() {
  if (joinedStreams_.IsEmpty()) return;
  const kit::DataNodeRef& sessionNode = GetSessionNode();
  kit::Queue<kit::String> gone;
  // The gone names are collected first and released afterwards, because ReleaseJoin removes keys
  // from the table being iterated.
  for (auto it = joinedStreams_.GetIterator(); it.HasData(); ++it) {
    const kit::String path = SubscriberPathPrefix() + it.GetKey();
    if (!sessionNode || !sessionNode->GetDescendant(path.Cstr())) {
      if (gone.AddTail(it.GetKey()).IsError()) KIT_WARN_OUT_OF_MEMORY();
    }
  }
  for (const kit::String& streamName : gone) ReleaseJoin(streamName, false);
}

void AudioNetTCPSession::TellRefused(const kit::String& nodePath, const kit::MessageRef& payload) {
  // The listener is told in the protocol's words: its write comes back in a '!Pr6'.
  const kit::MessageRef write = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  // A null payload still sends an empty set-data command back; only a failed allocation or add
  // sends nothing.
  if (!write || (payload && write->AddMessage(nodePath, payload).IsError())) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  BounceMessage(kit::STORAGE_RESULT_ACCESSDENIED, write);
}

void AudioNetTCPSession::LetGoOfListener(const kit::String& streamName) {
  const kit::String path = SubscriberPathPrefix() + streamName;
  const kit::DataNodeRef& sessionNode = GetSessionNode();
  const kit::DataNodeRef node =
      sessionNode ? sessionNode->GetDescendant(path.Cstr()) : kit::DataNodeRef();
  if (!node) return;
  // The listener first gets its node's data back as refused; then the node is removed, which
  // releases the join through RemoveDataNodes. Escaping makes any pattern characters in the stream
  // name match literally.
  TellRefused(path, node->GetData());
  (void)RemoveDataNodes(SubscriberPathPrefix() + kit::EscapePatternTokens(streamName));
}

}  // namespace audionet
