#ifndef KIT_NET_SOCKET_H
#define KIT_NET_SOCKET_H

#include <cstdint>

#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// A socket descriptor as the platform gives it, widened so that every platform's handle fits and
// "no socket" is negative everywhere.
using SocketDescriptor = int64_t;
inline constexpr SocketDescriptor INVALID_SOCKET_DESCRIPTOR = -1;

// The address family of a socket. The kit's IPv6 sockets are dual-stack: they reach IPv4 peers
// through IPv4-mapped addresses, so one socket serves both families.
enum class SocketFamily : uint8_t { IPv4, IPv6 };

// A reference-counted socket descriptor: the descriptor is closed when the last reference goes.
// Sockets are shared by ConstSocketRef (the socket functions take and return those), so a socket
// may be watched by a wait set, held by a data I/O and carried in a Message at the same time.
class Socket : public RefCountable {
 public:
  // okToClose false: the descriptor belongs to someone else and is left open.
  Socket(SocketDescriptor descriptor, SocketFamily family, bool okToClose = true)
      : descriptor_(descriptor), family_(family), okToClose_(okToClose) {}
  ~Socket() override;

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketDescriptor GetFileDescriptor() const { return descriptor_; }
  SocketFamily GetFamily() const { return family_; }
  bool IsValid() const { return descriptor_ >= 0; }

 private:
  SocketDescriptor descriptor_;
  SocketFamily family_;
  bool okToClose_;
};

using ConstSocketRef = ConstRef<Socket>;
using SocketRef = Ref<Socket>;

// A reference that holds no socket, for accessors that return a reference to a socket.
const ConstSocketRef& GetNullSocket();

// Wraps a descriptor the kit has just opened; when no Socket object can be had the descriptor is
// closed, the out-of-memory line is logged and the reference carries "Out of Memory".
ConstSocketRef AdoptSocketDescriptor(SocketDescriptor descriptor, SocketFamily family);

// The descriptor of a socket reference, or INVALID_SOCKET_DESCRIPTOR for an empty one.
inline SocketDescriptor GetSocketDescriptor(const ConstSocketRef& socket) {
  return socket ? socket->GetFileDescriptor() : INVALID_SOCKET_DESCRIPTOR;
}

// Puts the socket into blocking or non-blocking mode. "Bad Argument" for an empty reference or
// an invalid descriptor; the platform's error text when the mode cannot be set.
Status SetSocketBlocking(const ConstSocketRef& socket, bool blocking);

// Makes an IPv6 socket IPv6-only (true) or dual-stack again (false). An IPv6-only socket neither
// takes IPv4 traffic nor holds the IPv4 side of its port, so that a port taken by another
// program's IPv4 socket does not stop it from binding. Call it before binding. "Bad Argument"
// for an empty reference or a socket that is not IPv6; the platform's error text otherwise.
Status SetSocketIPv6Only(const ConstSocketRef& socket, bool ipv6Only);

}  // namespace kit

#endif
