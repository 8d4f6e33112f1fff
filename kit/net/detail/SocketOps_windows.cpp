#include "kit/net/detail/SocketOps.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <mstcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <vector>

namespace kit::kit_private::socket_ops {

namespace {

// ---- the primitives BerkeleySocketOps.inl is written against ----

using NativeSocket = SOCKET;

NativeSocket ToNative(SocketDescriptor descriptor) { return static_cast<SOCKET>(descriptor); }

int LastErrorCode() { return WSAGetLastError(); }

bool IsInterrupted(int error) { return error == WSAEINTR; }

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

// A non-blocking connect reports WSAEWOULDBLOCK where POSIX says EINPROGRESS.
bool IsConnectInProgress(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR;
}

// Winsock counts in int; the kit never moves more than INT_MAX bytes in one call.
int ToNativeSize(uint32_t numBytes) {
  return numBytes > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(numBytes);
}

// Winsock raises no SIGPIPE.
constexpr int kSendFlags = 0;

constexpr int kShutdownBothDirections = SD_BOTH;

}  // namespace

}  // namespace kit::kit_private::socket_ops

#include "kit/net/detail/BerkeleySocketOps.inl"

namespace kit::kit_private::socket_ops {

namespace {

SocketDescriptor FromSocket(SOCKET socket) {
  return socket == INVALID_SOCKET ? INVALID_SOCKET_DESCRIPTOR
                                  : static_cast<SocketDescriptor>(socket);
}

// By default Windows reports an ICMP "port unreachable" that answers one of our datagrams as a
// WSAECONNRESET on the next receive, which would end a UDP session whenever a listener went away.
void DisableDatagramConnectionReset(SOCKET socket) {
  BOOL reportReset = FALSE;
  DWORD bytesReturned = 0;
  (void)WSAIoctl(socket, SIO_UDP_CONNRESET, &reportReset, sizeof(reportReset), nullptr, 0,
                 &bytesReturned, nullptr, nullptr);
}

}  // namespace

SocketDescriptor OpenSocket(SocketFamily family, SocketType type, Status* optRetError) {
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

// Winsock has no socketpair(): the loopback TCP pair serves there.
Status OpenLocalStreamPair(SocketDescriptor* /*retFirst*/, SocketDescriptor* /*retSecond*/) {
  return Unimplemented;
}

void CloseSocket(SocketDescriptor descriptor) {
  if (descriptor >= 0) (void)closesocket(ToNative(descriptor));
}

// Winsock has no bound on unsent output alone: its send buffer grows with the connection's
// throughput.
Status SetUnsentOutputLowWater(SocketDescriptor /*descriptor*/, uint32_t /*numBytes*/) {
  return Unimplemented;
}

Status SetDeadPeerDetection(SocketDescriptor descriptor, uint32_t idleSeconds,
                            uint32_t intervalSeconds, uint32_t /*numProbes*/,
                            uint32_t unacknowledgedSeconds) {
  // Windows sets the probes' times together and keeps their count its own (ten).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<u_long>(intervalSeconds) * 1000;
  DWORD returned = 0;
  if (WSAIoctl(ToNative(descriptor), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return LastError();
  }
#ifdef TCP_MAXRT
  return SetIntOption(ToNative(descriptor), IPPROTO_TCP, TCP_MAXRT,
                      static_cast<int>(unacknowledgedSeconds));
#else
  (void)unacknowledgedSeconds;
  return StatusOK;
#endif
}

// Windows' SIO_TCP_INFO tells no time of the last acknowledgement.
Status GetStreamPeerState(SocketDescriptor /*descriptor*/, StreamPeerState* /*retState*/) {
  return Unimplemented;
}

// Winsock has no error queue for datagram sockets; with SIO_UDP_CONNRESET off (OpenSocket) an
// unreachable destination is not reported at all.
Status EnableDatagramErrorReports(SocketDescriptor /*descriptor*/, SocketFamily /*family*/) {
  return Unimplemented;
}

Status ReadDatagramErrorReport(SocketDescriptor /*descriptor*/, DatagramErrorReport* /*retReport*/,
                               bool* retGotOne) {
  *retGotOne = false;
  return Unimplemented;
}

bool IsDestinationErrorStatus(const Status& status) {
  static const int kCodes[] = {WSAECONNRESET, WSAECONNREFUSED, WSAEHOSTUNREACH, WSAENETUNREACH,
                               WSAEHOSTDOWN, WSAENETDOWN};
  for (const int code : kCodes) {
    if (status == ErrorStatus(code)) return true;
  }
  return false;
}

Status SetBlocking(SocketDescriptor descriptor, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(ToNative(descriptor), static_cast<long>(FIONBIO), &nonBlocking) == 0
             ? StatusOK
             : LastError();
}

Status PrepareListeningSocket(SocketDescriptor descriptor) {
  // Windows lets a listening port be reused at once anyway; SO_REUSEADDR there would let another
  // program take over our port, so ask for the opposite. Refusal is harmless.
  (void)SetIntOption(ToNative(descriptor), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  return StatusOK;
}

SocketDescriptor Accept(SocketDescriptor listener, Status* optRetError) {
  sockaddr_storage storage;
  SOCKET socket;
  do {
    int length = sizeof(storage);
    socket = accept(ToNative(listener), reinterpret_cast<sockaddr*>(&storage), &length);
  } while (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
  if (socket == INVALID_SOCKET) {
    if (optRetError != nullptr) *optRetError = LastError();
    return INVALID_SOCKET_DESCRIPTOR;
  }
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return FromSocket(socket);
}

Transfer SendGathered(SocketDescriptor descriptor, const IoSlice* slices, uint32_t numSlices) {
  WSABUF buffers[kMaxSendSlices];
  const uint32_t count = numSlices < kMaxSendSlices ? numSlices : kMaxSendSlices;
  for (uint32_t i = 0; i < count; ++i) {
    buffers[i].buf = static_cast<CHAR*>(const_cast<void*>(slices[i].bytes));  // only read
    buffers[i].len = static_cast<ULONG>(slices[i].numBytes);
  }
  DWORD sent = 0;
  int result;
  do {
    result = WSASend(ToNative(descriptor), buffers, static_cast<DWORD>(count), &sent, 0, nullptr,
                     nullptr);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  return TransferFromResult(result == SOCKET_ERROR ? -1 : static_cast<int64_t>(sent));
}

Transfer ReceiveFrom(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize,
                     IPAddressAndPort* optRetSource) {
  sockaddr_storage storage;
  int result;
  do {
    std::memset(&storage, 0, sizeof(storage));
    int length = sizeof(storage);
    result = recvfrom(ToNative(descriptor), static_cast<char*>(buffer), ToNativeSize(bufferSize), 0,
                      reinterpret_cast<sockaddr*>(&storage), &length);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  // A datagram longer than the buffer fails with WSAEMSGSIZE (and is consumed): the error the
  // kit reports for it on every platform.
  const bool truncated = result == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE;
  if ((result != SOCKET_ERROR || truncated) && optRetSource != nullptr) {
    *optRetSource = FromSockAddr(storage);
  }
  Transfer transfer = TransferFromResult(result);
  transfer.truncated = truncated;
  return transfer;
}

// WSAPoll reports a graceful close as POLLHUP once nothing is left unread in front of it.
bool PollSeesCloseBehindUnreadInput() { return false; }

Status Poll(PollEntry* entries, uint32_t numEntries, int64_t timeoutMillis) {
  const INT timeout =
      timeoutMillis < 0 ? -1 : static_cast<INT>(timeoutMillis > INT_MAX ? INT_MAX : timeoutMillis);
  for (uint32_t i = 0; i < numEntries; ++i) {
    entries[i].readable = entries[i].writable = entries[i].exception = entries[i].hungUp = false;
  }
  if (numEntries == 0) {
    // WSAPoll refuses an empty set; a wait without sockets is a plain sleep.
    Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    return StatusOK;
  }
  // Kept per thread and reused, so a steady loop allocates nothing here.
  thread_local std::vector<WSAPOLLFD> fdStorage;
  if (fdStorage.size() < numEntries) fdStorage.resize(numEntries);
  WSAPOLLFD* fds = fdStorage.data();
  for (uint32_t i = 0; i < numEntries; ++i) {
    fds[i].fd = ToNative(entries[i].descriptor);
    // WSAPoll refuses POLLPRI; errors (POLLERR, POLLHUP) are reported whatever is asked for.
    SHORT events = 0;
    if (entries[i].watchRead) events |= POLLRDNORM;
    if (entries[i].watchWrite) events |= POLLWRNORM;
    fds[i].events = events;
    fds[i].revents = 0;
  }
  const int result = WSAPoll(fds, static_cast<ULONG>(numEntries), timeout);
  if (result == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    return error == WSAEINTR ? StatusOK : ErrorStatus(error);
  }
  for (uint32_t i = 0; i < numEntries; ++i) {
    const SHORT revents = result > 0 ? fds[i].revents : 0;
    // As select() reports them: an error or hang-up makes the socket readable and writable, and
    // a failed connect shows in the exception set.
    const bool broken = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    entries[i].readable =
        entries[i].watchRead && ((revents & (POLLRDNORM | POLLRDBAND)) != 0 || broken);
    entries[i].writable = entries[i].watchWrite && ((revents & POLLWRNORM) != 0 || broken);
    entries[i].exception = entries[i].watchException && (revents & (POLLERR | POLLNVAL)) != 0;
    // WSAPoll reports a peer's graceful close as POLLHUP, asked for or not.
    entries[i].hungUp = entries[i].watchHangUp && broken;
  }
  return StatusOK;
}

String DescribeError(int errorCode) {
  char text[256] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(errorCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                     sizeof(text), nullptr);
  String result(text, static_cast<uint32_t>(length));
  // System messages end in ".\r\n"; the kit's texts are single lines.
  return result.Trim();
}

Status AddressInUseStatus() { return ErrorStatus(WSAEADDRINUSE); }

Status NoBufferSpaceStatus() { return ErrorStatus(WSAENOBUFS); }

}  // namespace kit::kit_private::socket_ops
