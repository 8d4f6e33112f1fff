/*
 * Wraps Winsock calls behind the platform-neutral socket_ops interface, so callers use
 * SocketDescriptor, Status and Transfer instead of SOCKET handles and WSAGetLastError codes. Every
 * call converts the descriptor with ToSocket, makes one system call (repeated on WSAEINTR), and
 * turns the result into a Status or a Transfer. A non-blocking operation that cannot proceed
 * becomes Transfer::wouldBlock or Connect's retInProgress rather than an error. Poll translates
 * PollEntry watch flags to WSAPOLLFD events and writes select()-style readable, writable and
 * exception answers back into the same entries.
 */
#include "kit/net/SocketOps.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <vector>

#include "kit/net/SockAddrConversion.h"

namespace kit::socket_ops {

namespace {

using sockaddr_conversion::FromSockAddr;
using sockaddr_conversion::ToSockAddr;

SOCKET ToSocket(SocketDescriptor descriptor) { return static_cast<SOCKET>(descriptor); }

SocketDescriptor FromSocket(SOCKET socket) {
  // SOCKET is an unsigned handle, so its invalid value is mapped to INVALID_SOCKET_DESCRIPTOR
  // explicitly rather than cast.
  return socket == INVALID_SOCKET ? INVALID_SOCKET_DESCRIPTOR
                                  : static_cast<SocketDescriptor>(socket);
}

// WSAGetLastError is per thread and is overwritten by the next Winsock call, so this must run
// straight after the failing call.
Status LastError() { return ErrorStatus(WSAGetLastError()); }

Status SetIntOption(SOCKET socket, int level, int option, int value) {
  // setsockopt takes the option as a char pointer plus a byte length, so the int is passed by
  // address with sizeof(int).
  return setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof(value)) ==
                 0
             ? StatusOK
             : LastError();
}

// Winsock counts in int; the kit never moves more than INT_MAX bytes in one call.
int ClampSize(uint32_t numBytes) {
  // Example: a request for 3,000,000,000 bytes becomes 2,147,483,647, and the caller sees a
  // partial transfer of at most that many bytes.
  return numBytes > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(numBytes);
}

// A non-negative result is a byte count; recv's 0 for an orderly close by the peer reaches the
// caller as numBytes 0 with no error.
Transfer TransferFromResult(int result) {
  Transfer transfer;
  if (result != SOCKET_ERROR) {
    transfer.numBytes = result;
    return transfer;
  }
  const int error = WSAGetLastError();
  // WSAEWOULDBLOCK on a non-blocking socket means nothing can move now, so it is reported as
  // wouldBlock instead of as an error status.
  if (error == WSAEWOULDBLOCK) {
    transfer.wouldBlock = true;
  } else {
    transfer.status = ErrorStatus(error);
  }
  return transfer;
}

// By default Windows reports an ICMP "port unreachable" that answers one of our datagrams as a
// WSAECONNRESET on the next receive, which would end a UDP session whenever a listener went away.
void DisableDatagramConnectionReset(SOCKET socket) {
  // FALSE switches the reporting off; a refusal of the ioctl is ignored.
  BOOL reportReset = FALSE;
  DWORD bytesReturned = 0;
  (void)WSAIoctl(socket, SIO_UDP_CONNRESET, &reportReset, sizeof(reportReset), nullptr, 0,
                 &bytesReturned, nullptr, nullptr);
}

}  // namespace

SocketDescriptor OpenSocket(SocketFamily family, SocketType type, Status* optRetError) {
  // Any family other than IPv4 opens an AF_INET6 socket, and the protocol always matches the type:
  // TCP for streams, UDP for datagrams.
  const int domain = family == SocketFamily::IPv4 ? AF_INET : AF_INET6;
  const int socketType = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
  const int protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
  const SOCKET socket = ::socket(domain, socketType, protocol);
  if (socket == INVALID_SOCKET) {
    if (optRetError != nullptr) *optRetError = LastError();
    return INVALID_SOCKET_DESCRIPTOR;
  }
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  if (family == SocketFamily::IPv6) {
    // V6ONLY off makes the IPv6 socket dual-stack, so it can also reach IPv4 peers; if that fails
    // the socket is closed, so nothing leaks.
    const Status status = SetIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (status.IsError()) {
      closesocket(socket);
      if (optRetError != nullptr) *optRetError = status;
      return INVALID_SOCKET_DESCRIPTOR;
    }
  }
  if (type == SocketType::Datagram) DisableDatagramConnectionReset(socket);
  return FromSocket(socket);
}

void CloseSocket(SocketDescriptor descriptor) {
  // Negative descriptors are skipped, so closing an unopened descriptor does nothing.
  if (descriptor >= 0) (void)closesocket(ToSocket(descriptor));
}

Status SetBlocking(SocketDescriptor descriptor, bool blocking) {
  // FIONBIO takes nonzero for non-blocking, hence the inverted flag.
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(ToSocket(descriptor), static_cast<long>(FIONBIO), &nonBlocking) == 0
             ? StatusOK
             : LastError();
}

Status PrepareListeningSocket(SocketDescriptor descriptor) {
  // Windows lets a listening port be reused at once anyway; SO_REUSEADDR there would let another
  // program take over our port, so ask for the opposite. Refusal is harmless.
  (void)SetIntOption(ToSocket(descriptor), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  return StatusOK;
}

Status AllowSharedBind(SocketDescriptor descriptor) {
  // Unlike PrepareListeningSocket, a refusal here is returned to the caller.
  return SetIntOption(ToSocket(descriptor), SOL_SOCKET, SO_REUSEADDR, 1);
}

Status SetNoDelay(SocketDescriptor descriptor, bool noDelay) {
  return SetIntOption(ToSocket(descriptor), IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

Status Bind(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address) {
  sockaddr_storage storage;
  socklen_t length = 0;
  // An address ToSockAddr cannot express for this family gives BadArgument without any system
  // call.
  if (!ToSockAddr(address, family, true, storage, length)) return BadArgument;
  if (bind(ToSocket(descriptor), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return LastError();
  }
  return StatusOK;
}

Status Listen(SocketDescriptor descriptor, int backlog) {
  return listen(ToSocket(descriptor), backlog) == 0 ? StatusOK : LastError();
}

Status Connect(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address,
               bool* retInProgress) {
  *retInProgress = false;
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!ToSockAddr(address, family, false, storage, length)) return BadArgument;
  if (connect(ToSocket(descriptor), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    return StatusOK;
  }
  const int error = WSAGetLastError();
  // A non-blocking connect starts with WSAEWOULDBLOCK; the caller then waits for writability or an
  // exception and calls GetPendingError to learn the outcome.
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR) {
    *retInProgress = true;
    return StatusOK;
  }
  return ErrorStatus(error);
}

SocketDescriptor Accept(SocketDescriptor listener, Status* optRetError) {
  sockaddr_storage storage;
  SOCKET socket;
  do {
    // Reset on each attempt because accept overwrites the length; the peer address is read but not
    // returned.
    int length = sizeof(storage);
    socket = accept(ToSocket(listener), reinterpret_cast<sockaddr*>(&storage), &length);
  } while (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
  if (socket == INVALID_SOCKET) {
    if (optRetError != nullptr) *optRetError = LastError();
    return INVALID_SOCKET_DESCRIPTOR;
  }
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return FromSocket(socket);
}

Status GetPendingError(SocketDescriptor descriptor) {
  int error = 0;
  int length = sizeof(error);
  // SO_ERROR returns the socket's pending error, which after a non-blocking connect tells success
  // from failure.
  if (getsockopt(ToSocket(descriptor), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return LastError();
  }
  return error == 0 ? StatusOK : ErrorStatus(error);
}

Status GetLocalAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  int length = sizeof(storage);
  if (getsockname(ToSocket(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return LastError();
  }
  *retAddress = FromSockAddr(storage);
  return StatusOK;
}

Status GetPeerAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  int length = sizeof(storage);
  if (getpeername(ToSocket(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return LastError();
  }
  *retAddress = FromSockAddr(storage);
  return StatusOK;
}

Status ShutdownBothDirections(SocketDescriptor descriptor) {
  return shutdown(ToSocket(descriptor), SD_BOTH) == 0 ? StatusOK : LastError();
}

Transfer Send(SocketDescriptor descriptor, const void* bytes, uint32_t numBytes) {
  int result;
  do {
    // send may take fewer bytes than asked; the caller resends the rest using the returned count.
    result = send(ToSocket(descriptor), static_cast<const char*>(bytes), ClampSize(numBytes), 0);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  return TransferFromResult(result);
}

Transfer Receive(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize) {
  int result;
  do {
    result = recv(ToSocket(descriptor), static_cast<char*>(buffer), ClampSize(bufferSize), 0);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  return TransferFromResult(result);
}

Transfer SendTo(SocketDescriptor descriptor, SocketFamily family, const void* bytes,
                uint32_t numBytes, const IPAddressAndPort& destination) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!ToSockAddr(destination, family, false, storage, length)) {
    Transfer refused;
    refused.status = BadArgument;
    return refused;
  }
  int result;
  do {
    result = sendto(ToSocket(descriptor), static_cast<const char*>(bytes), ClampSize(numBytes), 0,
                    reinterpret_cast<const sockaddr*>(&storage), length);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  return TransferFromResult(result);
}

Transfer ReceiveFrom(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize,
                     IPAddressAndPort* optRetSource) {
  sockaddr_storage storage;
  int result;
  do {
    // Re-zeroed on each retry so a retried call never sees the previous attempt's address.
    std::memset(&storage, 0, sizeof(storage));
    int length = sizeof(storage);
    result = recvfrom(ToSocket(descriptor), static_cast<char*>(buffer), ClampSize(bufferSize), 0,
                      reinterpret_cast<sockaddr*>(&storage), &length);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  // A datagram longer than the buffer fails with WSAEMSGSIZE (and is consumed): the error the
  // kit reports for it on every platform.
  if ((result != SOCKET_ERROR || WSAGetLastError() == WSAEMSGSIZE) && optRetSource != nullptr) {
    *optRetSource = FromSockAddr(storage);
  }
  // The source is filled on success and on WSAEMSGSIZE, so a truncated datagram still names its
  // sender.
  return TransferFromResult(result);
}

Status ChangeMulticastMembership(SocketDescriptor descriptor, SocketFamily family,
                                 const IPAddress& group, const IPAddress& ipv4Interface,
                                 bool join) {
  const SOCKET socket = ToSocket(descriptor);
  if (group.IsIPv4()) {
    ip_mreq request;
    std::memset(&request, 0, sizeof(request));
    // htonl turns the host-order value into network order; an interface that is not IPv4 becomes
    // 0, letting the system choose.
    request.imr_multiaddr.s_addr = htonl(group.GetIPv4AddressAsUint32());
    request.imr_interface.s_addr =
        htonl(ipv4Interface.IsIPv4() ? ipv4Interface.GetIPv4AddressAsUint32() : 0u);
    const int option = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    if (setsockopt(socket, IPPROTO_IP, option, reinterpret_cast<const char*>(&request),
                   sizeof(request)) != 0) {
      return LastError();
    }
    return StatusOK;
  }
  // A group that is not IPv4 is accepted only on an IPv6 socket.
  if (family != SocketFamily::IPv6) return BadArgument;
  ipv6_mreq request;
  std::memset(&request, 0, sizeof(request));
  uint8_t bytes[16];
  group.GetBytes(bytes);
  std::memcpy(&request.ipv6mr_multiaddr, bytes, sizeof(bytes));
  // The group's interface index selects the interface; 0 lets the system choose.
  request.ipv6mr_interface = group.HasInterfaceIndex() ? group.GetInterfaceIndex() : 0;
  const int option = join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP;
  if (setsockopt(socket, IPPROTO_IPV6, option, reinterpret_cast<const char*>(&request),
                 sizeof(request)) != 0) {
    return LastError();
  }
  return StatusOK;
}

Status Poll(PollEntry* entries, uint32_t numEntries, int64_t timeoutMillis) {
  // A negative time-out waits forever; larger ones are capped, e.g. 3,000,000,000 ms becomes
  // 2,147,483,647 ms.
  const INT timeout =
      timeoutMillis < 0 ? -1 : static_cast<INT>(timeoutMillis > INT_MAX ? INT_MAX : timeoutMillis);
  for (uint32_t i = 0; i < numEntries; ++i) {
    // Cleared first, so the empty-set and failure paths return entries that are all false.
    entries[i].readable = entries[i].writable = entries[i].exception = false;
  }
  if (numEntries == 0) {
    // WSAPoll refuses an empty set; a wait without sockets is a plain sleep.
    Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    return StatusOK;
  }
  // Kept per thread and reused, so a steady loop allocates nothing here.
  thread_local std::vector<WSAPOLLFD> fdStorage;
  // Grows only and never shrinks, so it keeps the largest size any call on this thread has needed.
  if (fdStorage.size() < numEntries) fdStorage.resize(numEntries);
  WSAPOLLFD* fds = fdStorage.data();
  for (uint32_t i = 0; i < numEntries; ++i) {
    fds[i].fd = ToSocket(entries[i].descriptor);
    // WSAPoll refuses POLLPRI; errors (POLLERR, POLLHUP) are reported whatever is asked for.
    SHORT events = 0;
    if (entries[i].watchRead) events |= POLLRDNORM;
    if (entries[i].watchWrite) events |= POLLWRNORM;
    fds[i].events = events;
    fds[i].revents = 0;
  }
  // WSAPoll returns the number of ready sockets, 0 on time-out.
  const int result = WSAPoll(fds, static_cast<ULONG>(numEntries), timeout);
  if (result == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    // An interrupted wait counts as a wait without events; the entries are already false.
    return error == WSAEINTR ? StatusOK : ErrorStatus(error);
  }
  for (uint32_t i = 0; i < numEntries; ++i) {
    // A zero result means the wait timed out, so each entry's revents is ignored.
    const SHORT revents = result > 0 ? fds[i].revents : 0;
    // As select() reports them: an error or hang-up makes the socket readable and writable, and
    // a failed connect shows in the exception set.
    const bool broken = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    entries[i].readable =
        entries[i].watchRead && ((revents & (POLLRDNORM | POLLRDBAND)) != 0 || broken);
    entries[i].writable = entries[i].watchWrite && ((revents & POLLWRNORM) != 0 || broken);
    // A plain hang-up is not an exception: only error and invalid-socket flags set it.
    entries[i].exception = entries[i].watchException && (revents & (POLLERR | POLLNVAL)) != 0;
  }
  return StatusOK;
}

Status ResolveName(const char* name, Queue<IPAddress>& retAddresses) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Without a socket-type hint getaddrinfo lists each address once per socket type; SOCK_STREAM
  // keeps one entry each.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int error = getaddrinfo(name, nullptr, &hints, &results);
  // Every failure except memory exhaustion becomes the same not-found text.
  if (error != 0) return error == EAI_MEMORY ? OutOfMemory : Status("Host name not found");
  Status status;
  for (const addrinfo* entry = results; entry != nullptr && status.IsOK(); entry = entry->ai_next) {
    // Entries without an address, or too long for sockaddr_storage, are skipped rather than
    // copied.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    const IPAddressAndPort found = FromSockAddr(storage);
    // The loop stops at the first failed AddTail; addresses already queued stay in the queue.
    if (found.GetIPAddress().IsValid()) status = retAddresses.AddTail(found.GetIPAddress());
  }
  freeaddrinfo(results);
  return status;
}

String DescribeError(int errorCode) {
  // Zero-filled, so a failed FormatMessageA (length 0) yields an empty string.
  char text[256] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(errorCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                     sizeof(text), nullptr);
  String result(text, static_cast<uint32_t>(length));
  // System messages end in ".\r\n"; the kit's texts are single lines.
  return result.Trim();
}

}  // namespace kit::socket_ops
