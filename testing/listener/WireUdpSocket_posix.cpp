/*
 * Wraps a datagram socket that Open creates, binds and makes non-blocking; SendTo and Receive then
 * use it directly. Open also records the bound port and sizes the receive buffer every Receive
 * reuses. Moves hand the handle over and leave the source at -1, so only one object closes it.
 */
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "testing/listener/WireUdpSocket.h"
#include "testing/listener/detail/SocketAddress_posix.h"

namespace orvane::wire {

using detail::ErrnoText;

WireUdpSocket::~WireUdpSocket() { Close(); }

// other.handle_ becomes -1, so its destructor leaves this socket open.
WireUdpSocket::WireUdpSocket(WireUdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      localPort_(other.localPort_),
      buffer_(std::move(other.buffer_)) {}

WireUdpSocket& WireUdpSocket::operator=(WireUdpSocket&& other) noexcept {
  // Without this check a self-move would close the handle it keeps.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    localPort_ = other.localPort_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void WireUdpSocket::Close() {
  if (handle_ >= 0) close(handle_);
  handle_ = -1;
}

bool WireUdpSocket::Open(bool ipv6, const std::string& bindHost, uint16_t port,
                         std::string* error, bool dualStack) {
  Close();
  // An empty bindHost becomes the family's wildcard, so datagrams arrive on every local address.
  WireAddress local{bindHost.empty() ? (ipv6 ? "::" : "0.0.0.0") : bindHost, port};
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!detail::ToSockAddr(local, &address, &length, error)) return false;
  if ((address.ss_family == AF_INET6) != ipv6) {
    *error = "bind address [" + bindHost + "] is not of the socket's family";
    return false;
  }
  handle_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (handle_ < 0) {
    *error = ErrnoText("socket");
    return false;
  }
  if (ipv6) {
    // Set both ways since the system default varies; a failure only ends Open when dual-stack was
    // asked for.
    const int only = dualStack ? 0 : 1;
    if (setsockopt(handle_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only)) != 0 && dualStack) {
      *error = ErrnoText("setsockopt(IPV6_V6ONLY)");
      Close();
      return false;
    }
  }
  if (bind(handle_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    *error = ErrnoText("bind");
    Close();
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  // getsockname gives the real port when port 0 was asked for.
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      fcntl(handle_, F_SETFL, fcntl(handle_, F_GETFL) | O_NONBLOCK) != 0) {
    *error = ErrnoText("getsockname/fcntl");
    Close();
    return false;
  }
  localPort_ = detail::FromSockAddr(bound).port;
  buffer_.resize(kMaxDatagramSize);
  return true;
}

bool WireUdpSocket::SendTo(const std::vector<uint8_t>& bytes, const WireAddress& to,
                           std::string* error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!detail::ToSockAddr(to, &address, &length, error)) return false;
  const ssize_t sent = sendto(handle_, bytes.data(), bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&address), length);
  // Any count other than the full size counts as failure.
  if (sent != static_cast<ssize_t>(bytes.size())) {
    *error = sent < 0 ? ErrnoText("sendto") : "datagram sent only in part";
    return false;
  }
  return true;
}

WireUdpSocket::ReceiveResult WireUdpSocket::Receive(std::vector<uint8_t>* datagram,
                                                    WireAddress* from, std::string* error) {
  sockaddr_storage source{};
  socklen_t sourceLength = sizeof(source);
  // MSG_TRUNC: the datagram's real length, so that a longer one is noticed, not cut.
  const ssize_t got = recvfrom(handle_, buffer_.data(), buffer_.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceiveResult::kNothing;
    *error = ErrnoText("recvfrom");
    return ReceiveResult::kError;
  }
  *from = detail::FromSockAddr(source);
  // E.g. a 70000-byte datagram makes got 70000, above the 65536-byte buffer; it is already taken
  // from the socket, so it is dropped, with *from still set.
  if (static_cast<size_t>(got) > buffer_.size()) {
    *error = "datagram of " + std::to_string(got) + " bytes from " + from->ToString() +
             " is longer than any the sender makes";
    return ReceiveResult::kError;
  }
  // Copies only the got bytes.
  datagram->assign(buffer_.begin(), buffer_.begin() + got);
  return ReceiveResult::kDatagram;
}

}  // namespace orvane::wire
