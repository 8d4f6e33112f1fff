#ifndef ORVANE_TESTING_LISTENER_WIRELISTENER_H
#define ORVANE_TESTING_LISTENER_WIRELISTENER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/listener/DiscoveryMessages.h"
#include "testing/listener/FrameDecoder.h"
#include "testing/listener/StreamNodes.h"
#include "testing/listener/WireAddress.h"
#include "testing/listener/WireTcpConnection.h"
#include "testing/listener/WireUdpSocket.h"

namespace orvane::wire {

// How to find a server by multicast.
struct DiscoveryOptions {
  bool ipv6 = false;
  // The interface (name or index) on which the IPv6 group is reached; IPv6 groups are scoped.
  std::string ipv6Interface;
  // Only the pong of this server counts; empty: the first pong.
  std::string serverName;
  int timeoutMs = 5000;
  // Pings are sent again this often until a pong comes, as a ping may be lost.
  int repeatMs = 200;
};

struct DiscoveredServer {
  DiscoveryPong pong;
  // Where the pong came from; the server's TCP port is pong.tcpPort on that host.
  WireAddress source;
  uint32_t pongsSeen = 0;
};

struct ReceiveOptions {
  uint64_t frameCount = 0;
  // The stream index of the first frame wanted; without it, the first datagram's. It must be
  // where a datagram begins (for a stream published afresh, 0).
  std::optional<uint64_t> firstFrame;
  int timeoutMs = 10000;
  // A resend request not answered within this long counts as lost (the request or its answer):
  // the next request goes out, for the gap asked for least recently.
  int resendAfterMs = 30;
  // After this long without a datagram, frames still missing at the end are asked for.
  int quietMs = 100;
  uint32_t maxResendRequests = 100000;
  // Called on the receiving thread whenever more of the range is settled (every frame before
  // the value received or given up), with the stream index of the first frame not settled.
  std::function<void(uint64_t)> progress;
};

struct ReceiveReport {
  uint64_t framesReceived = 0;
  uint64_t datagrams = 0;
  uint64_t duplicateDatagrams = 0;
  uint64_t outOfRangeDatagrams = 0;
  // Datagrams that did not start where the previously arrived one ended.
  uint64_t outOfOrderArrivals = 0;
  uint64_t resendRequests = 0;
  // Gaps given up because the sender no longer held them (more datagrams followed than its
  // cache keeps), and their frames: what could not be repaired.
  uint64_t gapsGivenUp = 0;
  uint64_t framesGivenUp = 0;
  // Times the datagrams began to come from another port of the same host: a sender whose
  // socket failed carries on from a new one.
  uint64_t senderPortChanges = 0;
  bool complete = false;
  uint64_t firstFrame = 0;
  WireAddress sender;
  // The frames in stream order, frames × bytes per frame.
  std::vector<uint8_t> bytes;
};

// A listener written from the wire formats alone, as a program on another machine would be:
// it finds a server by multicast ping, connects over TCP (framed flattened Messages), learns
// the published streams by subscribing to their nodes, creates its subscriber node with its UDP
// port, receives the stream's audio datagrams, puts them in frame order, asks for the missing
// ones by resend request, counts keep-alives, and leaves by removing its node and closing.
//
// Resends: every gap is asked for, one request at a time (a sender serves only a listener's
// newest request): the next goes out when the last one was answered or after resendAfterMs,
// for a gap never asked for yet, else for the one asked for least recently. A gap is given up
// once more datagrams followed it than the sender's cache holds (counted from those received
// and the gaps between them, so never too early), and counted.
//
// Everything the server sends is checked strictly (see WireMessage, FrameDecoder,
// AudioDatagram, DiscoveryMessages, StreamNodes); each departure from the formats is kept in
// Problems() and makes the operation that met it fail with the reason. A stream node without
// its format is the exception while it is not the node of the stream this listener receives:
// any peer of the server may write one, so it is no stream to find, and a warning, once per
// node path, in Warnings(). Blocking calls, each bounded by its time-out; one thread. Owns its
// sockets.
class WireListener {
 public:
  WireListener() = default;

  static bool Discover(const DiscoveryOptions& options, DiscoveredServer* server,
                       std::string* error);

  // From localHost when one is given (as a listener on a host of its own on a LAN would), else
  // from the address the system picks.
  bool Connect(const WireAddress& server, int timeoutMs, std::string* error,
               const std::string& localHost = "");
  // Subscribes to the published stream nodes and waits for the named one.
  bool FindStream(const std::string& name, int timeoutMs, StreamInfo* stream, std::string* error);
  // Opens the UDP socket (see SetUdpBindHost) and creates the subscriber node for the stream,
  // holding that socket's port. False when the server refuses the node (its '!Pr6'): the
  // listener was not let in.
  bool Subscribe(const StreamInfo& stream, int timeoutMs, std::string* error);
  // The local address Subscribe binds the UDP socket to. Empty (the default): every local
  // address of the connection's family, IPv4 as well for an IPv6 connection. The server sends to
  // the address it knows this listener by, which need not be the connection's local address: a
  // sender on this machine reached over loopback sends to this machine's network address.
  // Tests outside a private network namespace bind loopback only.
  void SetUdpBindHost(const std::string& host) { udpBindHost_ = host; }
  bool Receive(const ReceiveOptions& options, ReceiveReport* report, std::string* error);
  // The next datagram that reaches the UDP socket, as it came (for measurements; Receive is the
  // checked way), handling TCP input meanwhile. False when none comes in time.
  bool NextDatagram(int timeoutMs, std::vector<uint8_t>* datagram, WireAddress* from,
                    std::string* error);
  // A node-database ping over the TCP connection, answered once everything sent before it
  // has been handled.
  bool Ping(int timeoutMs, std::string* error);
  // Waits until KeepAlivesSeen() exceeds its value at the call.
  bool WaitForKeepAlive(int timeoutMs, std::string* error);
  // Removes the subscriber node, waits until the server has handled that, and closes.
  bool Leave(int timeoutMs, std::string* error);
  void Close();

  uint64_t KeepAlivesSeen() const { return keepAlives_; }
  uint16_t UdpPort() const { return udp_.LocalPort(); }
  WireAddress LocalTcpAddress() const { return tcp_.LocalAddress(); }
  const std::vector<std::string>& Problems() const { return problems_; }
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Also called with each warning as it is given, on the listener's thread.
  void SetWarningHandler(std::function<void(const std::string&)> handler) {
    warningHandler_ = std::move(handler);
  }
  const std::map<std::string, StreamInfo>& Streams() const { return streams_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool Send(const WireMessage& message, std::string* error);
  // Reads and handles what the TCP connection brought; false when it failed or closed.
  bool ReadTcp(std::string* error);
  void Handle(const WireMessage& message);
  void Problem(const std::string& text);
  void SetAside(const StreamNodes::UnreadableStream& unreadable);
  // Waits up to timeoutMs for the TCP connection (and the UDP socket when open); handles TCP
  // input; *udpReadable tells whether a datagram waits.
  bool Pump(int timeoutMs, bool* udpReadable, std::string* error);
  // The steps of Receive; each false with *why when the stream broke its format.
  struct ReceiveProgress;
  bool AskForGaps(ReceiveProgress& progress, std::string* why);
  bool TakeDatagram(const std::vector<uint8_t>& bytes, const WireAddress& from,
                    ReceiveProgress& progress, std::string* why);

  WireTcpConnection tcp_;
  FrameDecoder decoder_;
  WireUdpSocket udp_;
  std::string udpBindHost_;
  std::string subscribedStream_;
  bool subscriberNodeRefused_ = false;
  StreamInfo stream_;
  std::map<std::string, StreamInfo> streams_;
  std::vector<std::string> problems_;
  std::vector<std::string> warnings_;
  std::function<void(const std::string&)> warningHandler_;
  std::set<std::string> warnedNodePaths_;
  // Why the newest node of each stream name that could not be read was set aside.
  std::map<std::string, std::string> unreadableStreams_;
  uint64_t keepAlives_ = 0;
  int32_t lastPongId_ = 0;
  int32_t nextPingId_ = 1;
};

}  // namespace orvane::wire

#endif
