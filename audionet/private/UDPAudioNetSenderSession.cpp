/*
 * Sends one published stream's audio over UDP, either to multicast groups or to each subscribed
 * unicast listener, and decides who gets it. Audio comes from the supervisor through
 * MessageReceivedFromSession and is queued on the AudioNetUDPSenderGateway. UpdateUDPDestinations
 * rebuilds the destinations from the subscriber nodes, and ApplyDestinations pushes them to the
 * socket, the gateway and the send-buffer size. For unicast streams, DoOutput reads socket error
 * reports, lets go of listeners whose sends keep failing, and once per window lets the
 * UplinkJudgement decide whether the uplink can carry everyone. Listeners that were let go stay in
 * letGoListeners_ until their node disappears. Join lines are rate-limited, and Pulse reports the
 * listeners left untold.
 */
#include "audionet/private/UDPAudioNetSenderSession.h"

#include <algorithm>
#include <utility>

#include "audionet/common/AudioNetNames.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/AudioNetTCPSession.h"
#include "audionet/private/AudioNetThreadSupervisorSession.h"
#include "audionet/private/AudioNetUDPSenderGateway.h"
#include "audionet/private/UDPDestinations.h"
#include "kit/dataio/UDPSocketDataIO.h"
#include "kit/net/UDPSockets.h"
#include "kit/reflector/DataNode.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/Clock.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/support/Status.h"

namespace audionet {

namespace {

// A packed count holds IPv4 listeners in the high 16 bits and all others in the low 16, matching
// kIPv4ListenerIncrement.
constexpr uint32_t kIPv4CountShift = 16;
constexpr uint32_t kIPv6CountMask = 0xFFFF;
// The window in which join lines are counted; untold listeners are reported once it has passed.
constexpr uint64_t kListenerLineWindowMicros = 1000000;

}  // namespace

UDPAudioNetSenderSession::UDPAudioNetSenderSession(const kit::String& streamName,
                                                   const AudioNetStreamFormat& streamFormat,
                                                   kit::GNIIFlags startFlags)
    : AudioNetSenderSession(streamName, streamFormat, startFlags) {}

void UDPAudioNetSenderSession::MessageReceivedFromSession(kit::AbstractReflectSession& from,
                                                          const kit::MessageRef& msg,
                                                          void* userData) {
  // Audio and the listener count come from the stream's supervisor only. A listener's client can
  // address every session of the server (a Message without a path goes to all of them): its
  // Messages are not audio for our listeners, and its userData is not a count.
  if (dynamic_cast<AudioNetThreadSupervisorSession*>(&from) == nullptr) {
    // A peer can send thousands of them a second: one line a second tells of them all.
    uint64_t numIgnored = 0;
    // A line is written only when Count says one is due, carrying the number of Messages dropped
    // since the previous line.
    if (ignoredLog_.Count(kit::GetMonotonicMicros(), &numIgnored)) {
      KIT_LOG(kit::LogLevel::Warning,
              "UDPAudioNetSenderSession:  Ignoring Message %u for stream [%s] from session [%s] "
              "(%llu ignored since the last such line)\n",
              static_cast<unsigned int>(msg ? msg->what : 0), GetStreamName().Cstr(),
              from.GetSessionIDString().Cstr(), static_cast<unsigned long long>(numIgnored));
    }
    return;
  }
  // For multicast, the supervisor passes the packed listener count through userData. A changed
  // count can add or drop a whole address family's groups, so destinations are rebuilt only when
  // it changes.
  if (GetStreamFormat().transportType == TRANSPORT_TYPE_MULTICAST_UDP) {
    const uint32_t count = (userData != nullptr) ? *static_cast<const uint32_t*>(userData) : 0;
    if (count != lastListenerCount_) {
      lastListenerCount_ = count;
      UpdateUDPDestinations();
    }
  }
  // A call without a Message has still updated the multicast count above; there is simply no audio
  // to queue.
  if (!msg) return;
  if (msg->what == AUDIONET_COMMAND_UPLOADAUDIO) {
    const kit::Status queued = AddOutgoingMessage(msg);
    // uploadsMade_ feeds the judge's "made" figure for each window, so only uploads that were
    // actually queued count.
    if (queued.IsOK()) ++uploadsMade_;
    if (queued.IsError()) {
      KIT_LOG(kit::LogLevel::Error,
              "UDPAudioNetSenderSession:  Couldn't queue audio of stream [%s] [%s]\n",
              GetStreamName().Cstr(), queued.GetText());
    }
  } else {
    KIT_LOG(kit::LogLevel::Warning,
            "AudioNetUDPSenderGateway::MessageReceivedFromSession()  Got unknown message type %u\n",
            static_cast<unsigned int>(msg->what));
  }
}

kit::ConstSocketRef UDPAudioNetSenderSession::CreateDefaultSocket() {
  // Dual-stack: one socket reaches IPv4 and IPv6 listeners.
  const kit::ConstSocketRef socket = kit::CreateDatagramSocket(kit::SocketFamily::IPv6);
  if (!socket) {
    KIT_LOG(kit::LogLevel::Error,
            "UDPAudioNetSenderSession::CreateDefaultSocket():  Couldn't create UDP socket [%s]\n",
            socket.GetStatus().GetText());
    return socket;
  }
  // Port 0 lets the system pick the sending port. A bind failure is logged, but the socket is
  // still returned.
  const kit::Status bound = kit::BindUDPSocket(socket, 0);
  if (bound.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            "UDPAudioNetSenderSession::CreateDefaultSocket():  BindUDPSocket() failed! [%s]\n",
            bound.GetText());
  }
  // What the system learns of the datagrams' fate is one of the uplink's signals; where it
  // tells nothing (Windows) the listeners' own reports remain.
  const kit::Status reports = kit::EnableDatagramErrorReports(socket);
  // hasErrorReports_ gates ReadErrorReports, so a socket without the feature is never polled.
  // Unimplemented is the expected answer where reports don't exist, so it is not logged.
  hasErrorReports_ = reports.IsOK();
  if (reports.IsError() && reports != kit::Unimplemented) {
    KIT_LOG(kit::LogLevel::Debug,
            "UDPAudioNetSenderSession:  No error reports on the socket of stream [%s] [%s]\n",
            GetStreamName().Cstr(), reports.GetText());
  }
  return socket;
}

kit::DataIORef UDPAudioNetSenderSession::CreateDataIO(const kit::ConstSocketRef& socket) {
  const kit::DataIORef dataIO = KIT_NEW_REF(kit::UDPSocketDataIO)(socket, false);
  if (dataIO) {
    sendBufferBytes_ = 0;  // a new socket has the system's default
    // Marks the destinations dirty so the next Pulse rebuilds them for the new socket.
    SetDestinationsDirty();
  }
  return dataIO;
}

// A fresh gateway restarts its counters from 0; JudgeUplink notices the drop and skips judging one
// window.
kit::AbstractMessageIOGatewayRef UDPAudioNetSenderSession::CreateGateway() {
  return KIT_NEW_REF(AudioNetUDPSenderGateway)(GetStreamFormat(), GetStreamName());
}

kit::String UDPAudioNetSenderSession::GetSubscriberPattern() const {
  return AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + GetStreamName();
}

void UDPAudioNetSenderSession::UpdateUDPDestinations() {
  const kit::AbstractMessageIOGatewayRef gateway = GetGateway();
  // Nothing can be applied until a UDP gateway and data IO exist. CreateDataIO marks the
  // destinations dirty, so they are rebuilt once they do.
  if (!gateway || dynamic_cast<kit::UDPSocketDataIO*>(gateway->GetDataIO().get()) == nullptr) {
    return;
  }
  kit::Queue<kit::IPAddressAndPort> destinations;
  if (GetStreamFormat().transportType == TRANSPORT_TYPE_MULTICAST_UDP) {
    // Multicast destinations follow only from the packed count and the listeners' interfaces, not
    // from each listener's address.
    GetUDPMulticastDestinations(lastListenerCount_, destinations);
  } else {
    kit::Queue<UnicastListener> listeners;
    GetUnicastListeners(listeners);
    // Admission updates servedListeners_ and letGoListeners_ first; only the listeners still
    // served are then logged and sent to.
    AdmitListeners(listeners, kit::GetMonotonicMicros());
    kit::Queue<UnicastListener> served;
    for (const UnicastListener& listener : listeners) {
      if (!servedListeners_.ContainsKey(listener.sessionId)) continue;
      if (served.AddTail(listener).IsError()) KIT_WARN_OUT_OF_MEMORY();
    }
    // Only the served subset is passed, so refused or let-go listeners are never announced as
    // being sent to.
    TellNewListeners(served);
    GetServedDestinations(destinations);
  }
  ApplyDestinations(destinations);
}

void UDPAudioNetSenderSession::ApplyDestinations(
    const kit::Queue<kit::IPAddressAndPort>& destinations) {
  const kit::AbstractMessageIOGatewayRef gateway = GetGateway();
  kit::UDPSocketDataIO* dataIO =
      gateway ? dynamic_cast<kit::UDPSocketDataIO*>(gateway->GetDataIO().get()) : nullptr;
  if (dataIO == nullptr) return;
  // If the socket's destination list cannot be set, the gateway and buffer are left as they were.
  if (dataIO->SetPacketSendDestinations(destinations).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  const bool multicast = GetStreamFormat().transportType == TRANSPORT_TYPE_MULTICAST_UDP;
  auto* senderGateway = dynamic_cast<AudioNetUDPSenderGateway*>(gateway.get());
  // Only unicast destinations are listener addresses; multicast destinations are groups, so the
  // gateway is not given them.
  if (senderGateway != nullptr && !multicast) senderGateway->SetDestinations(destinations);
  // Multicast sizes the buffer as for zero listeners; unicast sizes it by how many destinations
  // the socket fans out to.
  SizeSendBuffer(multicast ? 0 : destinations.GetNumItems());

  // Resend requests are answered only to the listeners, never to whatever address a request
  // claims to come from: the destinations of a unicast stream, the subscribers' hosts of a
  // multicast one (whose destinations are groups).
  kit::Queue<kit::IPAddress> requesters;
  if (multicast) {
    GetSubscriberAddresses(requesters);
  } else {
    for (const kit::IPAddressAndPort& destination : destinations) {
      if (requesters.AddTail(destination.GetIPAddress()).IsError()) KIT_WARN_OUT_OF_MEMORY();
    }
  }
  if (senderGateway != nullptr) senderGateway->SetResendRequesters(requesters);

  // Checked first so DestinationsToString, which formats every destination, runs only when the
  // line will be written.
  if (kit::IsLogLevelEnabled(kit::LogLevel::Debug)) {
    KIT_LOG(kit::LogLevel::Debug, "UDPAudioNetSenderSession %p (%s / %s) is now sending to: %s\n",
            static_cast<const void*>(this), GetStreamName().Cstr(),
            GetStreamFormat().ToString().Cstr(), DestinationsToString(destinations).Cstr());
  }
}

void UDPAudioNetSenderSession::AdmitListeners(const kit::Queue<UnicastListener>& listeners,
                                              uint64_t now) {
  // The session IDs whose subscriber node still exists. Anything served or let go that is absent
  // here has left.
  kit::Hashtable<kit::String, bool> present;
  for (const UnicastListener& listener : listeners) {
    if (present.Put(listener.sessionId, true).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
  kit::Queue<kit::String> gone;
  for (auto it = servedListeners_.GetIterator(); it.HasData(); ++it) {
    if (!present.ContainsKey(it.GetKey()) && gone.AddTail(it.GetKey()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  for (auto it = letGoListeners_.GetIterator(); it.HasData(); ++it) {
    if (!present.ContainsKey(it.GetKey()) && gone.AddTail(it.GetKey()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  // A listener that leaves while let go is forgotten, so if it subscribes again it counts as a new
  // join.
  for (const kit::String& sessionId : gone) {
    (void)servedListeners_.Remove(sessionId);
    (void)letGoListeners_.Remove(sessionId);
  }

  // Walks the nodes in the order they were found. A served listener gets its current destination,
  // a let-go one is skipped, and a newcomer is either added or refused. The first served listener
  // is admitted whatever the judgement says; later ones only while MayJoin accepts the current
  // served count.
  for (const UnicastListener& listener : listeners) {
    kit::IPAddressAndPort* served = servedListeners_.Get(listener.sessionId);
    if (served != nullptr) {
      *served = listener.destination;  // a new port keeps its place
      continue;
    }
    // One let go stays so while its node is there; its rewrite is no new join.
    if (letGoListeners_.ContainsKey(listener.sessionId)) continue;
    // Beyond the uplink's learned room a newcomer would take the audio of those already
    // there, and be let go soon after.
    if (servedListeners_.HasItems() && !judgement_.MayJoin(servedListeners_.GetNumItems())) {
      // Refusing records the newcomer in letGoListeners_ and asks its session to drop the node, so
      // it is not offered again on each update.
      LetGo(listener, LetGoReason::kRefused, now);
    } else if (servedListeners_.Put(listener.sessionId, listener.destination).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
}

void UDPAudioNetSenderSession::GetServedDestinations(
    kit::Queue<kit::IPAddressAndPort>& retDestinations) const {
  retDestinations.Clear();
  // Two listeners at one address and port get one copy, at the place of the first.
  kit::Hashtable<kit::IPAddressAndPort, bool> seen;
  for (auto it = servedListeners_.GetIterator(); it.HasData(); ++it) {
    if (seen.ContainsKey(it.GetValue())) continue;
    if (seen.Put(it.GetValue(), true).IsError() ||
        retDestinations.AddTail(it.GetValue()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
}

kit::IoResult UDPAudioNetSenderSession::DoInput(kit::AbstractGatewayMessageReceiver& receiver,
                                                uint32_t maxBytes) {
  // Read on every input turn for both transports; DoOutput adds reads only for unicast, where the
  // reports feed the let-go decisions.
  ReadErrorReports(kit::GetMonotonicMicros());
  return AudioNetSenderSession::DoInput(receiver, maxBytes);
}

kit::IoResult UDPAudioNetSenderSession::DoOutput(uint32_t maxBytes) {
  const bool unicast = GetStreamFormat().transportType != TRANSPORT_TYPE_MULTICAST_UDP;
  if (unicast) ReadErrorReports(kit::GetMonotonicMicros());
  const kit::IoResult result = AudioNetSenderSession::DoOutput(maxBytes);
  if (unicast) {
    const uint64_t now = kit::GetMonotonicMicros();
    // Runs after the send pass. Listeners failing for kUnreachableMicros are let go first, so the
    // judgement that follows sees only those still served.
    LetGoUnreachable(now);
    JudgeUplink(now);
  }
  return result;
}

void UDPAudioNetSenderSession::ReadErrorReports(uint64_t now) {
  if (!hasErrorReports_) return;
  const auto* dataIO = dynamic_cast<const kit::UDPSocketDataIO*>(GetDataIO().get());
  auto* gateway = dynamic_cast<AudioNetUDPSenderGateway*>(GetGateway().get());
  // Without a sender gateway, reports are still read and then dropped.
  if (dataIO == nullptr) return;
  // At most kMaxErrorReportsPerTurn per call, so a flood of reports cannot hold the thread; the
  // rest wait for the next turn.
  for (uint32_t i = 0; i < kMaxErrorReportsPerTurn; ++i) {
    kit::DatagramErrorReport report;
    bool gotOne = false;
    const kit::Status read = kit::ReadDatagramErrorReport(dataIO->GetSocket(), report, gotOne);
    if (read.IsError() || !gotOne) return;
    // Only errors that concern the destination count against it; any other report is read and
    // discarded.
    if (gateway != nullptr && kit::IsDestinationError(report.error)) {
      gateway->NoteErrorReport(report.destination, now);
    }
  }
}

bool UDPAudioNetSenderSession::SeemsGone(const kit::String& sessionId,
                                         const kit::IPAddressAndPort& destination,
                                         uint64_t now) const {
  const auto* gateway = dynamic_cast<const AudioNetUDPSenderGateway*>(GetGateway().get());
  uint64_t since = 0;
  // One send that could not go (the host's queue full for a moment) says nothing: none of its
  // sends went for as long as a silent peer takes to seem gone.
  if (gateway != nullptr &&
      ((gateway->GetFailingSince(destination, since) &&
        now - since >= AudioNetTCPSession::kSeemsGoneAfterMicros) ||
       gateway->GetReportedUnreachableSince(destination, now, since))) {
    return true;
  }
  // Otherwise the listener's own TCP session decides by its silence test. A listener without such
  // a session is not taken as gone.
  const kit::AbstractReflectSessionRef session = GetSession(sessionId);
  const auto* tcpSession = dynamic_cast<const AudioNetTCPSession*>(session.get());
  return tcpSession != nullptr && tcpSession->SeemsGone();
}

void UDPAudioNetSenderSession::JudgeUplink(uint64_t now) {
  auto* gateway = dynamic_cast<AudioNetUDPSenderGateway*>(GetGateway().get());
  if (gateway == nullptr) return;
  // Judged at most once per kFullWindowMicros; the very first call only opens a window.
  if (hasWindow_ && now - windowStart_ < kFullWindowMicros) return;
  const uint64_t previousFannedOut = windowFannedOut_;
  const uint64_t previousShortFanOuts = windowShortFanOuts_;
  const uint64_t previousSends = windowSends_;
  const uint64_t previousMade = windowMade_;
  const uint64_t previousWaiting = windowWaiting_;
  // A gateway made anew counts from 0: its first window is not judged.
  const bool judged = hasWindow_ && gateway->GetNumFannedOut() >= windowFannedOut_ &&
                      gateway->GetNumShortFanOuts() >= windowShortFanOuts_ &&
                      gateway->GetNumDestinationSends() >= windowSends_;
  // The gateway counters are cumulative, and each window is the difference from the previous
  // sample. If any counter went down the gateway is new and the difference would wrap, so that
  // window is not judged.
  hasWindow_ = true;
  windowStart_ = now;
  windowFannedOut_ = gateway->GetNumFannedOut();
  windowShortFanOuts_ = gateway->GetNumShortFanOuts();
  windowSends_ = gateway->GetNumDestinationSends();
  windowMade_ = uploadsMade_;
  windowWaiting_ = gateway->GetOutgoingMessageQueue().GetNumItems();
  if (!judged) {
    // Per-destination counts are reset either way, so the next window's per-listener figures start
    // with it.
    gateway->ResetDestinationCounts();
    return;
  }
  UplinkJudgement::Window window;
  // For example, fanned-out totals of 1000 and then 1500 give 500 datagrams for this window. The
  // waiting figures are the outgoing queue length at the window's start and end.
  window.datagrams = windowFannedOut_ - previousFannedOut;
  window.shortFanOuts = windowShortFanOuts_ - previousShortFanOuts;
  window.sends = windowSends_ - previousSends;
  window.made = windowMade_ - previousMade;
  window.waitingAtStart = previousWaiting;
  window.waitingAtEnd = windowWaiting_;

  // What each listener was sent and asked again for; a listener that asks from another port
  // than it receives on is known by its address, when no other listener shares it.
  kit::Hashtable<kit::IPAddress, uint32_t> listenersPerAddress;
  // Keys drop the interface index, so addresses that differ only by interface count as one host.
  for (auto it = servedListeners_.GetIterator(); it.HasData(); ++it) {
    uint32_t* count = listenersPerAddress.GetOrPut(
        it.GetValue().GetIPAddress().WithInterfaceIndex(kit::NO_INTERFACE_INDEX), 0);
    if (count != nullptr) ++*count;
  }
  kit::Queue<UplinkJudgement::Listener> listeners;
  for (auto it = servedListeners_.GetIterator(); it.HasData(); ++it) {
    UplinkJudgement::Listener listener;
    listener.id = it.GetKey();
    listener.address = it.GetValue().GetIPAddress();
    gateway->GetDestinationCounts(it.GetValue(), listener.sent, listener.askedAgain);
    listener.lossRuns = gateway->GetLossRuns(it.GetValue());
    const uint32_t* sharing =
        listenersPerAddress.Get(listener.address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX));
    // The address-wide figures are used only when nothing was counted for the exact destination
    // and no other served listener shares the address, since a shared address would mix two
    // listeners' requests.
    if (listener.askedAgain == 0 && sharing != nullptr && *sharing == 1) {
      listener.askedAgain = gateway->GetAskedAgainFromAddress(listener.address);
      listener.lossRuns = gateway->GetLossRunsFromAddress(listener.address);
    }
    listener.seemsGone = SeemsGone(it.GetKey(), it.GetValue(), now);
    if (listeners.AddTail(listener).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
  // Reset right after reading, so each window's per-listener figures cover that window only.
  gateway->ResetDestinationCounts();

  kit::Queue<kit::String> letGo;
  const uint32_t roomBefore = judgement_.GetRoom();
  (void)judgement_.Judge(listeners, window, now, letGo);
  if (judgement_.DidAnOlderAnswererLose()) {
    // Those that vanished are found sooner, and go first if the link is full.
    for (auto it = servedListeners_.GetIterator(); it.HasData(); ++it) {
      const kit::AbstractReflectSessionRef session = GetSession(it.GetKey());
      if (auto* tcpSession = dynamic_cast<AudioNetTCPSession*>(session.get())) {
        tcpSession->ProbeSoon(now);
      }
    }
  }
  if (letGo.HasItems()) {
    LetGoServed(letGo, now);
  } else if (judgement_.GetRoom() > roomBefore && roomBefore > 0) {
    KIT_LOG(kit::LogLevel::Debug,
            "UDPAudioNetSenderSession:  The uplink of stream [%s] may take %u listeners now\n",
            GetStreamName().Cstr(), judgement_.GetRoom());
  }
}

void UDPAudioNetSenderSession::LetGoServed(const kit::Queue<kit::String>& sessionIds,
                                           uint64_t now) {
  // Why each goes is known only while it is still a destination.
  kit::Queue<std::pair<UnicastListener, LetGoReason>> going;
  for (const kit::String& sessionId : sessionIds) {
    const kit::IPAddressAndPort* destination = servedListeners_.Get(sessionId);
    if (destination == nullptr) continue;
    const LetGoReason why = SeemsGone(sessionId, *destination, now) ? LetGoReason::kSeemsGone
                                                                    : LetGoReason::kUplinkFull;
    if (going.AddTail(std::make_pair(UnicastListener{sessionId, *destination}, why)).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  // All are removed first and the destinations applied once, rather than once per listener.
  for (const auto& entry : going) (void)servedListeners_.Remove(entry.first.sessionId);
  // IDs that are no longer served (already let go) lead to no change at all.
  if (going.IsEmpty()) return;
  kit::Queue<kit::IPAddressAndPort> destinations;
  GetServedDestinations(destinations);
  ApplyDestinations(destinations);
  // The losses of what was sent before they went keep coming back for as long as the link
  // delays them (a deep queue: a second or more); they tell of the load just shed. The uplink
  // is judged again by what is sent from now on, so one episode lets go once.
  if (auto* gateway = dynamic_cast<AudioNetUDPSenderGateway*>(GetGateway().get())) {
    gateway->CountLossesSentFrom(now);
  }
  // LetGo runs last: its log line counts servedListeners_, which must already exclude those going,
  // and it asks each session to drop its node.
  for (const auto& entry : going) LetGo(entry.first, entry.second, now);
}

void UDPAudioNetSenderSession::LetGoUnreachable(uint64_t now) {
  const auto* gateway = dynamic_cast<const AudioNetUDPSenderGateway*>(GetGateway().get());
  // HasFailingDestinations lets the common case skip scanning every served listener.
  if (gateway == nullptr || !gateway->HasFailingDestinations()) return;
  kit::Queue<UnicastListener> gone;
  for (auto it = servedListeners_.GetIterator(); it.HasData(); ++it) {
    uint64_t since = 0;
    // Either a run of failed sends or a reported unreachable state must have lasted
    // kUnreachableMicros; a brief failure does not let a listener go.
    const bool unreachable =
        (gateway->GetFailingSince(it.GetValue(), since) && now - since >= kUnreachableMicros) ||
        (gateway->GetReportedUnreachableSince(it.GetValue(), now, since) &&
         now - since >= kUnreachableMicros);
    if (unreachable && gone.AddTail(UnicastListener{it.GetKey(), it.GetValue()}).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
  if (gone.IsEmpty()) return;
  for (const UnicastListener& listener : gone) (void)servedListeners_.Remove(listener.sessionId);
  kit::Queue<kit::IPAddressAndPort> destinations;
  GetServedDestinations(destinations);
  ApplyDestinations(destinations);
  for (const UnicastListener& listener : gone) LetGo(listener, LetGoReason::kUnreachable, now);
}

void UDPAudioNetSenderSession::SizeSendBuffer(uint32_t numListeners) {
  const auto* dataIO = dynamic_cast<const kit::UDPSocketDataIO*>(GetDataIO().get());
  if (dataIO == nullptr) return;
  // With no listeners the buffer is kSendBufferBaseBytes; each listener adds
  // kSendBufferBytesPerListener until kMaxSendBufferBytes caps the total.
  const uint64_t wanted = std::min<uint64_t>(
      kMaxSendBufferBytes,
      kSendBufferBaseBytes + static_cast<uint64_t>(numListeners) * kSendBufferBytesPerListener);
  // sendBufferBytes_ holds the last size asked for; CreateDataIO resets it to 0 so a new socket is
  // sized again.
  if (wanted == sendBufferBytes_) return;
  sendBufferBytes_ = static_cast<uint32_t>(wanted);
  // A refused size is only logged. sendBufferBytes_ keeps the wanted size, so it is not asked for
  // again until the wanted size changes.
  const kit::Status set = kit::SetSendBufferSize(dataIO->GetSocket(), sendBufferBytes_);
  if (set.IsError()) {
    KIT_LOG(kit::LogLevel::Debug,
            "UDPAudioNetSenderSession:  Couldn't size the send buffer of stream [%s] to %u bytes "
            "[%s]\n",
            GetStreamName().Cstr(), sendBufferBytes_, set.GetText());
  }
}

void UDPAudioNetSenderSession::LetGo(const UnicastListener& listener, LetGoReason why,
                                     uint64_t now) {
  // Recorded in letGoListeners_ so AdmitListeners skips this listener for as long as its node
  // remains.
  if (letGoListeners_.Put(listener.sessionId, listener.destination).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
  }
  uint64_t numLetGo = 0;
  // One line per Count window, carrying how many listeners were let go or refused since the
  // previous line.
  if (letGoLog_.Count(now, &numLetGo)) {
    if (why == LetGoReason::kUnreachable) {
      KIT_LOG(kit::LogLevel::Warning,
              "UDPAudioNetSenderSession:  Listener [%s] at %s of stream [%s] cannot be reached: "
              "stopped sending to it (%llu listeners let go or refused since the last such "
              "line)\n",
              listener.sessionId.Cstr(), listener.destination.ToString().Cstr(),
              GetStreamName().Cstr(), static_cast<unsigned long long>(numLetGo));
    } else if (why == LetGoReason::kSeemsGone) {
      KIT_LOG(kit::LogLevel::Warning,
              "UDPAudioNetSenderSession:  The uplink is full: stopped sending to listener [%s] "
              "at %s of stream [%s], which seems gone, so that the %u listeners who answer keep "
              "their audio (%llu listeners let go or refused since the last such line)\n",
              listener.sessionId.Cstr(), listener.destination.ToString().Cstr(),
              GetStreamName().Cstr(), servedListeners_.GetNumItems(),
              static_cast<unsigned long long>(numLetGo));
    } else {
      KIT_LOG(kit::LogLevel::Warning,
              "UDPAudioNetSenderSession:  The uplink is full: %s listener [%s] at %s of stream "
              "[%s], so that the %u listeners who were there first keep their audio (%llu "
              "listeners let go or refused since the last such line)\n",
              why == LetGoReason::kRefused ? "refused the new" : "stopped sending to the newest",
              listener.sessionId.Cstr(), listener.destination.ToString().Cstr(),
              GetStreamName().Cstr(), servedListeners_.GetNumItems(),
              static_cast<unsigned long long>(numLetGo));
    }
  }
  // Its session tells it and drops its subscriber node (giving back its join); the node's
  // removal comes back as a change of destinations.
  const kit::AbstractReflectSessionRef session = GetSession(listener.sessionId);
  if (auto* tcpSession = dynamic_cast<AudioNetTCPSession*>(session.get())) {
    tcpSession->LetGoOfListener(GetStreamName());
  }
}

uint64_t UDPAudioNetSenderSession::GetPulseTime(const kit::PulseArgs& args) {
  const uint64_t standard = AudioNetSenderSession::GetPulseTime(args);
  // With untold listeners waiting, the pulse comes no later than the end of the current one-second
  // window, when TellUntoldListeners can report them.
  if (untoldListeners_ == 0) return standard;
  return std::min(standard, listenerLineWindowStart_ + kListenerLineWindowMicros);
}

void UDPAudioNetSenderSession::Pulse(const kit::PulseArgs& args) {
  // Dirty destinations are updated first: a listener told now carries the count itself.
  AudioNetSenderSession::Pulse(args);
  TellUntoldListeners(args.GetCallbackTime());
}

void UDPAudioNetSenderSession::TellUntoldListeners(uint64_t now) {
  // Waits for the whole window to pass, so the count covers every listener skipped during it.
  if (untoldListeners_ == 0 || now - listenerLineWindowStart_ < kListenerLineWindowMicros) return;
  // This line is the new second's first.
  listenerLineWindowStart_ = now;
  listenerLinesInWindow_ = 1;
  KIT_LOG(kit::LogLevel::Info,
          "UDPAudioNetSenderSession:  %llu more listeners of stream [%s] were not logged: too "
          "many joined at once\n",
          static_cast<unsigned long long>(untoldListeners_), GetStreamName().Cstr());
  untoldListeners_ = 0;
}

bool UDPAudioNetSenderSession::FindSubscriberNodes(kit::Queue<kit::DataNodeRef>& retNodes) {
  // The two wildcards stand for the host and session-ID clauses, so the nodes of every listener's
  // session match.
  return FindMatchingNodes(kit::String("/*/*/") + GetSubscriberPattern(),
                           kit::ConstQueryFilterRef(), retNodes)
      .IsOK();
}

void UDPAudioNetSenderSession::GetUDPUnicastDestinations(
    kit::Queue<kit::IPAddressAndPort>& retDestinations) {
  kit::Queue<UnicastListener> listeners;
  GetUnicastListeners(listeners);
  DestinationsOf(listeners, retDestinations);
}

void UDPAudioNetSenderSession::DestinationsOf(const kit::Queue<UnicastListener>& listeners,
                                              kit::Queue<kit::IPAddressAndPort>& retDestinations) {
  retDestinations.Clear();
  for (const UnicastListener& listener : listeners) {
    if (retDestinations.AddTail(listener.destination).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
  SortAndDeduplicateDestinations(retDestinations);
}

void UDPAudioNetSenderSession::GetUnicastListeners(kit::Queue<UnicastListener>& retListeners) {
  retListeners.Clear();
  kit::Queue<kit::DataNodeRef> nodes;
  // A failed search leaves the list empty rather than partly filled.
  if (!FindSubscriberNodes(nodes)) return;
  for (const kit::DataNodeRef& node : nodes) {
    // Clause 1 is the host and clause 2 the session ID, as in "/<host>/<session
    // id>/ansbase/subs/<stream>".
    const kit::String* host = node ? node->GetPathClause(1) : nullptr;
    const kit::String* sessionId = node ? node->GetPathClause(2) : nullptr;
    const kit::MessageRef& payload = node ? node->GetData() : kit::MessageRef();
    if (host == nullptr || sessionId == nullptr || !payload) continue;
    kit::IPAddressAndPort destination;
    const kit::Status status = GetSubscriberDestination(*host, *payload, destination);
    // Only BadArgument, an unparsable host, is logged; any other error means the payload gives no
    // usable port, and the node is skipped quietly.
    if (status == kit::BadArgument) {
      kit::String path;
      (void)node->GetNodePath(path);
      KIT_LOG(kit::LogLevel::Error,
              "GetUDPUnicastDestinations():  Couldn't parse IP address for node [%s]\n",
              path.Cstr());
      continue;
    }
    if (status.IsError()) continue;  // no usable port
    if (retListeners.AddTail(UnicastListener{*sessionId, destination}).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }
}

void UDPAudioNetSenderSession::TellNewListeners(const kit::Queue<UnicastListener>& listeners) {
  kit::Hashtable<kit::String, kit::IPAddressAndPort> present;
  const uint64_t now = kit::GetMonotonicMicros();
  for (const UnicastListener& listener : listeners) {
    if (present.Put(listener.sessionId, listener.destination).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      continue;
    }
    const kit::IPAddressAndPort* told = toldListeners_.Get(listener.sessionId);
    // A listener already told at the same destination is not logged again; a new port counts as
    // new.
    if (told != nullptr && *told == listener.destination) continue;
    // The first join after the window has ended opens a new one-second window and resets the line
    // count.
    if (now - listenerLineWindowStart_ >= kListenerLineWindowMicros) {
      listenerLineWindowStart_ = now;
      listenerLinesInWindow_ = 0;
    }
    if (listenerLinesInWindow_ >= kMaxListenerLinesPerSecond) {
      // The first untold listener asks for a pulse at the second's end, to tell the count.
      if (untoldListeners_++ == 0) InvalidatePulseTime();
      continue;
    }
    ++listenerLinesInWindow_;
    // The next logged join carries the untold count and clears it, leaving Pulse nothing to
    // report. For example, 3 skipped joins are appended to the first line of the following window.
    const kit::String untold =
        untoldListeners_ == 0
            ? kit::String()
            : kit::String(" (%1 more listeners were not logged: too many joined at once)")
                  .Arg(static_cast<unsigned long long>(untoldListeners_));
    untoldListeners_ = 0;
    KIT_LOG(kit::LogLevel::Info,
            "UDPAudioNetSenderSession:  Sending stream [%s] to listener [%s] at %s by UDP%s\n",
            GetStreamName().Cstr(), listener.sessionId.Cstr(),
            listener.destination.ToString().Cstr(), untold.Cstr());
  }
  // Replacing the table forgets listeners that are no longer served, so one that returns is logged
  // again.
  toldListeners_ = std::move(present);
}

void UDPAudioNetSenderSession::GetSubscriberAddresses(kit::Queue<kit::IPAddress>& retAddresses) {
  retAddresses.Clear();
  kit::Queue<kit::DataNodeRef> nodes;
  if (!FindSubscriberNodes(nodes)) return;
  for (const kit::DataNodeRef& node : nodes) {
    const kit::String* host = node ? node->GetPathClause(1) : nullptr;
    kit::IPAddress address;
    // Hosts that do not parse are skipped. For a multicast stream, these addresses are the only
    // ones whose resend requests are answered.
    if (host == nullptr || GetSubscriberAddress(*host, address).IsError()) continue;
    if (retAddresses.AddTail(address).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
}

void UDPAudioNetSenderSession::GetUDPMulticastDestinations(
    uint32_t packedListenerCount, kit::Queue<kit::IPAddressAndPort>& retDestinations) {
  retDestinations.Clear();
  kit::GNIIFlags flags = GetStartFlags();
  // For example, packed 0x00020000 means two IPv4 listeners and none on IPv6, so the IPv6
  // interfaces are left out of the group lookup.
  if ((packedListenerCount >> kIPv4CountShift) == 0)
    flags = flags.WithoutBit(kit::GNII_INCLUDE_IPV4_INTERFACES);
  if ((packedListenerCount & kIPv6CountMask) == 0)
    flags = flags.WithoutBit(kit::GNII_INCLUDE_IPV6_INTERFACES);

  MulticastAddressTable groups;
  if (GetMulticastAddressesForKey(groups, flags, GetStreamName()).IsError()) return;

  // The interfaces the stream's listeners connected on.
  kit::Hashtable<kit::String, kit::AbstractReflectSessionRef> listeners;
  // These are the sessions that own a subscriber node for this stream; the interfaces they were
  // accepted on choose which groups are sent to.
  if (FindMatchingSessions(GetSubscriberPattern(), kit::ConstQueryFilterRef(), listeners, false)
          .IsError()) {
    return;
  }
  kit::Hashtable<uint32_t, bool> interfaces;
  for (auto it = listeners.GetIterator(); it.HasData(); ++it) {
    const auto* tcpSession = dynamic_cast<const AudioNetTCPSession*>(it.GetValue().get());
    if (tcpSession == nullptr) continue;
    if (interfaces.Put(tcpSession->GetAcceptingInterfaceIndex(), true).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
  }

  for (auto it = groups.GetIterator(); it.HasData(); ++it) {
    const kit::IPAddress& group = it.GetKey().GetIPAddress();
    // A group with no interface index is matched against index 0, so it is used only if some
    // listener's session reports accepting on index 0.
    const uint32_t index = group.HasInterfaceIndex() ? group.GetInterfaceIndex() : 0;
    if (!interfaces.ContainsKey(index)) continue;
    if (retDestinations.AddTail(it.GetKey()).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
}

}  // namespace audionet
