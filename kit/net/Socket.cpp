/*
 * Ties descriptors to reference-counted Socket objects, and checks a reference before handing its
 * descriptor to the platform operations.
 */
#include "kit/net/Socket.h"

#include "kit/net/detail/SocketOps.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace socket_ops = kit_private::socket_ops;

Socket::~Socket() {
  // A non-owning Socket, or one holding a negative descriptor, never closes anything.
  if (okToClose_ && descriptor_ >= 0) socket_ops::CloseSocket(descriptor_);
}

const ConstSocketRef& GetNullSocket() {
  // Built once, so the returned reference stays valid for every caller.
  static const ConstSocketRef nullSocket;
  return nullSocket;
}

ConstSocketRef AdoptSocketDescriptor(SocketDescriptor descriptor, SocketFamily family) {
  if (descriptor < 0) return ConstSocketRef(BadArgument);
  const Ref<Socket> socket = KIT_NEW_REF(Socket)(descriptor, family);
  // The descriptor is closed either way, so the caller never closes it after this call.
  if (!socket) socket_ops::CloseSocket(descriptor);  // adopted even when no Socket could be had
  return socket;
}

Status SetSocketBlocking(const ConstSocketRef& socket, bool blocking) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::SetBlocking(descriptor, blocking);
}

Status SetSocketIPv6Only(const ConstSocketRef& socket, bool ipv6Only) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  // The IPv6-only option exists only on IPv6 sockets, so any other socket is refused before a
  // system call.
  if (descriptor < 0 || socket->GetFamily() != SocketFamily::IPv6) return BadArgument;
  return socket_ops::SetIPv6Only(descriptor, ipv6Only);
}

}  // namespace kit
