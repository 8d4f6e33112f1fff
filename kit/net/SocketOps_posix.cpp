/*
 * Implements the kit's socket operations on POSIX. Each call wraps one BSD socket function and
 * turns errno into a Status. Calls interrupted by a signal are retried, and would-block is
 * reported through Transfer.wouldBlock rather than as an error. Poll results are mapped to
 * readable, writable and exception flags, and host names are resolved through getaddrinfo.
 */
#include "kit/net/SocketOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "kit/net/SockAddrConversion.h"

namespace kit::socket_ops {

namespace {

using sockaddr_conversion::FromSockAddr;
using sockaddr_conversion::ToSockAddr;

// POSIX descriptors are ints, so narrowing the widened SocketDescriptor back is exact for the
// values this file hands out.
int ToFd(SocketDescriptor descriptor) { return static_cast<int>(descriptor); }

// Reads errno at the moment of the call, so it must directly follow the failing call, before
// anything else can change errno.
Status LastError() { return ErrorStatus(errno); }

// EAGAIN and EWOULDBLOCK may be different values, so both are checked.
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// MSG_NOSIGNAL where it exists (Linux); elsewhere OpenSocket sets SO_NOSIGPIPE instead.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

Status SetIntOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof(value)) == 0 ? StatusOK : LastError();
}

// A result of 0 or more becomes a byte count with OK status, would-block sets only the flag, and
// any other failure the errno status. A stream recv that returns 0 after the peer closed is
// therefore a zero count, told apart from would-block by the flag.
Transfer TransferFromResult(ssize_t result) {
  Transfer transfer;
  if (result >= 0) {
    transfer.numBytes = result;
  } else if (IsWouldBlock(errno)) {
    transfer.wouldBlock = true;
  } else {
    transfer.status = LastError();
  }
  return transfer;
}

}  // namespace

// Creates close-on-exec sockets where SOCK_CLOEXEC exists, and makes IPv6 sockets dual-stack by
// clearing IPV6_V6ONLY. A failed SO_NOSIGPIPE is ignored; a failed dual-stack setting closes the
// socket and is reported.
SocketDescriptor OpenSocket(SocketFamily family, SocketType type, Status* optRetError) {
  const int domain = family == SocketFamily::IPv4 ? AF_INET : AF_INET6;
  int socketType = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
#ifdef SOCK_CLOEXEC
  socketType |= SOCK_CLOEXEC;
#endif
  const int fd = socket(domain, socketType, 0);
  if (fd < 0) {
    if (optRetError != nullptr) *optRetError = LastError();
    return INVALID_SOCKET_DESCRIPTOR;
  }
#ifdef SO_NOSIGPIPE
  (void)SetIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  if (family == SocketFamily::IPv6) {
    const Status status = SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (status.IsError()) {
      // The status was taken before close, so close cannot change the reported error.
      close(fd);
      if (optRetError != nullptr) *optRetError = status;
      return INVALID_SOCKET_DESCRIPTOR;
    }
  }
  return fd;
}

void CloseSocket(SocketDescriptor descriptor) {
  // Negative descriptors are ignored, and a failure of close itself is dropped.
  if (descriptor >= 0) (void)close(ToFd(descriptor));
}

Status SetBlocking(SocketDescriptor descriptor, bool blocking) {
  const int fd = ToFd(descriptor);
  // Reads the flags, changes one bit and writes them back, so the descriptor's other status flags
  // survive; F_SETFL is skipped when the mode is already set.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return LastError();
  const int newFlags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (newFlags != flags && fcntl(fd, F_SETFL, newFlags) != 0) return LastError();
  return StatusOK;
}

Status PrepareListeningSocket(SocketDescriptor descriptor) {
  // On POSIX SO_REUSEADDR only skips TIME_WAIT; it does not let another socket share the port.
  return SetIntOption(ToFd(descriptor), SOL_SOCKET, SO_REUSEADDR, 1);
}

Status AllowSharedBind(SocketDescriptor descriptor) {
  return SetIntOption(ToFd(descriptor), SOL_SOCKET, SO_REUSEADDR, 1);
}

Status SetNoDelay(SocketDescriptor descriptor, bool noDelay) {
  return SetIntOption(ToFd(descriptor), IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

Status Bind(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address) {
  sockaddr_storage storage;
  socklen_t length = 0;
  // BadArgument, with no system call, when ToSockAddr cannot express the address for this socket
  // family.
  if (!ToSockAddr(address, family, true, storage, length)) return BadArgument;
  if (bind(ToFd(descriptor), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return LastError();
  }
  return StatusOK;
}

Status Listen(SocketDescriptor descriptor, int backlog) {
  return listen(ToFd(descriptor), backlog) == 0 ? StatusOK : LastError();
}

// With retInProgress true, the outcome comes later: the socket turns writable, and GetPendingError
// then reads the result.
Status Connect(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address,
               bool* retInProgress) {
  *retInProgress = false;
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!ToSockAddr(address, family, false, storage, length)) return BadArgument;
  if (connect(ToFd(descriptor), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    return StatusOK;
  }
  // An interrupted connect goes on in the background, just like a non-blocking one.
  if (errno == EINPROGRESS || errno == EINTR) {
    *retInProgress = true;
    return StatusOK;
  }
  return LastError();
}

SocketDescriptor Accept(SocketDescriptor listener, Status* optRetError) {
  sockaddr_storage storage;
  int fd;
  do {
    // Reset on every try, because accept overwrites it.
    socklen_t length = sizeof(storage);
    fd = accept(ToFd(listener), reinterpret_cast<sockaddr*>(&storage), &length);
  } while (fd < 0 && errno == EINTR);
  // After EINTR retries a failure yields the errno status. A new socket gets close-on-exec and,
  // where it exists, SO_NOSIGPIPE, and failures of either are ignored.
  if (fd < 0) {
    if (optRetError != nullptr) *optRetError = LastError();
    return INVALID_SOCKET_DESCRIPTOR;
  }
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  (void)SetIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  return fd;
}

// getsockopt itself failing gives errno. Otherwise SO_ERROR holds the socket's pending error, and
// reading it clears it, so a second call returns OK.
Status GetPendingError(SocketDescriptor descriptor) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(ToFd(descriptor), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastError();
  return error == 0 ? StatusOK : ErrorStatus(error);
}

Status GetLocalAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress) {
  sockaddr_storage storage;
  socklen_t length = sizeof(storage);
  if (getsockname(ToFd(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return LastError();
  }
  *retAddress = FromSockAddr(storage);
  return StatusOK;
}

Status GetPeerAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress) {
  sockaddr_storage storage;
  socklen_t length = sizeof(storage);
  if (getpeername(ToFd(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return LastError();
  }
  *retAddress = FromSockAddr(storage);
  return StatusOK;
}

Status ShutdownBothDirections(SocketDescriptor descriptor) {
  return shutdown(ToFd(descriptor), SHUT_RDWR) == 0 ? StatusOK : LastError();
}

// Retries only on EINTR. A stream socket may take fewer than numBytes, and the returned count says
// how many went.
Transfer Send(SocketDescriptor descriptor, const void* bytes, uint32_t numBytes) {
  ssize_t result;
  do {
    result = send(ToFd(descriptor), bytes, numBytes, kSendFlags);
  } while (result < 0 && errno == EINTR);
  return TransferFromResult(result);
}

Transfer Receive(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize) {
  ssize_t result;
  do {
    result = recv(ToFd(descriptor), buffer, bufferSize, 0);
  } while (result < 0 && errno == EINTR);
  return TransferFromResult(result);
}

// A destination that cannot be converted becomes a BadArgument transfer, and sendto is never
// called.
Transfer SendTo(SocketDescriptor descriptor, SocketFamily family, const void* bytes,
                uint32_t numBytes, const IPAddressAndPort& destination) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!ToSockAddr(destination, family, false, storage, length)) {
    Transfer refused;
    refused.status = BadArgument;
    return refused;
  }
  ssize_t result;
  do {
    result = sendto(ToFd(descriptor), bytes, numBytes, kSendFlags,
                    reinterpret_cast<const sockaddr*>(&storage), length);
  } while (result < 0 && errno == EINTR);
  return TransferFromResult(result);
}

Transfer ReceiveFrom(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize,
                     IPAddressAndPort* optRetSource) {
  sockaddr_storage storage;
  ssize_t result;
  do {
    socklen_t length = sizeof(storage);
    // Zeroed on every try, so any part that recvfrom leaves unwritten reads as zero in
    // FromSockAddr.
    std::memset(&storage, 0, sizeof(storage));
    // MSG_TRUNC: the result is the datagram's real length, so a cut datagram can be told apart
    // and reported as the error it is on Windows.
    result = recvfrom(ToFd(descriptor), buffer, bufferSize, MSG_TRUNC,
                      reinterpret_cast<sockaddr*>(&storage), &length);
  } while (result < 0 && errno == EINTR);
  Transfer transfer = TransferFromResult(result);
  if (result >= 0) {
    if (optRetSource != nullptr) *optRetSource = FromSockAddr(storage);
    // Example: a 1500-byte datagram read into a 1024-byte buffer returns 1500 here. The count is
    // then set to 0 and the status to EMSGSIZE, although 1024 bytes sit in the buffer; the source
    // is still filled in.
    if (static_cast<size_t>(result) > bufferSize) {
      transfer.numBytes = 0;
      transfer.status = ErrorStatus(EMSGSIZE);
    }
  }
  return transfer;
}

Status ChangeMulticastMembership(SocketDescriptor descriptor, SocketFamily family,
                                 const IPAddress& group, const IPAddress& ipv4Interface,
                                 bool join) {
  const int fd = ToFd(descriptor);
  // An IPv4 group is handled whatever the socket's family. A non-IPv4 ipv4Interface gives 0, which
  // leaves the choice of interface to the system.
  if (group.IsIPv4()) {
    ip_mreq request;
    std::memset(&request, 0, sizeof(request));
    // GetIPv4AddressAsUint32 gives a host-order number, so htonl puts it in network order.
    request.imr_multiaddr.s_addr = htonl(group.GetIPv4AddressAsUint32());
    request.imr_interface.s_addr =
        htonl(ipv4Interface.IsIPv4() ? ipv4Interface.GetIPv4AddressAsUint32() : 0u);
    const int option = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    if (setsockopt(fd, IPPROTO_IP, option, &request, sizeof(request)) != 0) return LastError();
    return StatusOK;
  }
  if (family != SocketFamily::IPv6) return BadArgument;
  ipv6_mreq request;
  std::memset(&request, 0, sizeof(request));
  uint8_t bytes[16];
  group.GetBytes(bytes);
  std::memcpy(&request.ipv6mr_multiaddr, bytes, sizeof(bytes));
  // The interface is the group's own interface index, or 0, the system's choice, when the group
  // has none.
  request.ipv6mr_interface = group.HasInterfaceIndex() ? group.GetInterfaceIndex() : 0;
  const int option = join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP;
  if (setsockopt(fd, IPPROTO_IPV6, option, &request, sizeof(request)) != 0) return LastError();
  return StatusOK;
}

Status Poll(PollEntry* entries, uint32_t numEntries, int64_t timeoutMillis) {
  // A negative timeout waits without end. Longer waits are cut to INT_MAX milliseconds, about 24.8
  // days, because poll takes an int.
  const int timeout =
      timeoutMillis < 0 ? -1 : static_cast<int>(timeoutMillis > INT_MAX ? INT_MAX : timeoutMillis);
  // Kept per thread and reused, so a steady loop allocates nothing here.
  thread_local std::vector<pollfd> fdStorage;
  // The buffer only grows, so the largest set seen stays allocated for the thread.
  if (fdStorage.size() < numEntries) fdStorage.resize(numEntries);
  pollfd* fds = fdStorage.data();
  for (uint32_t i = 0; i < numEntries; ++i) {
    fds[i].fd = ToFd(entries[i].descriptor);
    short events = 0;
    if (entries[i].watchRead) events |= POLLIN;
    if (entries[i].watchWrite) events |= POLLOUT;
    if (entries[i].watchException) events |= POLLPRI;
    fds[i].events = events;
    fds[i].revents = 0;
  }
  // With no entries, poll only waits out the timeout.
  const int result = poll(numEntries > 0 ? fds : nullptr, numEntries, timeout);
  Status status;
  // An interrupted poll is not an error: result is -1, every revents reads as 0, and all flags
  // come back false with OK.
  if (result < 0 && errno != EINTR) status = LastError();
  for (uint32_t i = 0; i < numEntries; ++i) {
    const short revents = result > 0 ? fds[i].revents : 0;
    // An error or hang-up makes the socket readable and writable as select() would report it:
    // the next read or write then fetches the error. A closed descriptor shows up everywhere.
    const bool broken = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    entries[i].readable = entries[i].watchRead && ((revents & POLLIN) != 0 || broken);
    entries[i].writable = entries[i].watchWrite && ((revents & POLLOUT) != 0 || broken);
    // A hang-up alone marks no exception; an error or an invalid descriptor does.
    entries[i].exception =
        entries[i].watchException && ((revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
  }
  return status;
}

Status ResolveName(const char* name, Queue<IPAddress>& retAddresses) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  // AF_UNSPEC returns both families, and SOCK_STREAM keeps each address from appearing again for
  // every socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int error = getaddrinfo(name, nullptr, &hints, &results);
  // Only EAI_MEMORY maps to OutOfMemory; every other resolver error gives the same text.
  if (error != 0) return error == EAI_MEMORY ? OutOfMemory : Status("Host name not found");
  Status status;
  for (const addrinfo* entry = results; entry != nullptr && status.IsOK(); entry = entry->ai_next) {
    // Skips entries without an address or larger than sockaddr_storage. The loop ends at the first
    // failed AddTail and returns that status.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    // Copied into zeroed storage because ai_addr may be shorter than sockaddr_storage.
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    const IPAddressAndPort found = FromSockAddr(storage);
    // Invalid addresses are dropped, and the rest are appended in getaddrinfo's order with
    // duplicates kept.
    if (found.GetIPAddress().IsValid()) status = retAddresses.AddTail(found.GetIPAddress());
  }
  // Freed on every path after a successful getaddrinfo, a failed AddTail included.
  freeaddrinfo(results);
  return status;
}

String DescribeError(int errorCode) { return String(std::strerror(errorCode)); }

}  // namespace kit::socket_ops
