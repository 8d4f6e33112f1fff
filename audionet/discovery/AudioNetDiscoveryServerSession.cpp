#include "audionet/discovery/AudioNetDiscoveryServerSession.h"

#include <algorithm>
#include <cstdint>

#include "audionet/discovery/AudioNetDiscoveryDetectNetworkConfigChangesSession.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "kit/dataio/DataIO.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/Queue.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace audionet {

namespace {

constexpr uint32_t kMaxBytesReadPerCall =
    static_cast<uint32_t>(INT32_MAX) - AudioNetDiscoveryServerSession::kReceiveBufferSize;

// now + delay, held below TIME_NEVER so that a huge delay still means "some time", not "never".
uint64_t DueTimeAfter(uint64_t now, int64_t delay) {
  if (delay <= 0) return 0;
  const uint64_t micros = static_cast<uint64_t>(delay);
  return (micros >= kit::TIME_NEVER - 1 - now) ? kit::TIME_NEVER - 1 : now + micros;
}

// Joining an IPv4 group needs a route for it: the default route, or one for multicast.
constexpr const char* kIPv4MulticastRouteRemedy =
    " A default route, or a route for multicast on the listeners' network interface (on Linux "
    "`ip route add 224.0.0.0/4 dev IFACE`), lets them find it.";

}  // namespace

AudioNetDiscoveryServerSession::AudioNetDiscoveryServerSession(
    IAudioNetDiscoveryServerSessionController* controller, kit::GNIIFlags interfaceFlags,
    uint16_t port)
    : controller_(controller), interfaceFlags_(interfaceFlags), discoveryPort_(port) {}

AudioNetDiscoveryServerSession::~AudioNetDiscoveryServerSession() = default;

kit::Status AudioNetDiscoveryServerSession::AttachedToServer() {
  changeNotifier_ = KIT_NEW_REF(AudioNetDiscoveryDetectNetworkConfigChangesSession)(this);
  if (!changeNotifier_) return changeNotifier_.GetStatus();
  const kit::Status added = AddNewSession(changeNotifier_);
  if (added.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            "AudioNetDiscoveryServerSession:  Error adding interfaces-change-notifier session! "
            "[%s]\n",
            added.GetText());
    changeNotifier_.Reset();
  }

  receiveBuffer_ = kit::GetPooledByteBuffer(kReceiveBufferSize);
  if (!receiveBuffer_) {
    // The server does not detach a session whose attachment failed, so the companion, which
    // points back at this session, must go now.
    if (changeNotifier_) changeNotifier_->EndSession();
    changeNotifier_.Reset();
    return kit::OutOfMemory;
  }
  return kit::AbstractReflectSession::AttachedToServer();
}

void AudioNetDiscoveryServerSession::AboutToDetachFromServer() {
  if (changeNotifier_) changeNotifier_->EndSession();
  changeNotifier_.Reset();
  kit::AbstractReflectSession::AboutToDetachFromServer();
}

void AudioNetDiscoveryServerSession::MessageReceivedFromSession(
    kit::AbstractReflectSession& /*from*/, const kit::MessageRef& /*msg*/, void* /*userData*/) {}

void AudioNetDiscoveryServerSession::MessageReceivedFromGateway(const kit::MessageRef& /*msg*/,
                                                                void* /*userData*/) {}

bool AudioNetDiscoveryServerSession::ClientConnectionClosed() {
  KIT_LOG(kit::LogLevel::Warning,
          "AudioNetDiscoveryServerSession::ClientConnectionClosed() was called, forcing creation "
          "of a new UDP socket\n");
  NetworkInterfacesChanged(kit::InterfaceNameSet());
  return false;
}

bool AudioNetDiscoveryServerSession::HasBytesToOutput() const { return readyReplies_.HasItems(); }

AudioNetDiscoveryDetectNetworkConfigChangesSession*
AudioNetDiscoveryServerSession::GetChangeNotifier() const {
  return changeNotifier_.get();
}

const char* AudioNetDiscoveryServerSession::FamilyName() const {
  const bool ipv4 = interfaceFlags_.IsBitSet(kit::GNII_INCLUDE_IPV4_INTERFACES);
  const bool ipv6 = interfaceFlags_.IsBitSet(kit::GNII_INCLUDE_IPV6_INTERFACES);
  if (ipv4 == ipv6) return "IP";
  return ipv4 ? "IPv4" : "IPv6";
}

kit::ConstSocketRef AudioNetDiscoveryServerSession::CreateDefaultSocket() {
  // No interface at all is told below in the user's words, once per outage; the groups are
  // derived only from a list that has interfaces, since the derivation would tell the same in
  // its own words on every retry.
  kit::Queue<kit::NetworkInterfaceInfo> interfaces;
  kit::Status listed = kit::GetNetworkInterfaces(interfaces, interfaceFlags_);
  MulticastAddressTable groups;
  if (listed.IsOK() && interfaces.HasItems()) {
    listed = GetMulticastAddressesForInterfaceList(groups, interfaceFlags_, discoveryPort_,
                                                   GetDefaultDiscoveryBaseAddress(), interfaces,
                                                   nullptr);
  }
  if (listed.IsError() || groups.IsEmpty()) {
    // Told once per outage: every network change asks again while there is none.
    if (discoverability_ != Discoverability::NotDiscoverable) {
      if (listed.IsError()) {
        KIT_LOG(kit::LogLevel::Warning,
                "AudioNetDiscoveryServerSession:  Couldn't list the network interfaces for %s "
                "discovery [%s]: listeners cannot discover this sender over %s until they can "
                "be listed; connecting by address and TCP port still works.\n",
                FamilyName(), listed.GetText(), FamilyName());
      } else {
        KIT_LOG(kit::LogLevel::Warning,
                "AudioNetDiscoveryServerSession:  No network interface for %s discovery: "
                "listeners cannot discover this sender over %s until one comes up; connecting "
                "by address and TCP port still works.\n",
                FamilyName(), FamilyName());
      }
    }
    discoverability_ = Discoverability::NotDiscoverable;
    return kit::ConstSocketRef();
  }
  uint32_t numJoined = 0;
  kit::ConstSocketRef socket = MakeJoinedSocket(groups, &numJoined);
  NoteDiscoverable(numJoined > 0);
  // Kept also when no group could be joined: pings sent straight to this port still come in.
  return socket;
}

kit::ConstSocketRef AudioNetDiscoveryServerSession::MakeJoinedSocket(
    const MulticastAddressTable& groups, uint32_t* numJoined) {
  *numJoined = 0;
  const kit::IPAddressAndPort& first = *groups.GetFirstKey();
  const bool ipv4 = first.GetIPAddress().IsIPv4();
  kit::ConstSocketRef socket =
      kit::CreateDatagramSocket(ipv4 ? kit::SocketFamily::IPv4 : kit::SocketFamily::IPv6);
  if (!socket) {
    KIT_LOG(kit::LogLevel::Error,
            "AudioNetDiscoveryServerSession::CreateDefaultSocket():  Couldn't create UDP socket "
            "for family %i\n",
            ipv4 ? 0 : 1);
    return kit::ConstSocketRef();
  }
  // IPv4 discovery has a socket of its own: an IPv6 socket that also held the IPv4 side of the
  // port would fail whenever another program holds only IPv4 UDP on it, and blame IPv6.
  if (!ipv4) {
    const kit::Status ipv6Only = kit::SetSocketIPv6Only(socket, true);
    if (ipv6Only.IsError()) {
      KIT_LOG(kit::LogLevel::Warning,
              "AudioNetDiscoveryServerSession::CreateDefaultSocket:  Couldn't make the IPv6 "
              "discovery socket IPv6-only [%s]; it binds the IPv4 side of UDP port %u too.\n",
              ipv6Only.GetText(), static_cast<unsigned int>(first.GetPort()));
    }
  }

  // Shared, so that other programs on this machine can listen for pings as well.
  const kit::Status bound =
      kit::BindUDPSocket(socket, first.GetPort(), nullptr, kit::INVALID_IP_ADDRESS, true);
  if (bound.IsError()) {
    // Commonly another program holding the port without sharing it ("Address already in use").
    KIT_LOG(kit::LogLevel::Error,
            "AudioNetDiscoveryServerSession::CreateDefaultSocket:  Unable to bind the %s "
            "discovery socket to UDP port %u!  [%s] Listeners cannot discover this sender over "
            "%s; connecting by address and TCP port still works.\n",
            FamilyName(), static_cast<unsigned int>(first.GetPort()), bound.GetText(),
            FamilyName());
    return kit::ConstSocketRef();
  }
  // A failure here shows up as a blocked read later; the joins below matter more.
  (void)kit::SetSocketBlocking(socket, false);

  for (auto it = groups.GetIterator(); it.HasData(); ++it) {
    const kit::IPAddress& group = it.GetKey().GetIPAddress();
    const kit::Status joined = kit::JoinMulticastGroup(socket, group);
    if (joined.IsError()) {
      // Commonly no route for IPv4 multicast ("No such device"). The user reads what it costs
      // (the socket stays bound, so a listener that pings this machine's address still finds
      // it) and, for IPv4, what helps.
      KIT_LOG(kit::LogLevel::Error,
              "AudioNetDiscoveryServerSession::CreateDefaultSocket:  Unable to add socket to "
              "multicast group [%s]! [%s] Listeners cannot find this sender by multicast "
              "discovery there; a ping sent straight to this machine's UDP port %u is still "
              "answered.%s\n",
              group.ToString().Cstr(), joined.GetText(),
              static_cast<unsigned int>(first.GetPort()),
              group.IsIPv4() ? kIPv4MulticastRouteRemedy : "");
    } else {
      ++*numJoined;
      KIT_LOG(kit::LogLevel::Debug,
              "AudioNetDiscoveryServerSession::CreateDefaultSocket:  Add socket to multicast "
              "group [%s]!\n",
              group.ToString().Cstr());
    }
  }
  return socket;
}

void AudioNetDiscoveryServerSession::NoteDiscoverable(bool discoverable) {
  if (!discoverable) {
    discoverability_ = Discoverability::NotDiscoverable;
    return;
  }
  if (discoverability_ == Discoverability::Discoverable) return;
  if (!everDiscoverable_) {
    KIT_LOG(kit::LogLevel::Info,
            "AudioNetDiscoveryServerSession:  %s discovery is ready on UDP port %u: listeners on "
            "this network can find this sender.\n",
            FamilyName(), static_cast<unsigned int>(discoveryPort_));
  } else {
    KIT_LOG(kit::LogLevel::Info,
            "AudioNetDiscoveryServerSession:  %s discovery works again on UDP port %u: listeners "
            "on this network can find this sender again.\n",
            FamilyName(), static_cast<unsigned int>(discoveryPort_));
  }
  discoverability_ = Discoverability::Discoverable;
  everDiscoverable_ = true;
}

void AudioNetDiscoveryServerSession::NetworkInterfacesChanged(
    const kit::InterfaceNameSet& /*interfaceNames*/) {
  if (!IsAttachedToServer()) return;
  if (!GetGateway()) {
    // A session that started without a socket got no gateway from the server; without one it
    // could never take the socket that a later change makes possible.
    const kit::AbstractMessageIOGatewayRef gateway = CreateGateway();
    if (!gateway) return;
    SetGateway(gateway);
  }
  const kit::ConstSocketRef socket = CreateDefaultSocket();
  if (!socket) return;  // the old socket, if any, stays in use
  const kit::DataIORef dataIO = CreateDataIO(socket);
  if (!dataIO) return;
  GetGateway()->SetDataIO(dataIO);
}

kit::IoResult AudioNetDiscoveryServerSession::DoInput(
    kit::AbstractGatewayMessageReceiver& /*receiver*/, uint32_t maxBytes) {
  const kit::ConstSocketRef socket = GetSessionReadSelectSocket();
  if (!socket || controller_ == nullptr || !receiveBuffer_) return kit::BadObject;

  const uint64_t now = kit::GetMonotonicMicros();
  uint32_t numBytesRead = 0;
  // Dropped datagrams count against the budget too, so a flood of them cannot hold the loop; the
  // count read stays within what the result can carry.
  uint32_t budgetUsed = 0;
  while (budgetUsed < maxBytes && numBytesRead <= kMaxBytesReadPerCall) {
    kit::IPAddressAndPort source;
    const kit::IoResult received =
        kit::ReceiveDatagram(socket, receiveBuffer_->GetBuffer(), kReceiveBufferSize, &source);
    if (received.GetStatus() == kit::DatagramTooLong) {
      // Only part of it could be had: no parse of partial bytes, and no reason to give up a
      // socket that works.
      KIT_LOG(kit::LogLevel::Debug,
              "AudioNetDiscoveryServerSession:  Dropped a datagram from %s longer than %u bytes\n",
              source.ToString().Cstr(), kReceiveBufferSize);
      budgetUsed += std::min(maxBytes - budgetUsed, kReceiveBufferSize);
      continue;
    }
    if (received.IsError()) {
      if (numBytesRead == 0) return received;
      break;
    }
    if (received.GetByteCount() == 0) break;  // nothing more waiting

    const uint32_t count = static_cast<uint32_t>(received.GetByteCount());
    numBytesRead += count;
    budgetUsed += std::min(maxBytes - budgetUsed, count);
    if (kit::IsLogLevelEnabled(kit::LogLevel::Trace)) {
      KIT_LOG(kit::LogLevel::Trace, "Received %i bytes of discovery query data from %s\n",
              received.GetByteCount(), source.ToString().Cstr());
    }
    HandleDatagram(receiveBuffer_->GetBuffer(), count, source, now);
  }
  return static_cast<int32_t>(numBytesRead);
}

void AudioNetDiscoveryServerSession::HandleDatagram(const uint8_t* bytes, uint32_t numBytes,
                                                    const kit::IPAddressAndPort& source,
                                                    uint64_t now) {
  if (controller_ == nullptr) return;
  kit::MessageRef msg = kit::GetMessageFromPool(bytes, numBytes);
  if (!msg) return;  // not a Message: dropped
  const int64_t delay = controller_->HandleDiscoveryPing(msg, source);
  if (delay < 0 || !msg) return;
  ScheduleReply(source, DueTimeAfter(now, delay), msg);
}

void AudioNetDiscoveryServerSession::ScheduleReply(const kit::IPAddressAndPort& destination,
                                                   uint64_t dueTime, const kit::MessageRef& reply) {
  Reply entry{dueTime, reply};
  if (const Reply* waiting = pendingReplies_.Get(destination)) {
    entry.dueTime = std::min(waiting->dueTime, dueTime);
  }
  // An existing entry keeps its place and takes the newer reply.
  if (pendingReplies_.Put(destination, entry).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  InvalidatePulseTime();
}

uint64_t AudioNetDiscoveryServerSession::GetPulseTime(const kit::PulseArgs& args) {
  const uint64_t baseTime = kit::AbstractReflectSession::GetPulseTime(args);
  const Reply* first = pendingReplies_.GetFirstValue();
  return first != nullptr ? std::min(baseTime, first->dueTime) : baseTime;
}

void AudioNetDiscoveryServerSession::Pulse(const kit::PulseArgs& args) {
  kit::AbstractReflectSession::Pulse(args);
  const uint64_t now = args.GetCallbackTime();
  // In insertion order: a later reply that is due earlier waits for the first one.
  while (const Reply* first = pendingReplies_.GetFirstValue()) {
    if (now < first->dueTime) break;
    kit::IPAddressAndPort destination;
    Reply due;
    (void)pendingReplies_.RemoveFirst(&destination, &due);
    if (readyReplies_.Put(destination, due).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
}

kit::IoResult AudioNetDiscoveryServerSession::DoOutput(uint32_t maxBytes) {
  const kit::ConstSocketRef socket = GetSessionWriteSelectSocket();
  if (!socket) return kit::BadObject;
  uint32_t numBytesSent = 0;
  while (readyReplies_.HasItems() && numBytesSent < maxBytes) {
    kit::IPAddressAndPort destination;
    Reply ready;
    (void)readyReplies_.RemoveFirst(&destination, &ready);
    SendReply(socket, destination, ready.reply, numBytesSent);
  }
  return static_cast<int32_t>(numBytesSent);
}

void AudioNetDiscoveryServerSession::SendReply(const kit::ConstSocketRef& socket,
                                               const kit::IPAddressAndPort& destination,
                                               const kit::MessageRef& reply,
                                               uint32_t& numBytesSent) {
  if (!reply) return;
  const kit::ByteBufferRef datagram = reply->FlattenToByteBuffer();
  if (!datagram) return;
  const kit::IoResult sent =
      kit::SendDatagram(socket, datagram->GetBuffer(), datagram->GetNumBytes(), destination);
  if (sent.IsError() || sent.GetByteCount() <= 0) return;  // dropped, never retried
  numBytesSent += static_cast<uint32_t>(sent.GetByteCount());
  if (kit::IsLogLevelEnabled(kit::LogLevel::Trace)) {
    KIT_LOG(kit::LogLevel::Trace, "Sent %i/%i bytes of AudioNetDiscovery pong to %s\n",
            sent.GetByteCount(), static_cast<int>(datagram->GetNumBytes()),
            destination.ToString().Cstr());
  }
}

}  // namespace audionet
