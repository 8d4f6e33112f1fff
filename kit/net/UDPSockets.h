#ifndef KIT_NET_UDPSOCKETS_H
#define KIT_NET_UDPSOCKETS_H

#include <cstdint>

#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Status.h"

// UDP sockets: creation, binding, datagram I/O with addresses, and multicast group membership.
// Call them only while a CompleteSetupSystem exists.
namespace kit {

// A new, blocking, unbound datagram socket. An IPv6 socket is dual-stack: it sends to and
// receives from IPv4 peers as well. On Windows an ICMP "port unreachable" answering one of its
// datagrams is not reported as an error on the next receive, so a vanished peer never breaks the
// socket. An empty reference carrying the platform's error on failure.
ConstSocketRef CreateDatagramSocket(SocketFamily family = SocketFamily::IPv6);

// Binds the socket to `port` (0: the system chooses; the port in use goes to *optRetPort) on the
// local address optFrom, or on every local address when optFrom is invalid. allowShared lets
// other sockets (of other programs too) bind the same port, as multicast listeners do.
Status BindUDPSocket(const ConstSocketRef& socket, uint16_t port, uint16_t* optRetPort = nullptr,
                     const IPAddress& optFrom = INVALID_IP_ADDRESS, bool allowShared = false);

// Sends one datagram. Success with the bytes sent, 0 when a non-blocking socket would block; the
// platform's error otherwise, "Bad Argument" for an IPv6 destination on an IPv4 socket.
IoResult SendDatagram(const ConstSocketRef& socket, const void* bytes, uint32_t numBytes,
                      const IPAddressAndPort& destination);

// Whether a failed send's status says the system had no room for the datagram (ENOBUFS,
// WSAENOBUFS): the socket or the link is full, as when a non-blocking send would block.
bool IsNoBufferSpace(const Status& sendStatus);

// The room the system keeps for the socket's queued output: a datagram counts against it until
// the link has sent it (and while it waits for its next hop's address to be resolved). Set asks
// for numBytes; the system may grant more (Linux doubles it for its bookkeeping) or less (its
// ceiling). Get tells what was granted.
Status SetSendBufferSize(const ConstSocketRef& socket, uint32_t numBytes);
Status GetSendBufferSize(const ConstSocketRef& socket, uint32_t& retNumBytes);

// What the system reported of one datagram sent earlier: the error (the platform's text) and
// the destination the datagram was sent to.
struct DatagramErrorReport {
  Status error;
  IPAddressAndPort destination;
};

// Asks the system to report its datagrams' fate: a datagram its own queue drops fails its send
// with "no buffer space" (IsNoBufferSpace) where it would otherwise count as sent, and a
// destination that cannot be reached (a neighbour that does not answer, a closed port) comes back
// as a report to read with ReadDatagramErrorReport (Linux's IP_RECVERR and IPV6_RECVERR).
// Without reading them the reports pile up and make the socket's sends and receives fail once
// each with their error. "Unimplemented" where the platform has no such reports (Windows).
Status EnableDatagramErrorReports(const ConstSocketRef& socket);
// The oldest waiting report, taken off the socket without blocking; retGotOne is false when
// none waits. "Unimplemented" where there are none; the platform's error otherwise.
Status ReadDatagramErrorReport(const ConstSocketRef& socket, DatagramErrorReport& retReport,
                               bool& retGotOne);
// Whether a failed send's or receive's status is what the system reported for an earlier
// datagram's destination (unreachable, port closed) rather than a failure of the socket: with
// error reports on, the next call on the socket fails once with it.
bool IsDestinationError(const Status& status);

// What ReceiveDatagram reports, on every platform, for a datagram longer than the buffer. The
// datagram is gone and the socket is as good as before: a caller drops the datagram and reads on.
inline constexpr Status DatagramTooLong{"Datagram too long"};

// Receives one datagram and its source (IPv4 sources as plain IPv4 addresses). Success with its
// length, 0 when none is waiting on a non-blocking socket. A datagram longer than the buffer is
// consumed without handing out any of its bytes and reported as DatagramTooLong (its source is
// still filled in).
IoResult ReceiveDatagram(const ConstSocketRef& socket, void* buffer, uint32_t bufferSize,
                         IPAddressAndPort* optRetSource = nullptr);

// Multicast membership. An IPv6 group is joined on the interface its interface index names (the
// system's choice when it has none); an IPv4 group on the local IPv4 address optLocalInterface,
// or on the system's default interface when that is invalid. An IPv6 group cannot be joined on an
// IPv4 socket ("Bad Argument").
Status JoinMulticastGroup(const ConstSocketRef& socket, const IPAddress& group,
                          const IPAddress& optLocalInterface = INVALID_IP_ADDRESS);
Status LeaveMulticastGroup(const ConstSocketRef& socket, const IPAddress& group,
                           const IPAddress& optLocalInterface = INVALID_IP_ADDRESS);

}  // namespace kit

#endif
