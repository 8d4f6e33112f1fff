#ifndef KIT_NET_DETAIL_SOCKETOPS_H
#define KIT_NET_DETAIL_SOCKETOPS_H

#include <cstdint>

#include "kit/net/IoResult.h"
#include "kit/net/IoSlice.h"
#include "kit/net/Socket.h"
#include "kit/net/TCPSockets.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

// The kit's internal view of the platform's sockets: every system call of the net layer goes
// through these functions, implemented once per platform (SocketOps_posix.cpp,
// SocketOps_windows.cpp), which share the calls that read alike on both through
// BerkeleySocketOps.inl; the platform-independent helpers at the end live in SocketOps.cpp.
// Not for use outside kit/net.
//
// Conventions: calls that can fail return a Status whose error text is the platform's text for
// the error (an interned copy, so it lives as long as the process). Calls that move bytes return
// a Transfer. Interrupted calls are repeated inside the platform layer.
namespace kit::kit_private::socket_ops {

enum class SocketType : uint8_t { Stream, Datagram };

// The outcome of one send or receive.
struct Transfer {
  int64_t numBytes = 0;     // bytes moved when status is OK and wouldBlock is false
  bool wouldBlock = false;  // a non-blocking socket had nothing to give or no room
  bool truncated = false;   // a datagram longer than the buffer was consumed (status is an error)
  Status status;            // the platform's error, if the call failed
};

// ---- platform part -------------------------------------------------------------------------

// A new socket, or INVALID_SOCKET_DESCRIPTOR with the error in *optRetError. IPv6 sockets are
// made dual-stack; on Windows datagram sockets do not report ICMP "port unreachable" as an error
// on the next receive. The socket is not inherited by child processes where the platform allows.
SocketDescriptor OpenSocket(SocketFamily family, SocketType type, Status* optRetError);
// Two connected, blocking stream sockets that reach each other without any network interface (a
// Unix-domain pair), not inherited by child processes. "Unimplemented" where the platform has
// no such pair; the platform's error when it cannot be made.
Status OpenLocalStreamPair(SocketDescriptor* retFirst, SocketDescriptor* retSecond);
void CloseSocket(SocketDescriptor descriptor);

Status SetBlocking(SocketDescriptor descriptor, bool blocking);
// Lets a listening socket take its port again at once after a restart (without letting another
// program take a port we listen on, where the platform distinguishes the two).
Status PrepareListeningSocket(SocketDescriptor descriptor);
// Lets several sockets bind the same datagram port (multicast listeners of several programs).
Status AllowSharedBind(SocketDescriptor descriptor);
Status SetNoDelay(SocketDescriptor descriptor, bool noDelay);
// An IPv6 socket's dual-stack mode: true for IPv6 only, false for IPv4-mapped traffic too.
Status SetIPv6Only(SocketDescriptor descriptor, bool ipv6Only);
// The room the system keeps for the socket's output (SO_SNDBUF). The system may grant more
// (Linux doubles what is asked, for its bookkeeping) or less (its ceiling); Get tells what it
// granted.
Status SetSendBufferSize(SocketDescriptor descriptor, uint32_t numBytes);
Status GetSendBufferSize(SocketDescriptor descriptor, uint32_t* retNumBytes);
// A stream socket takes output only while it holds less than numBytes not sent yet (data in
// flight, sent and not acknowledged, is not counted), where the platform has such a bound
// (Linux's TCP_NOTSENT_LOWAT); Unimplemented elsewhere.
Status SetUnsentOutputLowWater(SocketDescriptor descriptor, uint32_t numBytes);
// A stream socket's dead-peer detection: keep-alive probes after idleSeconds without traffic,
// one every intervalSeconds, the connection failing after numProbes unanswered (where the
// platform lets the count be set); and the connection fails once data it sent has gone
// unacknowledged for unacknowledgedSeconds where the platform's bound spares a peer that
// acknowledges with a closed window (Windows' TCP_MAXRT). Linux's TCP_USER_TIMEOUT also resets
// such a peer, a slow reader that is there: it is left unset.
Status SetDeadPeerDetection(SocketDescriptor descriptor, uint32_t idleSeconds,
                            uint32_t intervalSeconds, uint32_t numProbes,
                            uint32_t unacknowledgedSeconds);
// What a stream socket's acknowledgements say of its peer (Linux's TCP_INFO); Unimplemented
// where the platform does not tell when the last acknowledgement came.
Status GetStreamPeerState(SocketDescriptor descriptor, StreamPeerState* retState);

// A datagram socket reports what the system learns of its datagrams' fate: a datagram the
// host's own queue dropped fails its send with "no buffer space", and a destination that cannot
// be reached (its neighbour does not answer, its port is closed) comes back as a report on the
// socket's error queue (Linux's IP_RECVERR and IPV6_RECVERR). Unimplemented elsewhere.
Status EnableDatagramErrorReports(SocketDescriptor descriptor, SocketFamily family);
// Takes the oldest report off the socket's error queue without blocking: *retGotOne is false
// when none waits. Unimplemented where there is no such queue.
Status ReadDatagramErrorReport(SocketDescriptor descriptor, DatagramErrorReport* retReport,
                               bool* retGotOne);
// Whether a send's or receive's error is one the system reports for an earlier datagram's
// destination (unreachable, refused), rather than the socket's own failure.
bool IsDestinationErrorStatus(const Status& status);

// address: the invalid address (or 0.0.0.0) binds to every local address of the family.
Status Bind(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address);
Status Listen(SocketDescriptor descriptor, int backlog);
// Starts a connect; *retInProgress is set when a non-blocking connect has not completed yet.
Status Connect(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address,
               bool* retInProgress);
// An accepted socket, or INVALID_SOCKET_DESCRIPTOR with the error (would-block included).
SocketDescriptor Accept(SocketDescriptor listener, Status* optRetError);
// The error a socket has pending (the result of a non-blocking connect), cleared by reading it.
Status GetPendingError(SocketDescriptor descriptor);
Status GetLocalAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress);
Status GetPeerAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress);
Status ShutdownBothDirections(SocketDescriptor descriptor);

// Sends never raise SIGPIPE on any platform.
Transfer Send(SocketDescriptor descriptor, const void* bytes, uint32_t numBytes);
// The slices in order, in one call (as far as the socket takes them). The platform takes at
// most kMaxSendSlices at a time; the total must fit a uint32.
inline constexpr uint32_t kMaxSendSlices = 64;
Transfer SendGathered(SocketDescriptor descriptor, const IoSlice* slices, uint32_t numSlices);
// numBytes 0 at end of stream.
Transfer Receive(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize);
Transfer SendTo(SocketDescriptor descriptor, SocketFamily family, const void* bytes,
                uint32_t numBytes, const IPAddressAndPort& destination);
// A datagram longer than the buffer is consumed and reported as an error with `truncated` set,
// on every platform.
Transfer ReceiveFrom(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize,
                     IPAddressAndPort* optRetSource);

// group: an IPv4 group joins on the local IPv4 interface address given (the system's default
// interface when it is invalid); an IPv6 group joins on the group's interface index (the
// default interface when it has none).
Status ChangeMulticastMembership(SocketDescriptor descriptor, SocketFamily family,
                                 const IPAddress& group, const IPAddress& ipv4Interface, bool join);

// One socket of a wait: what to watch for, and afterwards what happened.
struct PollEntry {
  SocketDescriptor descriptor = INVALID_SOCKET_DESCRIPTOR;
  bool watchRead = false;
  bool watchWrite = false;
  bool watchException = false;
  bool watchHangUp = false;
  bool readable = false;
  bool writable = false;
  bool exception = false;
  bool hungUp = false;  // the peer closed its side (or the connection broke)
};

// Waits until an entry is ready or timeoutMillis has passed (negative: no time-out); with no
// entries it only sleeps. Sets the result flags of every entry. An interrupted wait reports
// no events. The error is the platform's.
Status Poll(PollEntry* entries, uint32_t numEntries, int64_t timeoutMillis);

// Whether Poll reports a peer's graceful close (hungUp) while input it sent waits unread in front
// of it; where it does not, only a reset or broken connection, or a close with nothing unread,
// shows.
bool PollSeesCloseBehindUnreadInput();

// Every address the name stands for (getaddrinfo), in the resolver's order.
Status ResolveName(const char* name, Queue<IPAddress>& retAddresses);

// The platform's text for an error code (errno or WSAGetLastError()).
String DescribeError(int errorCode);

// The platform's "address already in use" (EADDRINUSE, WSAEADDRINUSE), as ErrorStatus gives it.
Status AddressInUseStatus();

// The platform's "no buffer space" (ENOBUFS, WSAENOBUFS), as ErrorStatus gives it.
Status NoBufferSpaceStatus();

// ---- platform-independent part (SocketOps.cpp) ---------------------------------------------

// The wildcard for binding and listening: the invalid address (which is also "::") and 0.0.0.0,
// whatever their interface index.
inline bool IsWildcardAddress(const IPAddress& address) {
  return !address.IsValid() || (address.GetHighBits() == IPV4_ANY_ADDRESS.GetHighBits() &&
                                address.GetLowBits() == IPV4_ANY_ADDRESS.GetLowBits());
}

// A transfer as the kit's I/O result: would-block is success with 0 bytes.
inline IoResult ToIoResult(const Transfer& transfer) {
  if (transfer.status.IsError()) return transfer.status;
  if (transfer.wouldBlock) return 0;
  return static_cast<int32_t>(transfer.numBytes);
}

// The kit never moves more than a signed 32-bit count in one call.
inline uint32_t ClampToByteCount(uint32_t numBytes) {
  return numBytes > static_cast<uint32_t>(INT32_MAX) ? static_cast<uint32_t>(INT32_MAX) : numBytes;
}

// A Status whose text is the platform's text for the error code. The text is interned: it is kept
// for the life of the process, so the Status may be kept and copied freely.
Status ErrorStatus(int errorCode);

}  // namespace kit::kit_private::socket_ops

#endif
