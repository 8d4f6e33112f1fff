#ifndef AUDIONET_DISCOVERY_AUDIONETDISCOVERYSERVERSESSION_H
#define AUDIONET_DISCOVERY_AUDIONETDISCOVERYSERVERSESSION_H

#include <cstdint>

#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/discovery/IAudioNetDiscoveryServerSessionController.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/reflector/AbstractReflectSession.h"  // brings PulseArgs too
#include "kit/support/ByteBuffer.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/system/INetworkConfigChangesTarget.h"

namespace audionet {

class AudioNetDiscoveryDetectNetworkConfigChangesSession;

// Answers discovery pings on one address family: a UDP socket of that family alone (an IPv6
// socket is IPv6-only, so that another program's IPv4 socket on the port does not stop it) bound
// (shared with other programs) to the discovery port and joined to the discovery groups of the
// interfaces that its flags select. Each datagram that parses as a Message goes to the controller; the controller's
// reply goes back by unicast to the ping's source address and port, at once or after the delay
// the controller asks for. At most one reply per destination waits and one is ready: a newer
// ping from the same source replaces the waiting reply and keeps its earlier time.
//
// A companion network-change session rebuilds the socket (and the group memberships) whenever
// the interfaces change; a failed read or write does the same. The session may run without a
// socket (no usable interface, no socket bound) and then answers nothing until the next rebuild.
// A socket that joined no group (no multicast route) is kept: listeners cannot find the sender
// by multicast then, but a ping sent straight to this machine's discovery port is answered.
//
// The log tells whether listeners can discover the sender over this session's family, each time
// that changes: one info line when a socket first joins a group in this process ("ready", also
// after a start that failed), one when one joins again after discovery had worked and then
// failed ("again"), so that the log's last word on discovery is the true one; a failure is told
// by its own line (no interface, socket, bind or join), with what the user loses and can still
// do: a missing interface once per outage, a failed bind or join once per rebuild.
//
// Threads: everything runs on the server's thread. Ownership: the controller is not owned and
// must outlive the session's attachment; the companion is a session of the same server, ended
// when this session detaches.
//
// Peer input: a datagram is used only when it arrived whole and parsed completely; one longer
// than the receive buffer is dropped with a log line (it never costs the socket), one that does
// not parse is dropped silently.
class AudioNetDiscoveryServerSession : public kit::AbstractReflectSession {
 public:
  // A ping is a small Message; anything longer is not one of ours.
  static constexpr uint32_t kReceiveBufferSize = 2048;

  AudioNetDiscoveryServerSession(IAudioNetDiscoveryServerSessionController* controller,
                                 kit::GNIIFlags interfaceFlags, uint16_t port);
  ~AudioNetDiscoveryServerSession() override;

  // Adds the companion session (going on without it when it cannot be added) and takes the
  // receive buffer; "Out of Memory" when either cannot be allocated.
  kit::Status AttachedToServer() override;
  // Ends the companion.
  void AboutToDetachFromServer() override;
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override;
  // Rebuilds the socket and keeps the session (false).
  bool ClientConnectionClosed() override;
  // True while replies are ready to go.
  bool HasBytesToOutput() const override;
  // Reads every waiting datagram (up to maxBytes) and hands each ping to the controller. "Bad
  // Object" without a socket or a controller; a read error other than an oversized datagram
  // when nothing was read before it.
  kit::IoResult DoInput(kit::AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override;
  // Sends the ready replies (up to maxBytes), each once; a reply that cannot be sent is dropped.
  kit::IoResult DoOutput(uint32_t maxBytes) override;
  // A non-blocking UDP socket bound to the port and joined to the discovery groups it can join
  // (each failed join is logged with what it means); null when there is no group or when it
  // cannot be made or bound. Logs the change when discovery starts or stops working.
  kit::ConstSocketRef CreateDefaultSocket() override;
  // Makes a new socket and, when that works, replaces the old one with it; the names are not
  // looked at. Called by the companion and on a failed read or write.
  virtual void NetworkInterfacesChanged(const kit::InterfaceNameSet& interfaceNames);

  // The base's time or the due time of the first waiting reply, whichever is earlier.
  uint64_t GetPulseTime(const kit::PulseArgs& args) override;
  // Moves the waiting replies whose time has come, in their order, to the ready ones.
  void Pulse(const kit::PulseArgs& args) override;
  // The session reads its socket itself; nothing comes through the gateway.
  void MessageReceivedFromGateway(const kit::MessageRef& msg, void* userData) override;

  // One received datagram: parsed, handed to the controller and, when it answers, its reply
  // scheduled for source (now: the monotonic time of the read). What DoInput does with each
  // datagram; usable without a server.
  void HandleDatagram(const uint8_t* bytes, uint32_t numBytes, const kit::IPAddressAndPort& source,
                      uint64_t now);

  kit::GNIIFlags GetInterfaceFlags() const { return interfaceFlags_; }
  uint16_t GetDiscoveryPort() const { return discoveryPort_; }
  uint32_t GetNumPendingReplies() const { return pendingReplies_.GetNumItems(); }
  uint32_t GetNumReadyReplies() const { return readyReplies_.GetNumItems(); }
  // True while the latest socket made joined at least one discovery group.
  bool IsDiscoverable() const { return discoverability_ == Discoverability::Discoverable; }
  // Null when the companion could not be added, and while detached.
  AudioNetDiscoveryDetectNetworkConfigChangesSession* GetChangeNotifier() const;

 private:
  struct Reply {
    uint64_t dueTime = 0;
    kit::MessageRef reply;
  };
  using ReplyTable = kit::Hashtable<kit::IPAddressAndPort, Reply>;
  // What the log last said about discovery on this family.
  enum class Discoverability { NotToldYet, Discoverable, NotDiscoverable };

  // "IPv4" or "IPv6" (the family the flags select), for the log.
  const char* FamilyName() const;
  // The socket for `groups` (not empty): bound and joined to what it can join; null when it
  // cannot be made or bound. *numJoined: the groups joined.
  kit::ConstSocketRef MakeJoinedSocket(const MulticastAddressTable& groups, uint32_t* numJoined);
  // Logs a change of discoverability; failures are told by the lines of their own causes.
  void NoteDiscoverable(bool discoverable);

  void ScheduleReply(const kit::IPAddressAndPort& destination, uint64_t dueTime,
                     const kit::MessageRef& reply);
  void SendReply(const kit::ConstSocketRef& socket, const kit::IPAddressAndPort& destination,
                 const kit::MessageRef& reply, uint32_t& numBytesSent);

  IAudioNetDiscoveryServerSessionController* controller_;
  const kit::GNIIFlags interfaceFlags_;
  const uint16_t discoveryPort_;
  ReplyTable readyReplies_;
  ReplyTable pendingReplies_;
  kit::ByteBufferRef receiveBuffer_;
  kit::Ref<AudioNetDiscoveryDetectNetworkConfigChangesSession> changeNotifier_;
  Discoverability discoverability_ = Discoverability::NotToldYet;
  // Whether a socket of this session ever joined a group: "ready" until then, "again" after.
  bool everDiscoverable_ = false;
};

using AudioNetDiscoveryServerSessionRef = kit::Ref<AudioNetDiscoveryServerSession>;

}  // namespace audionet

#endif
