/*
 * Implements the TCP functions declared in the header on top of the socket_ops layer: each public
 * function checks its socket with GetSocketDescriptor, runs one or more socket_ops steps in order
 * and turns the first failing Status into its result, an empty ConstSocketRef carrying that Status
 * where a socket is created. Connect is StartAsyncConnect, then a SocketWaitSet wait and
 * FinalizeAsyncConnect when the connect did not finish at once, then a switch back to blocking
 * mode. CreateSocketPair builds a loopback listener with CreateAcceptingSocket and connects to it
 * with Connect. AcceptPairedConnection then takes only the connection whose peer address matches
 * the client's local address. CreateLocalSocketPair falls back to CreateSocketPair when socket_ops
 * reports Unimplemented for a local stream pair.
 */
#include "kit/net/TCPSockets.h"

#include <cstdint>

#include "kit/net/HostNames.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/detail/SocketOps.h"

namespace kit {

namespace socket_ops = kit_private::socket_ops;

namespace {

// A local process could connect to the temporary listener of a socket pair before we do; its
// connections are turned away, but only this many before we give up.
constexpr int kMaxStrangersAtSocketPairListener = 32;

// Opens a socket of the given family and type and wraps its descriptor; on failure the Status from
// socket_ops rides in the empty reference, so callers can test it with ! and return it unchanged.
ConstSocketRef OpenSocketOf(SocketFamily family, socket_ops::SocketType type) {
  Status error;
  const SocketDescriptor descriptor = socket_ops::OpenSocket(family, type, &error);
  if (descriptor < 0) return ConstSocketRef(error);
  return AdoptSocketDescriptor(descriptor, family);
}

// A listener on an open (not yet bound) socket.
ConstSocketRef MakeListening(ConstSocketRef socket, const IPAddress& interfaceAddress,
                             uint16_t port, int maxBacklog, uint16_t* optRetPort) {
  const SocketDescriptor descriptor = socket->GetFileDescriptor();
  const SocketFamily family = socket->GetFamily();
  // Each step runs only after the earlier ones succeeded, so status ends as the first failure;
  // Listen needs the socket bound first.
  Status status = socket_ops::PrepareListeningSocket(descriptor);
  if (status.IsOK()) {
    status = socket_ops::Bind(descriptor, family, IPAddressAndPort(interfaceAddress, port));
  }
  if (status.IsOK()) status = socket_ops::Listen(descriptor, maxBacklog);
  IPAddressAndPort boundTo;
  // The bound address is read back because port 0 lets the system pick the port, and that chosen
  // port is what *optRetPort receives; the read runs even without optRetPort, so its failure fails
  // the listener too.
  if (status.IsOK()) status = socket_ops::GetLocalAddress(descriptor, &boundTo);
  if (status.IsError()) return ConstSocketRef(status);
  if (optRetPort != nullptr) *optRetPort = boundTo.GetPort();
  return socket;
}

// Accepts from a socket pair's listener until the connection from `client` arrives.
ConstSocketRef AcceptPairedConnection(const ConstSocketRef& listener,
                                      const ConstSocketRef& client) {
  IPAddressAndPort clientAddress;
  // The client's own local address is what the listener sees as the peer of the right connection,
  // so it is the key that accepted connections are matched against.
  const Status status = socket_ops::GetLocalAddress(client->GetFileDescriptor(), &clientAddress);
  if (status.IsError()) return ConstSocketRef(status);
  // Each pass accepts one connection; each connection from another process uses up one pass, and
  // after kMaxStrangersAtSocketPairListener of them the pair fails with IOError.
  for (int attempt = 0; attempt < kMaxStrangersAtSocketPairListener; ++attempt) {
    Status error;
    const SocketDescriptor descriptor = socket_ops::Accept(listener->GetFileDescriptor(), &error);
    // An Accept failure ends the search at once with the platform's error instead of trying again.
    if (descriptor < 0) return ConstSocketRef(error);
    ConstSocketRef accepted = AdoptSocketDescriptor(descriptor, listener->GetFamily());
    if (!accepted) return accepted;
    IPAddressAndPort peer;
    // A peer whose address cannot be read counts as a stranger, not as an error.
    if (socket_ops::GetPeerAddress(descriptor, &peer).IsOK() && peer == clientAddress) {
      return accepted;
    }
    // Someone else's connection: dropped as `accepted` goes out of scope.
  }
  return ConstSocketRef(IOError);
}

}  // namespace

ConstSocketRef CreateAcceptingSocket(uint16_t port, int maxBacklog, uint16_t* optRetPort,
                                     const IPAddress& interfaceAddress) {
  // With no specific interface, an IPv6 socket is tried first and an IPv4 one only if that open
  // fails; the error of the IPv4 attempt is what a double failure returns.
  if (socket_ops::IsWildcardAddress(interfaceAddress)) {
    ConstSocketRef socket = OpenSocketOf(SocketFamily::IPv6, socket_ops::SocketType::Stream);
    // A machine without IPv6 still listens on IPv4; any other failure is reported as it is.
    if (!socket) socket = OpenSocketOf(SocketFamily::IPv4, socket_ops::SocketType::Stream);
    if (!socket) return socket;
    // Any wildcard form of interfaceAddress is passed on as INVALID_IP_ADDRESS, so Bind sees one
    // form for every interface whichever family was opened.
    return MakeListening(socket, INVALID_IP_ADDRESS, port, maxBacklog, optRetPort);
  }
  // A specific address picks the family that can bind it: an IPv4 address needs an IPv4 socket.
  const SocketFamily family = interfaceAddress.IsIPv4() ? SocketFamily::IPv4 : SocketFamily::IPv6;
  ConstSocketRef socket = OpenSocketOf(family, socket_ops::SocketType::Stream);
  if (!socket) return socket;
  return MakeListening(socket, interfaceAddress, port, maxBacklog, optRetPort);
}

ConstSocketRef AcceptConnection(const ConstSocketRef& listener, IPAddress* optRetInterfaceAddress) {
  const SocketDescriptor listenerDescriptor = GetSocketDescriptor(listener);
  // A reference without a usable descriptor is refused before any system call.
  if (listenerDescriptor < 0) return ConstSocketRef(BadArgument);
  Status error;
  const SocketDescriptor descriptor = socket_ops::Accept(listenerDescriptor, &error);
  if (descriptor < 0) return ConstSocketRef(error);
  // The accepted socket is labelled with the listener's family, so a dual-stack IPv6 listener
  // gives IPv6-labelled sockets even for IPv4 clients.
  ConstSocketRef accepted = AdoptSocketDescriptor(descriptor, listener->GetFamily());
  if (!accepted) return accepted;
  // If switching to non-blocking fails, the accepted connection is dropped and only the error is
  // returned.
  const Status status = socket_ops::SetBlocking(descriptor, false);
  if (status.IsError()) return ConstSocketRef(status);
  // A failure to read the local address does not fail the accept; the caller gets
  // INVALID_IP_ADDRESS instead.
  if (optRetInterfaceAddress != nullptr) {
    IPAddressAndPort local;
    *optRetInterfaceAddress = socket_ops::GetLocalAddress(descriptor, &local).IsOK()
                                  ? local.GetIPAddress()
                                  : INVALID_IP_ADDRESS;
  }
  return accepted;
}

ConstSocketRef StartAsyncConnect(const IPAddressAndPort& destination, bool& retIsReady) {
  // Cleared first so that retIsReady is false on every failure path.
  retIsReady = false;
  // An invalid destination is refused before any socket is opened.
  if (!destination.IsValid()) return ConstSocketRef(BadArgument);
  const SocketFamily family =
      destination.GetIPAddress().IsIPv4() ? SocketFamily::IPv4 : SocketFamily::IPv6;
  ConstSocketRef socket = OpenSocketOf(family, socket_ops::SocketType::Stream);
  if (!socket) return socket;
  const SocketDescriptor descriptor = socket->GetFileDescriptor();
  // Non-blocking before Connect so that Connect returns at once; inProgress then tells whether the
  // handshake is still running.
  Status status = socket_ops::SetBlocking(descriptor, false);
  bool inProgress = false;
  if (status.IsOK()) status = socket_ops::Connect(descriptor, family, destination, &inProgress);
  if (status.IsError()) return ConstSocketRef(status);
  // True only when Connect succeeded without reporting the handshake as still in progress.
  retIsReady = !inProgress;
  return socket;
}

Status FinalizeAsyncConnect(const ConstSocketRef& socket) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  // A failed connect reports its reason as the socket's pending error, so that is checked before
  // anything else.
  const Status pending = socket_ops::GetPendingError(descriptor);
  if (pending.IsError()) return pending;
  // No pending error can also mean the connect is still going on (or its error was collected
  // already); only a peer address proves the connection.
  IPAddressAndPort peer;
  // The Status of the peer lookup is the result: OK means connected, an error means not connected.
  return socket_ops::GetPeerAddress(descriptor, &peer);
}

// An immediate success skips the wait; otherwise the socket is watched for writability or an
// exception until the deadline, and FinalizeAsyncConnect decides whether either meant success.
ConstSocketRef Connect(const IPAddressAndPort& destination, uint64_t timeoutMicros) {
  bool isReady = false;
  ConstSocketRef socket = StartAsyncConnect(destination, isReady);
  if (!socket) return socket;
  if (!isReady) {
    const uint64_t now = GetMonotonicMicros();
    // SaturatingTimeAdd keeps now plus timeoutMicros from wrapping; the deadline test in the loop
    // is skipped when the result is TIME_NEVER.
    const uint64_t deadline = SaturatingTimeAdd(now, timeoutMicros);
    SocketWaitSet waitSet;
    while (true) {
      // The watches are renewed before every wait, and |= collects the three Statuses so one check
      // covers all of them.
      Status status = waitSet.WatchForWrite(socket);
      status |= waitSet.WatchForException(socket);
      status |= waitSet.WaitForEvents(deadline);
      if (status.IsError()) return ConstSocketRef(status);
      if (waitSet.IsWritable(socket) || waitSet.HasException(socket)) {
        status = FinalizeAsyncConnect(socket);
        if (status.IsError()) return ConstSocketRef(status);
        break;
      }
      // WaitForEvents can return without the socket being ready, so the loop repeats until the
      // clock reaches the deadline.
      if (deadline != TIME_NEVER && GetMonotonicMicros() >= deadline) {
        return ConstSocketRef(TimedOut);
      }
    }
  }
  // The socket is handed back blocking both when the connect finished at once and when it was
  // waited for.
  const Status status = SetSocketBlocking(socket, true);
  if (status.IsError()) return ConstSocketRef(status);
  return socket;
}

bool IsAddressInUse(const Status& status) {
  // IsError is tested first so that an OK status never matches, whatever AddressInUseStatus holds.
  return status.IsError() && status == socket_ops::AddressInUseStatus();
}

Status CreateSocketPair(ConstSocketRef& retSocket1, ConstSocketRef& retSocket2, bool blocking) {
  // Both results are reset first so that every failure path leaves them empty.
  retSocket1.Reset();
  retSocket2.Reset();
  IPAddress loopback = IPV4_LOOPBACK_ADDRESS;
  uint16_t port = 0;
  // Port 0 and a backlog of 1: the system picks a free port, and only the pair's one connection is
  // expected, with strangers turned away by AcceptPairedConnection.
  ConstSocketRef listener = CreateAcceptingSocket(0, 1, &port, loopback);
  if (!listener) {
    loopback = IPV6_LOOPBACK_ADDRESS;  // a machine without IPv4 loopback
    listener = CreateAcceptingSocket(0, 1, &port, loopback);
    if (!listener) return listener.GetStatus();
  }

  ConstSocketRef client = Connect(IPAddressAndPort(loopback, port));
  if (!client) return client.GetStatus();
  ConstSocketRef server = AcceptPairedConnection(listener, client);
  if (!server) return server.GetStatus();

  // The same settings go on both ends: no Nagle delay so single wake-up bytes leave at once, and
  // the requested blocking mode. The listener is released when the function returns, leaving only
  // the two connected ends.
  for (const ConstSocketRef* end : {&client, &server}) {
    const SocketDescriptor descriptor = (*end)->GetFileDescriptor();
    Status status = socket_ops::SetNoDelay(descriptor, true);
    status |= socket_ops::SetBlocking(descriptor, blocking);
    if (status.IsError()) return status;
  }
  // The results are filled only after every step succeeded.
  retSocket1 = client;
  retSocket2 = server;
  return StatusOK;
}

Status CreateLocalSocketPair(ConstSocketRef& retSocket1, ConstSocketRef& retSocket2,
                             bool blocking) {
  retSocket1.Reset();
  retSocket2.Reset();
  SocketDescriptor ends[2] = {INVALID_SOCKET_DESCRIPTOR, INVALID_SOCKET_DESCRIPTOR};
  const Status opened = socket_ops::OpenLocalStreamPair(&ends[0], &ends[1]);
  // Unimplemented means no local stream pair on this platform; the loopback TCP pair is built
  // instead, with the same results.
  if (opened == Unimplemented) return CreateSocketPair(retSocket1, retSocket2, blocking);
  if (opened.IsError()) return opened;
  // The family is only a label here: nothing addresses these ends.
  ConstSocketRef first = AdoptSocketDescriptor(ends[0], SocketFamily::IPv4);
  ConstSocketRef second = AdoptSocketDescriptor(ends[1], SocketFamily::IPv4);
  // If either adoption failed its Status is returned, the first end's taking precedence.
  if (!first || !second) return !first ? first.GetStatus() : second.GetStatus();
  Status status = socket_ops::SetBlocking(ends[0], blocking);
  status |= socket_ops::SetBlocking(ends[1], blocking);
  if (status.IsError()) return status;
  retSocket1 = first;
  retSocket2 = second;
  return StatusOK;
}

IoResult SendStreamData(const ConstSocketRef& socket, const void* bytes, uint32_t numBytes) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  // A zero-length send returns 0 without a system call, the same value a would-block gives.
  if (numBytes == 0) return 0;
  return socket_ops::ToIoResult(
      socket_ops::Send(descriptor, bytes, socket_ops::ClampToByteCount(numBytes)));
}

IoResult SendStreamDataGathered(const ConstSocketRef& socket, const IoSlice* slices,
                                uint32_t numSlices) {
  // The header's slice limit and the one socket_ops accepts must be equal, or the loop below could
  // hand socket_ops more slices than it takes.
  static_assert(kMaxStreamSendSlices == socket_ops::kMaxSendSlices, "one limit for both layers");
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  if (numSlices == 0) return 0;
  // The count is reported as an IoResult: keep the total within what it can carry.
  uint32_t count = 0;
  uint64_t total = 0;
  // Takes slices from the front while the running total stays within ClampToByteCount(UINT32_MAX),
  // at most kMaxStreamSendSlices of them; e.g. with a limit L, slices of L-10, 5 and 20 bytes give
  // count 2 and total L-5, and the third slice waits for a later call.
  while (count < numSlices && count < kMaxStreamSendSlices) {
    const uint64_t next = total + slices[count].numBytes;
    if (next > socket_ops::ClampToByteCount(UINT32_MAX)) break;
    total = next;
    ++count;
  }
  // count is 0 only when the first slice alone is over the limit; it then goes through
  // SendStreamData, which clamps its length, so part of it is still sent.
  if (count == 0) return SendStreamData(socket, slices[0].bytes, slices[0].numBytes);
  // All chosen slices empty: nothing is sent, reported like a zero-length send.
  if (total == 0) return 0;
  return socket_ops::ToIoResult(socket_ops::SendGathered(descriptor, slices, count));
}

IoResult ReceiveStreamData(const ConstSocketRef& socket, void* buffer, uint32_t bufferSize) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  // A zero-size buffer returns 0 before any receive, so a zero-byte receive below can only be end
  // of stream.
  if (bufferSize == 0) return 0;
  const socket_ops::Transfer transfer =
      socket_ops::Receive(descriptor, buffer, socket_ops::ClampToByteCount(bufferSize));
  // Checked before ToIoResult because a would-block also carries 0 bytes; only the wouldBlock flag
  // tells the two apart.
  if (transfer.status.IsOK() && !transfer.wouldBlock && transfer.numBytes == 0) {
    return IOError;  // end of stream: the peer has closed its side
  }
  return socket_ops::ToIoResult(transfer);
}

Status FlushStreamOutput(const ConstSocketRef& socket) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  // Turning the delay off sends any held-back segment at once; turning it back on keeps the
  // batching of small writes for the next burst.
  const Status status = socket_ops::SetNoDelay(descriptor, true);
  if (status.IsError()) return status;
  return socket_ops::SetNoDelay(descriptor, false);
}

Status DisableStreamOutputDelay(const ConstSocketRef& socket) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::SetNoDelay(descriptor, true);
}

Status LimitUnsentStreamOutput(const ConstSocketRef& socket, uint32_t numBytes) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::SetUnsentOutputLowWater(descriptor, numBytes);
}

Status SetDeadPeerDetection(const ConstSocketRef& socket, uint32_t idleSeconds,
                            uint32_t intervalSeconds, uint32_t numProbes,
                            uint32_t unacknowledgedSeconds) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::SetDeadPeerDetection(descriptor, idleSeconds, intervalSeconds, numProbes,
                                          unacknowledgedSeconds);
}

Status GetStreamPeerState(const ConstSocketRef& socket, StreamPeerState& retState) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  return socket_ops::GetStreamPeerState(descriptor, &retState);
}

IPAddress GetPeerIPAddress(const ConstSocketRef& socket, bool expandLocalhost,
                           uint16_t* optRetPort) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  IPAddressAndPort peer;
  // A missing descriptor and a failed peer lookup both give the invalid address and port 0, so
  // *optRetPort is written on every path.
  if (descriptor < 0 || socket_ops::GetPeerAddress(descriptor, &peer).IsError()) {
    if (optRetPort != nullptr) *optRetPort = 0;
    return INVALID_IP_ADDRESS;
  }
  if (optRetPort != nullptr) *optRetPort = peer.GetPort();
  return expandLocalhost ? ExpandLocalhostAddress(peer.GetIPAddress()) : peer.GetIPAddress();
}

}  // namespace kit
