#ifndef KIT_NET_TCPSOCKETS_H
#define KIT_NET_TCPSOCKETS_H

#include <cstdint>

#include "kit/net/IoResult.h"
#include "kit/net/IoSlice.h"
#include "kit/net/Socket.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Status.h"

// TCP sockets: listening, accepting, connecting (blocking and asynchronous), byte-stream I/O,
// loopback socket pairs and peer addresses. Functions that create a socket return a
// ConstSocketRef that is empty on failure and then carries the error Status. Call them only while
// a CompleteSetupSystem exists (Windows needs its socket start-up).
namespace kit {

inline constexpr int DEFAULT_ACCEPT_BACKLOG = 20;

// A listening TCP socket (blocking; make it non-blocking with SetSocketBlocking). port 0 lets the
// system choose; the port in use is written to *optRetPort. On the invalid interface address the
// socket listens on every interface as a dual-stack IPv6 socket, so IPv4 clients are accepted too
// (IPv4 only where the machine has no IPv6). An IPv4 interface address gives an IPv4 socket, an
// IPv6 one an IPv6 socket bound to that address (with its interface index as scope).
ConstSocketRef CreateAcceptingSocket(uint16_t port, int maxBacklog = DEFAULT_ACCEPT_BACKLOG,
                                     uint16_t* optRetPort = nullptr,
                                     const IPAddress& interfaceAddress = INVALID_IP_ADDRESS);

// Accepts one pending connection. The new socket is non-blocking. *optRetInterfaceAddress gets
// the local address on which the connection arrived. An empty reference carrying the platform's
// error when no connection could be taken (also when none is waiting on a non-blocking listener).
ConstSocketRef AcceptConnection(const ConstSocketRef& listener,
                                IPAddress* optRetInterfaceAddress = nullptr);

// Starts a non-blocking connect. The returned socket is non-blocking; *retIsReady tells whether
// the connection completed at once. Otherwise wait for the socket to become writable (watching
// for exceptions too) and call FinalizeAsyncConnect. "Bad Argument" for an invalid destination
// or port 0; the platform's error when the connect fails at once.
ConstSocketRef StartAsyncConnect(const IPAddressAndPort& destination, bool& retIsReady);

// After a started connect's socket became writable (or showed an exception): StatusOK when the
// connection is established, else the platform's error text (connection refused, ...).
Status FinalizeAsyncConnect(const ConstSocketRef& socket);

// A blocking connect that gives up after timeoutMicros ("Timed Out"; TIME_NEVER waits for as
// long as the system does). The returned socket is blocking.
ConstSocketRef Connect(const IPAddressAndPort& destination, uint64_t timeoutMicros = TIME_NEVER);

// Two TCP sockets connected to each other over the loopback interface (a wake-up channel between
// threads), non-blocking unless `blocking`, with Nagle's delay off so that single bytes go at
// once. On failure both references are empty and the error is returned.
Status CreateSocketPair(ConstSocketRef& retSocket1, ConstSocketRef& retSocket2,
                        bool blocking = false);

// A wake-up channel like CreateSocketPair that depends on no network interface: a local
// (Unix-domain) stream pair where the platform has one, so that bytes written while the loopback
// interface is down still arrive at once; the loopback TCP pair elsewhere. Same modes and
// failure results as CreateSocketPair. The ends carry bytes only: they have no IP address.
Status CreateLocalSocketPair(ConstSocketRef& retSocket1, ConstSocketRef& retSocket2,
                             bool blocking = false);

// True when status is the platform's "address already in use". For a socket that asked for any
// port (port 0, as a socket pair's listener does), that means no free local port was left.
bool IsAddressInUse(const Status& status);

// Byte-stream I/O on a connected socket. Success with the bytes moved, 0 when a non-blocking
// socket would block; "I/O Error" at end of stream (the peer closed); the platform's error
// otherwise. Interrupted calls are repeated; sends never raise SIGPIPE.
IoResult SendStreamData(const ConstSocketRef& socket, const void* bytes, uint32_t numBytes);
// The slices in order, as one send: the count of bytes sent from the start of the first slice
// (up to kMaxStreamSendSlices slices go out per call; the rest wait for the next).
inline constexpr uint32_t kMaxStreamSendSlices = 64;
IoResult SendStreamDataGathered(const ConstSocketRef& socket, const IoSlice* slices, uint32_t numSlices);
IoResult ReceiveStreamData(const ConstSocketRef& socket, void* buffer, uint32_t bufferSize);

// Sends what Nagle's algorithm holds back at once (a flush for the end of a burst of writes).
Status FlushStreamOutput(const ConstSocketRef& socket);
// Turns Nagle's delay off for good: every later write goes out at once, and no flush is needed.
Status DisableStreamOutputDelay(const ConstSocketRef& socket);

// Keeps what the system holds of a connection's output, not sent yet, under about numBytes:
// output the system holds can no longer be replaced or dropped by the program, and a slow
// reader would meet seconds of stale output there. Data in flight is not counted, so a reader
// that keeps up is not slowed. Unimplemented where the platform has no such bound (Windows).
Status LimitUnsentStreamOutput(const ConstSocketRef& socket, uint32_t numBytes);

// Makes an idle connection whose peer vanished without a word (no FIN, no RST: a host that
// sleeps or leaves the network) fail within seconds instead of the system's hours: keep-alive
// probes after idleSeconds without traffic, one every intervalSeconds, failing after numProbes
// unanswered (Windows keeps its own count). A peer that answers them is never failed, however
// long its receive window stays closed. Where the platform's bound on unacknowledged data
// spares such a peer (Windows' TCP_MAXRT), a failure once sent data has gone unacknowledged for
// unacknowledgedSeconds; Linux's bound (TCP_USER_TIMEOUT) would reset a slow reader that is
// there, and is not set: GetStreamPeerState tells its owner instead.
Status SetDeadPeerDetection(const ConstSocketRef& socket, uint32_t idleSeconds,
                            uint32_t intervalSeconds, uint32_t numProbes,
                            uint32_t unacknowledgedSeconds);

// What a connection's acknowledgements say of its peer. A peer that acknowledges, even with a
// closed receive window (a slow reader), is there; one that has acknowledged nothing for long
// while data or probes were outstanding has gone.
struct StreamPeerState {
  // Since the peer last acknowledged anything (data, a keep-alive or a window probe).
  uint64_t microsSinceLastAck = 0;
  // Segments sent and not yet acknowledged.
  uint32_t numUnacknowledgedSegments = 0;
  // Keep-alive or window probes sent and not answered.
  uint32_t numUnansweredProbes = 0;
  // Doublings of the retransmission time-out since the last acknowledgement.
  uint32_t numBackoffs = 0;
};

// The system's view of the connection's peer (Linux's TCP_INFO). "Unimplemented" where the
// platform does not tell when the last acknowledgement came (Windows); "Bad Argument" without a
// socket; the platform's error otherwise.
Status GetStreamPeerState(const ConstSocketRef& socket, StreamPeerState& retState);

// The address of the socket's peer (IPv4 peers of dual-stack sockets as plain IPv4 addresses);
// the invalid address when there is none. With expandLocalhost a loopback peer is replaced by
// this machine's first non-loopback IPv4 address (see ExpandLocalhostAddress).
IPAddress GetPeerIPAddress(const ConstSocketRef& socket, bool expandLocalhost,
                           uint16_t* optRetPort = nullptr);

}  // namespace kit

#endif
