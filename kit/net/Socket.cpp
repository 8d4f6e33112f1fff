#include "kit/net/Socket.h"

#include <new>

#include "kit/net/detail/SocketOps.h"
#include "kit/support/Log.h"

namespace kit {

namespace socket_ops = kit_private::socket_ops;

Socket::~Socket() {
  if (okToClose_ && descriptor_ >= 0) socket_ops::CloseSocket(descriptor_);
}

const ConstSocketRef& GetNullSocket() {
  static const ConstSocketRef nullSocket;
  return nullSocket;
}

ConstSocketRef AdoptSocketDescriptor(SocketDescriptor descriptor, SocketFamily family) {
  if (descriptor < 0) return ConstSocketRef(BadArgument);
  Socket* socket = new (std::nothrow) Socket(descriptor, family);
  if (socket == nullptr) {
    socket_ops::CloseSocket(descriptor);
    KIT_WARN_OUT_OF_MEMORY();
    return ConstSocketRef(OutOfMemory);
  }
  return ConstSocketRef(socket);
}

Status SetSocketBlocking(const ConstSocketRef& socket, bool blocking) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::SetBlocking(descriptor, blocking);
}

}  // namespace kit
