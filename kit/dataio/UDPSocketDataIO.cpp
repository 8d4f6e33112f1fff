/*
 * Implements the UDP data I/O by passing each call to the datagram functions on the held socket.
 * Write alone sends one datagram to every destination in the list and folds their results into
 * one. Both setters build a complete new list before swapping it in.
 */
#include "kit/dataio/UDPSocketDataIO.h"

#include "kit/net/UDPSockets.h"

namespace kit {

UDPSocketDataIO::UDPSocketDataIO(const ConstSocketRef& socket, bool blocking) : socket_(socket) {
  // An empty or broken socket is reported by the first read or write instead.
  (void)SetSocketBlocking(socket_, blocking);
}

IoResult UDPSocketDataIO::Read(void* buffer, uint32_t size) {
  return ReceiveDatagram(socket_, buffer, size);
}

IoResult UDPSocketDataIO::ReadFrom(void* buffer, uint32_t size, IPAddressAndPort& retSource) {
  return ReceiveDatagram(socket_, buffer, size, &retSource);
}

IoResult UDPSocketDataIO::WriteTo(const void* buffer, uint32_t size,
                                  const IPAddressAndPort& destination) {
  // Checked before the socket, so an oversized datagram is refused even on a shut-down channel.
  if (size > maximumPacketSize_) return BadArgument;
  return SendDatagram(socket_, buffer, size, destination);
}

IoResult UDPSocketDataIO::Write(const void* buffer, uint32_t size) {
  if (size > maximumPacketSize_) return BadArgument;
  if (!socket_) return BadObject;
  // An empty list starts as accepted, so the loop never runs and the full size comes back.
  bool anyAccepted = destinations_.IsEmpty();
  bool anyWouldBlock = false;
  Status firstError;
  for (const IPAddressAndPort& destination : destinations_) {
    const IoResult result = SendDatagram(socket_, buffer, size, destination);
    if (result.IsError()) {
      firstError |= result.GetStatus();
    } else if (result.GetByteCount() > 0 || size == 0) {
      anyAccepted = true;
    } else {
      anyWouldBlock = true;
    }
  }
  // Precedence: one acceptance beats any error. For example, destination A fails and B takes the
  // datagram: the result is the full size. If A would block and B fails, the result is 0.
  if (anyAccepted) return static_cast<int32_t>(size);
  if (anyWouldBlock) return 0;
  return firstError;
}

Status UDPSocketDataIO::SetPacketSendDestinations(const Queue<IPAddressAndPort>& destinations) {
  // Filling a separate queue means an allocation failure partway through leaves destinations_ as
  // it was.
  Queue<IPAddressAndPort> copy;
  Status status = copy.EnsureSize(destinations.GetNumItems());
  for (uint32_t i = 0; status.IsOK() && i < destinations.GetNumItems(); ++i) {
    status = copy.AddTail(destinations[i]);
  }
  if (status.IsOK()) destinations_.SwapContents(copy);
  return status;
}

Status UDPSocketDataIO::SetPacketSendDestination(const IPAddressAndPort& destination) {
  Queue<IPAddressAndPort> single;
  const Status status = single.AddTail(destination);
  if (status.IsOK()) destinations_.SwapContents(single);
  return status;
}

}  // namespace kit
