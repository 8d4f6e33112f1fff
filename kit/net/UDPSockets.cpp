/*
 * Implements the UDP functions declared in the header as thin wrappers over socket_ops: each
 * checks the socket's descriptor, and where it applies the destination or group, returning
 * BadArgument before any system call, then forwards to socket_ops with the socket's family where
 * that needs it. Joining and leaving a group share ChangeMembership, which differs only in its
 * join flag. ReceiveDatagram turns a truncated transfer into DatagramTooLong before the usual
 * IoResult conversion.
 */
#include "kit/net/UDPSockets.h"

#include "kit/net/detail/SocketOps.h"

namespace kit {

namespace socket_ops = kit_private::socket_ops;

namespace {

Status ChangeMembership(const ConstSocketRef& socket, const IPAddress& group,
                        const IPAddress& localInterface, bool join) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  // Both a missing socket and a group that is not multicast are refused before socket_ops sees
  // them.
  if (descriptor < 0 || !group.IsMulticast()) return BadArgument;
  return socket_ops::ChangeMulticastMembership(descriptor, socket->GetFamily(), group,
                                               localInterface, join);
}

}  // namespace

ConstSocketRef CreateDatagramSocket(SocketFamily family) {
  Status error;
  const SocketDescriptor descriptor =
      socket_ops::OpenSocket(family, socket_ops::SocketType::Datagram, &error);
  if (descriptor < 0) return ConstSocketRef(error);
  return AdoptSocketDescriptor(descriptor, family);
}

Status BindUDPSocket(const ConstSocketRef& socket, uint16_t port, uint16_t* optRetPort,
                     const IPAddress& optFrom, bool allowShared) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  // Sharing is allowed before Bind, since the bind is where the port is claimed.
  if (allowShared) {
    const Status status = socket_ops::AllowSharedBind(descriptor);
    if (status.IsError()) return status;
  }
  Status status =
      socket_ops::Bind(descriptor, socket->GetFamily(), IPAddressAndPort(optFrom, port));
  if (status.IsError()) return status;
  // The bound port is read back only when asked for; with port 0 it is the one the system picked,
  // and a failed read fails the whole call even though the bind stands.
  if (optRetPort != nullptr) {
    IPAddressAndPort boundTo;
    status = socket_ops::GetLocalAddress(descriptor, &boundTo);
    if (status.IsError()) return status;
    *optRetPort = boundTo.GetPort();
  }
  return StatusOK;
}

IoResult SendDatagram(const ConstSocketRef& socket, const void* bytes, uint32_t numBytes,
                      const IPAddressAndPort& destination) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  // An invalid destination is refused before any send.
  if (descriptor < 0 || !destination.IsValid()) return BadArgument;
  return socket_ops::ToIoResult(socket_ops::SendTo(
      descriptor, socket->GetFamily(), bytes, socket_ops::ClampToByteCount(numBytes), destination));
}

bool IsNoBufferSpace(const Status& sendStatus) {
  return sendStatus.IsError() && sendStatus == socket_ops::NoBufferSpaceStatus();
}

Status EnableDatagramErrorReports(const ConstSocketRef& socket) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::EnableDatagramErrorReports(descriptor, socket->GetFamily());
}

Status ReadDatagramErrorReport(const ConstSocketRef& socket, DatagramErrorReport& retReport,
                               bool& retGotOne) {
  // Cleared first so that retGotOne is false on every failure path, including BadArgument.
  retGotOne = false;
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::ReadDatagramErrorReport(descriptor, &retReport, &retGotOne);
}

bool IsDestinationError(const Status& status) {
  return status.IsError() && socket_ops::IsDestinationErrorStatus(status);
}

Status SetSendBufferSize(const ConstSocketRef& socket, uint32_t numBytes) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::SetSendBufferSize(descriptor, numBytes);
}

Status GetSendBufferSize(const ConstSocketRef& socket, uint32_t& retNumBytes) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::GetSendBufferSize(descriptor, &retNumBytes);
}

IoResult ReceiveDatagram(const ConstSocketRef& socket, void* buffer, uint32_t bufferSize,
                         IPAddressAndPort* optRetSource) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  const socket_ops::Transfer transfer = socket_ops::ReceiveFrom(
      descriptor, buffer, socket_ops::ClampToByteCount(bufferSize), optRetSource);
  // Truncation takes precedence: the caller gets DatagramTooLong whatever ToIoResult would have
  // made of the transfer.
  if (transfer.truncated) return DatagramTooLong;
  return socket_ops::ToIoResult(transfer);
}

Status JoinMulticastGroup(const ConstSocketRef& socket, const IPAddress& group,
                          const IPAddress& optLocalInterface) {
  return ChangeMembership(socket, group, optLocalInterface, true);
}

Status LeaveMulticastGroup(const ConstSocketRef& socket, const IPAddress& group,
                           const IPAddress& optLocalInterface) {
  return ChangeMembership(socket, group, optLocalInterface, false);
}

}  // namespace kit
