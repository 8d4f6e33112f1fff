/*
 * POSIX implementation of the socket layer declared in SocketOps.h. The anonymous namespace
 * supplies the primitives BerkeleySocketOps.inl, included right after it, is written against: the
 * native handle type, errno access, interrupt and would-block tests, send flags and the shutdown
 * constant. The functions below cover the calls whose POSIX form differs from Windows and use
 * shared helpers such as SetIntOption, LastError and TransferFromResult. Features only some
 * systems have (SOCK_CLOEXEC, SO_NOSIGPIPE, TCP_NOTSENT_LOWAT, TCP_INFO, error queues, POLLRDHUP)
 * are chosen at compile time; where one is absent the call returns Unimplemented or skips that
 * step. Calls that can be interrupted are repeated on EINTR.
 */
#include "kit/net/detail/SocketOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#ifdef __linux__
#include <linux/errqueue.h>
#endif
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

namespace kit::kit_private::socket_ops {

namespace {

// ---- the primitives BerkeleySocketOps.inl is written against ----

using NativeSocket = int;

// A SocketDescriptor holds the file descriptor itself, so the cast keeps its value.
NativeSocket ToNative(SocketDescriptor descriptor) { return static_cast<int>(descriptor); }

int LastErrorCode() { return errno; }

bool IsInterrupted(int error) { return error == EINTR; }

// Both codes are tested because POSIX allows EAGAIN and EWOULDBLOCK to differ.
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// An interrupted connect goes on in the background, just like a non-blocking one.
bool IsConnectInProgress(int error) { return error == EINPROGRESS || error == EINTR; }

// size_t is at least 32 bits, so every uint32_t count fits unchanged.
size_t ToNativeSize(uint32_t numBytes) { return numBytes; }

// MSG_NOSIGNAL where it exists (Linux); elsewhere OpenSocket sets SO_NOSIGPIPE instead.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
// Without MSG_NOSIGNAL, OpenSocket, Accept and OpenLocalStreamPair each set SO_NOSIGPIPE on their
// sockets where it exists.
constexpr int kSendFlags = 0;
#endif

constexpr int kShutdownBothDirections = SHUT_RDWR;

}  // namespace

}  // namespace kit::kit_private::socket_ops

#include "kit/net/detail/BerkeleySocketOps.inl"

namespace kit::kit_private::socket_ops {

// SOCK_CLOEXEC is set at creation, so no fork in another thread can inherit the socket before a
// later fcntl. An IPv6 socket that cannot be made dual-stack is closed, so callers never get one
// in the wrong mode; a failed SO_NOSIGPIPE is ignored.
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
      close(fd);
      if (optRetError != nullptr) *optRetError = status;
      return INVALID_SOCKET_DESCRIPTOR;
    }
  }
  return fd;
}

Status OpenLocalStreamPair(SocketDescriptor* retFirst, SocketDescriptor* retSecond) {
  int socketType = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
  socketType |= SOCK_CLOEXEC;
#endif
  int ends[2] = {-1, -1};
  // On failure retFirst and retSecond are left untouched.
  if (socketpair(AF_UNIX, socketType, 0, ends) != 0) return LastError();
#ifdef SO_NOSIGPIPE
  (void)SetIntOption(ends[0], SOL_SOCKET, SO_NOSIGPIPE, 1);
  (void)SetIntOption(ends[1], SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  *retFirst = ends[0];
  *retSecond = ends[1];
  return StatusOK;
}

void CloseSocket(SocketDescriptor descriptor) {
  // Negative descriptors such as INVALID_SOCKET_DESCRIPTOR are ignored, and close errors are
  // discarded.
  if (descriptor >= 0) (void)close(ToNative(descriptor));
}

Status SetUnsentOutputLowWater(SocketDescriptor descriptor, uint32_t numBytes) {
#ifdef TCP_NOTSENT_LOWAT
  return SetIntOption(ToNative(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                      static_cast<int>(numBytes));
#else
  (void)descriptor;
  (void)numBytes;
  return Unimplemented;
#endif
}

Status SetDeadPeerDetection(SocketDescriptor descriptor, uint32_t idleSeconds,
                            uint32_t intervalSeconds, uint32_t numProbes,
                            uint32_t unacknowledgedSeconds) {
  const int fd = ToNative(descriptor);
  // Keep-alive is switched on before its timings; the idle time uses TCP_KEEPIDLE, or
  // TCP_KEEPALIVE where the system names it so, and with neither the SO_KEEPALIVE status carries
  // through.
  Status status = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (status.IsError()) return status;
#if defined(TCP_KEEPIDLE)
  status = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idleSeconds));
#elif defined(TCP_KEEPALIVE)
  status = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(idleSeconds));
#endif
  if (status.IsError()) return status;
#ifdef TCP_KEEPINTVL
  status = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intervalSeconds));
  if (status.IsError()) return status;
#endif
#ifdef TCP_KEEPCNT
  status = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(numProbes));
  if (status.IsError()) return status;
#endif
  // TCP_USER_TIMEOUT is not set: Linux applies it to a peer whose receive window stays closed
  // while it answers every probe, and so resets slow readers that are there.
  (void)intervalSeconds;
  (void)numProbes;
  (void)unacknowledgedSeconds;
  // Every failure returned earlier, so this is OK.
  return status;
}

Status GetStreamPeerState(SocketDescriptor descriptor, StreamPeerState* retState) {
#if defined(__linux__) && defined(TCP_INFO)
  struct tcp_info info;
  std::memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (getsockopt(ToNative(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return LastError();
  }
  // tcpi_last_ack_recv counts milliseconds: 250 ms becomes 250000 microseconds.
  retState->microsSinceLastAck = static_cast<uint64_t>(info.tcpi_last_ack_recv) * 1000;
  retState->numUnacknowledgedSegments = info.tcpi_unacked;
  retState->numUnansweredProbes = info.tcpi_probes;
  retState->numBackoffs = info.tcpi_backoff;
  return StatusOK;
#else
  (void)descriptor;
  (void)retState;
  return Unimplemented;
#endif
}

Status EnableDatagramErrorReports(SocketDescriptor descriptor, SocketFamily family) {
#if defined(IP_RECVERR) && defined(IPV6_RECVERR)
  const int fd = ToNative(descriptor);
  // A dual-stack socket's IPv4 traffic is reported by the IPv4 option.
  Status status = SetIntOption(fd, IPPROTO_IP, IP_RECVERR, 1);
  // An IPv6 socket gets both options because it also carries IPv4-mapped traffic.
  if (status.IsOK() && family == SocketFamily::IPv6) {
    status = SetIntOption(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
  }
  return status;
#else
  (void)descriptor;
  (void)family;
  return Unimplemented;
#endif
}

Status ReadDatagramErrorReport(SocketDescriptor descriptor, DatagramErrorReport* retReport,
                               bool* retGotOne) {
  *retGotOne = false;
#if defined(IP_RECVERR) && defined(IPV6_RECVERR) && defined(MSG_ERRQUEUE)
  // Receives the destination of the datagram the report is about, which FromSockAddr turns into
  // the report's destination.
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  // The report carries the start of the datagram it is about; only its destination is wanted.
  uint8_t payload[16];
  iovec vector;
  vector.iov_base = payload;
  vector.iov_len = sizeof(payload);
  // Room for the sock_extended_err and the address of the node that reported it; the alignment
  // lets CMSG_FIRSTHDR read headers from it.
  alignas(cmsghdr) uint8_t control[512];
  msghdr header;
  std::memset(&header, 0, sizeof(header));
  header.msg_name = &storage;
  header.msg_namelen = sizeof(storage);
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t result;
  do {
    result = recvmsg(ToNative(descriptor), &header, MSG_ERRQUEUE | MSG_DONTWAIT);
  } while (result < 0 && errno == EINTR);
  // An empty queue shows as would-block and is success with *retGotOne still false.
  if (result < 0) return IsWouldBlock(errno) ? StatusOK : LastError();
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    const bool isReport = (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_RECVERR) ||
                          (message->cmsg_level == IPPROTO_IPV6 &&
                           message->cmsg_type == IPV6_RECVERR);
    // Messages too short to hold a sock_extended_err are skipped; memcpy copies out of CMSG_DATA
    // instead of casting its pointer to the struct.
    if (!isReport || message->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err extended;
    std::memcpy(&extended, CMSG_DATA(message), sizeof(extended));
    // ee_errno, e.g. ECONNREFUSED, becomes the interned status that IsDestinationErrorStatus
    // recognises.
    retReport->error = ErrorStatus(static_cast<int>(extended.ee_errno));
    retReport->destination = FromSockAddr(storage);
    *retGotOne = true;
    return StatusOK;
  }
  // A report without an error of the kinds asked for: nothing to tell, yet it was taken.
  retReport->error = Status();
  retReport->destination = FromSockAddr(storage);
  *retGotOne = true;
  return StatusOK;
#else
  (void)descriptor;
  (void)retReport;
  return Unimplemented;
#endif
}

bool IsDestinationErrorStatus(const Status& status) {
  // Each comparison goes through ErrorStatus, which interns one text per code, so after the first
  // call these checks add no new texts.
  static const int kCodes[] = {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ENETDOWN};
  for (const int code : kCodes) {
    if (status == ErrorStatus(code)) return true;
  }
  return false;
}

Status SetBlocking(SocketDescriptor descriptor, bool blocking) {
  const int fd = ToNative(descriptor);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return LastError();
  // With flags 0x802 (O_NONBLOCK set) and blocking true, newFlags is 0x2; the file's other status
  // flags are kept.
  const int newFlags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // Skips F_SETFL when the socket is already in the requested mode.
  if (newFlags != flags && fcntl(fd, F_SETFL, newFlags) != 0) return LastError();
  return StatusOK;
}

Status PrepareListeningSocket(SocketDescriptor descriptor) {
  // On POSIX SO_REUSEADDR only skips TIME_WAIT; it does not let another socket share the port.
  return SetIntOption(ToNative(descriptor), SOL_SOCKET, SO_REUSEADDR, 1);
}

SocketDescriptor Accept(SocketDescriptor listener, Status* optRetError) {
  sockaddr_storage storage;
  int fd;
  do {
    socklen_t length = sizeof(storage);
    // length is reset on every retry because accept overwrites it; the peer address is not used.
    fd = accept(ToNative(listener), reinterpret_cast<sockaddr*>(&storage), &length);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (optRetError != nullptr) *optRetError = LastError();
    return INVALID_SOCKET_DESCRIPTOR;
  }
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  (void)SetIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  // Close-on-exec is set after accept rather than atomically as in OpenSocket, and failures of it
  // and of SO_NOSIGPIPE are ignored.
  return fd;
}

Transfer SendGathered(SocketDescriptor descriptor, const IoSlice* slices, uint32_t numSlices) {
  iovec vectors[kMaxSendSlices];
  // Slices beyond kMaxSendSlices are not sent by this call; the byte count returned tells the
  // caller where to resume.
  const uint32_t count = numSlices < kMaxSendSlices ? numSlices : kMaxSendSlices;
  for (uint32_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<void*>(slices[i].bytes);  // sendmsg only reads them
    vectors[i].iov_len = slices[i].numBytes;
  }
  msghdr header;
  std::memset(&header, 0, sizeof(header));
  header.msg_iov = vectors;
  header.msg_iovlen = count;
  ssize_t result;
  do {
    result = sendmsg(ToNative(descriptor), &header, kSendFlags);
  } while (result < 0 && IsInterrupted(LastErrorCode()));
  return TransferFromResult(result);
}

Transfer ReceiveFrom(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize,
                     IPAddressAndPort* optRetSource) {
  sockaddr_storage storage;
  ssize_t result;
  do {
    socklen_t length = sizeof(storage);
    // storage and length are reset on each retry so a failed attempt leaves nothing behind.
    std::memset(&storage, 0, sizeof(storage));
    // MSG_TRUNC: the result is the datagram's real length, so a cut datagram can be told apart
    // from a whole one and reported as the error it is on Windows; its bytes are never used.
    result = recvfrom(ToNative(descriptor), buffer, bufferSize, MSG_TRUNC,
                      reinterpret_cast<sockaddr*>(&storage), &length);
  } while (result < 0 && errno == EINTR);
  Transfer transfer = TransferFromResult(result);
  if (result >= 0) {
    // The source is filled even for a truncated datagram.
    if (optRetSource != nullptr) *optRetSource = FromSockAddr(storage);
    // A 1500-byte datagram received into a 1024-byte buffer returns 1500: numBytes becomes 0, the
    // status EMSGSIZE and truncated is set.
    if (static_cast<size_t>(result) > bufferSize) {
      transfer.numBytes = 0;
      transfer.status = ErrorStatus(EMSGSIZE);
      transfer.truncated = true;
    }
  }
  return transfer;
}

bool PollSeesCloseBehindUnreadInput() {
#ifdef POLLRDHUP
  return true;
#else
  return false;
#endif
}

Status Poll(PollEntry* entries, uint32_t numEntries, int64_t timeoutMillis) {
  // Negative means no time-out (-1); 3000000000 ms is clamped to INT_MAX to fit poll's int.
  const int timeout =
      timeoutMillis < 0 ? -1 : static_cast<int>(timeoutMillis > INT_MAX ? INT_MAX : timeoutMillis);
  // Kept per thread and reused, so a steady loop allocates nothing here.
  thread_local std::vector<pollfd> fdStorage;
  // The vector only grows, so its largest size stays allocated for the thread's life.
  if (fdStorage.size() < numEntries) fdStorage.resize(numEntries);
  pollfd* fds = fdStorage.data();
  for (uint32_t i = 0; i < numEntries; ++i) {
    fds[i].fd = ToNative(entries[i].descriptor);
    short events = 0;
    if (entries[i].watchRead) events |= POLLIN;
    if (entries[i].watchWrite) events |= POLLOUT;
    if (entries[i].watchException) events |= POLLPRI;
#ifdef POLLRDHUP
    // The peer's close, seen even while input it sent waits unread in front of it.
    if (entries[i].watchHangUp) events |= POLLRDHUP;
#endif
    fds[i].events = events;
    fds[i].revents = 0;
  }
  // Zero entries pass null, so poll only sleeps for the time-out.
  const int result = poll(numEntries > 0 ? fds : nullptr, numEntries, timeout);
  Status status;
  // An EINTR wait keeps status OK, and since result is negative every flag below is cleared.
  if (result < 0 && errno != EINTR) status = LastError();
  for (uint32_t i = 0; i < numEntries; ++i) {
    // A time-out (0) or failure (negative) leaves revents unset, so it is read as 0.
    const short revents = result > 0 ? fds[i].revents : 0;
    // An error or hang-up makes the socket readable and writable as select() would report it:
    // the next read or write then fetches the error. A closed descriptor shows up everywhere.
    const bool broken = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    entries[i].readable = entries[i].watchRead && ((revents & POLLIN) != 0 || broken);
    entries[i].writable = entries[i].watchWrite && ((revents & POLLOUT) != 0 || broken);
    // A hang-up alone does not set exception; POLLERR and POLLNVAL do.
    entries[i].exception =
        entries[i].watchException && ((revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
#ifdef POLLRDHUP
    const bool closedByPeer = (revents & POLLRDHUP) != 0;
#else
    const bool closedByPeer = false;
#endif
    entries[i].hungUp = entries[i].watchHangUp && (closedByPeer || broken);
  }
  return status;
}

// ErrorStatus interns this text per code; an empty text makes it use "Socket error" with the
// number instead.
String DescribeError(int errorCode) { return String(std::strerror(errorCode)); }

Status AddressInUseStatus() { return ErrorStatus(EADDRINUSE); }

Status NoBufferSpaceStatus() { return ErrorStatus(ENOBUFS); }

}  // namespace kit::kit_private::socket_ops
