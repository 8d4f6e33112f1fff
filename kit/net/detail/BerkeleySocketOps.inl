// The socket calls that read the same on every platform: Winsock and the POSIX sockets share the
// Berkeley interface and differ only in the descriptor type, where the last error is kept, which
// error codes mean "try again" and the size type of a transfer. Each platform file includes this
// file after its socket headers and after defining, in an unnamed namespace inside
// kit::kit_private::socket_ops, these primitives:
//
//   NativeSocket                      the platform's descriptor type
//   NativeSocket ToNative(SocketDescriptor)
//   int LastErrorCode()               the error of the last failed socket call
//   bool IsInterrupted(int error)     a call cut short by a signal, to be repeated
//   bool IsWouldBlock(int error)      a non-blocking call that had nothing to give or no room
//   bool IsConnectInProgress(int error)  a connect that goes on in the background
//   ToNativeSize(uint32_t)            a byte count as the platform's send and receive take it
//   kSendFlags                        flags of every send (no SIGPIPE where there is one)
//   kShutdownBothDirections           shutdown()'s "both directions"
//
// The platform file keeps what really differs: opening, accepting and closing sockets, blocking
// mode, listening-port reuse, truncated datagrams, waiting and error texts.

#ifndef KIT_NET_DETAIL_BERKELEYSOCKETOPS_INL
#define KIT_NET_DETAIL_BERKELEYSOCKETOPS_INL

#include <cstdint>
#include <cstring>

#include "kit/net/detail/SockAddrConversion.h"
#include "kit/net/detail/SocketOps.h"

namespace kit::kit_private::socket_ops {

namespace {

using sockaddr_conversion::FromSockAddr;
using sockaddr_conversion::ToSockAddr;

Status LastError() { return ErrorStatus(LastErrorCode()); }

// Winsock takes option values as char pointers; POSIX takes any pointer.
Status SetIntOption(NativeSocket native, int level, int option, int value) {
  return setsockopt(native, level, option, reinterpret_cast<const char*>(&value),
                    sizeof(value)) == 0
             ? StatusOK
             : LastError();
}

// result: what a send or receive call returned (negative when it failed).
Transfer TransferFromResult(int64_t result) {
  Transfer transfer;
  if (result >= 0) {
    transfer.numBytes = result;
    return transfer;
  }
  const int error = LastErrorCode();
  if (IsWouldBlock(error)) {
    transfer.wouldBlock = true;
  } else {
    transfer.status = ErrorStatus(error);
  }
  return transfer;
}

}  // namespace

Status AllowSharedBind(SocketDescriptor descriptor) {
  return SetIntOption(ToNative(descriptor), SOL_SOCKET, SO_REUSEADDR, 1);
}

Status SetNoDelay(SocketDescriptor descriptor, bool noDelay) {
  return SetIntOption(ToNative(descriptor), IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

Status SetIPv6Only(SocketDescriptor descriptor, bool ipv6Only) {
  return SetIntOption(ToNative(descriptor), IPPROTO_IPV6, IPV6_V6ONLY, ipv6Only ? 1 : 0);
}

Status SetSendBufferSize(SocketDescriptor descriptor, uint32_t numBytes) {
  const uint32_t clamped = numBytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : numBytes;
  return SetIntOption(ToNative(descriptor), SOL_SOCKET, SO_SNDBUF, static_cast<int>(clamped));
}

Status GetSendBufferSize(SocketDescriptor descriptor, uint32_t* retNumBytes) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(ToNative(descriptor), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&value),
                 &length) != 0) {
    return LastError();
  }
  *retNumBytes = value > 0 ? static_cast<uint32_t>(value) : 0;
  return StatusOK;
}

Status Bind(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!ToSockAddr(address, family, true, storage, length)) return BadArgument;
  if (bind(ToNative(descriptor), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return LastError();
  }
  return StatusOK;
}

Status Listen(SocketDescriptor descriptor, int backlog) {
  return listen(ToNative(descriptor), backlog) == 0 ? StatusOK : LastError();
}

Status Connect(SocketDescriptor descriptor, SocketFamily family, const IPAddressAndPort& address,
               bool* retInProgress) {
  *retInProgress = false;
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!ToSockAddr(address, family, false, storage, length)) return BadArgument;
  if (connect(ToNative(descriptor), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    return StatusOK;
  }
  const int error = LastErrorCode();
  if (IsConnectInProgress(error)) {
    *retInProgress = true;
    return StatusOK;
  }
  return ErrorStatus(error);
}

Status GetPendingError(SocketDescriptor descriptor) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(ToNative(descriptor), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return LastError();
  }
  return error == 0 ? StatusOK : ErrorStatus(error);
}

Status GetLocalAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  socklen_t length = sizeof(storage);
  if (getsockname(ToNative(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return LastError();
  }
  *retAddress = FromSockAddr(storage);
  return StatusOK;
}

Status GetPeerAddress(SocketDescriptor descriptor, IPAddressAndPort* retAddress) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  socklen_t length = sizeof(storage);
  if (getpeername(ToNative(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return LastError();
  }
  *retAddress = FromSockAddr(storage);
  return StatusOK;
}

Status ShutdownBothDirections(SocketDescriptor descriptor) {
  return shutdown(ToNative(descriptor), kShutdownBothDirections) == 0 ? StatusOK : LastError();
}

Transfer Send(SocketDescriptor descriptor, const void* bytes, uint32_t numBytes) {
  int64_t result;
  do {
    result = send(ToNative(descriptor), static_cast<const char*>(bytes), ToNativeSize(numBytes),
                  kSendFlags);
  } while (result < 0 && IsInterrupted(LastErrorCode()));
  return TransferFromResult(result);
}

Transfer Receive(SocketDescriptor descriptor, void* buffer, uint32_t bufferSize) {
  int64_t result;
  do {
    result = recv(ToNative(descriptor), static_cast<char*>(buffer), ToNativeSize(bufferSize), 0);
  } while (result < 0 && IsInterrupted(LastErrorCode()));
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
  int64_t result;
  do {
    result = sendto(ToNative(descriptor), static_cast<const char*>(bytes), ToNativeSize(numBytes),
                    kSendFlags, reinterpret_cast<const sockaddr*>(&storage), length);
  } while (result < 0 && IsInterrupted(LastErrorCode()));
  return TransferFromResult(result);
}

Status ChangeMulticastMembership(SocketDescriptor descriptor, SocketFamily family,
                                 const IPAddress& group, const IPAddress& ipv4Interface,
                                 bool join) {
  const NativeSocket native = ToNative(descriptor);
  if (group.IsIPv4()) {
    ip_mreq request;
    std::memset(&request, 0, sizeof(request));
    request.imr_multiaddr.s_addr = htonl(group.GetIPv4AddressAsUint32());
    request.imr_interface.s_addr =
        htonl(ipv4Interface.IsIPv4() ? ipv4Interface.GetIPv4AddressAsUint32() : 0u);
    const int option = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    if (setsockopt(native, IPPROTO_IP, option, reinterpret_cast<const char*>(&request),
                   sizeof(request)) != 0) {
      return LastError();
    }
    return StatusOK;
  }
  if (family != SocketFamily::IPv6) return BadArgument;
  ipv6_mreq request;
  std::memset(&request, 0, sizeof(request));
  uint8_t bytes[16];
  group.GetBytes(bytes);
  std::memcpy(&request.ipv6mr_multiaddr, bytes, sizeof(bytes));
  request.ipv6mr_interface = group.HasInterfaceIndex() ? group.GetInterfaceIndex() : 0;
  const int option = join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP;
  if (setsockopt(native, IPPROTO_IPV6, option, reinterpret_cast<const char*>(&request),
                 sizeof(request)) != 0) {
    return LastError();
  }
  return StatusOK;
}

Status ResolveName(const char* name, Queue<IPAddress>& retAddresses) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int error = getaddrinfo(name, nullptr, &hints, &results);
  if (error != 0) return error == EAI_MEMORY ? OutOfMemory : Status("Host name not found");
  Status status;
  for (const addrinfo* entry = results; entry != nullptr && status.IsOK(); entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    const IPAddressAndPort found = FromSockAddr(storage);
    if (found.GetIPAddress().IsValid()) status = retAddresses.AddTail(found.GetIPAddress());
  }
  freeaddrinfo(results);
  return status;
}

}  // namespace kit::kit_private::socket_ops

#endif
