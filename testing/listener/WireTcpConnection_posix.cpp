/*
 * Opens a TCP connection on a non-blocking socket, then writes and reads through that one handle.
 * Connect must come first; each of its failures leaves handle_ at -1, so IsOpen tells whether a
 * connection exists. The only blocking is in WaitFor, used while a connect is in progress and
 * whenever the send buffer is full.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/listener/WireTcpConnection.h"
#include "testing/listener/detail/SocketAddress_posix.h"

namespace orvane::wire {

using detail::ErrnoText;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Retries poll after a signal; true only when the handle became ready, false on time-out or poll
// error.
bool WaitFor(int handle, short events, int timeoutMs) {
  pollfd entry{handle, events, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

WireTcpConnection::~WireTcpConnection() { Close(); }

void WireTcpConnection::Close() {
  if (handle_ >= 0) close(handle_);
  handle_ = -1;
}

bool WireTcpConnection::Connect(const WireAddress& server, int timeoutMs, std::string* error,
                                const std::string& localHost) {
  Close();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!detail::ToSockAddr(server, &address, &length, error)) return false;
  handle_ = socket(address.ss_family, SOCK_STREAM, 0);
  // Non-blocking from the start so connect can be bounded by timeoutMs; it stays so, which is why
  // SendAll waits and ReadSome can return kNothing.
  if (handle_ < 0 || fcntl(handle_, F_SETFL, fcntl(handle_, F_GETFL) | O_NONBLOCK) != 0) {
    *error = ErrnoText("socket");
    Close();
    return false;
  }
  if (!localHost.empty()) {
    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (!detail::ToSockAddr(WireAddress{localHost, 0}, &local, &localLength, error)) {
      Close();
      return false;
    }
    if (bind(handle_, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
      *error = ErrnoText("bind") + " (" + localHost + ")";
      Close();
      return false;
    }
  }
  const int noDelay = 1;
  (void)setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  if (connect(handle_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is learned by waiting
    // for writability.
    if (errno != EINPROGRESS) {
      *error = ErrnoText("connect");
      Close();
      return false;
    }
    if (!WaitFor(handle_, POLLOUT, timeoutMs)) {
      *error = "connect to " + server.ToString() + " timed out";
      Close();
      return false;
    }
    int result = 0;
    socklen_t resultLength = sizeof(result);
    // Writability alone is no success: SO_ERROR holds the connect's outcome, e.g. ECONNREFUSED
    // when nothing listens.
    if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &result, &resultLength) != 0 || result != 0) {
      *error = "connect to " + server.ToString() + ": " + std::strerror(result);
      Close();
      return false;
    }
  }
  return true;
}

WireAddress WireTcpConnection::LocalAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return detail::FromSockAddr(address);
}

WireAddress WireTcpConnection::PeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return detail::FromSockAddr(address);
}

bool WireTcpConnection::SendAll(const std::vector<uint8_t>& bytes, int timeoutMs,
                                std::string* error) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t now = send(handle_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (now > 0) {
      sent += static_cast<size_t>(now);
      continue;
    }
    if (now < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      *error = ErrnoText("send");
      return false;
    }
    // Each stall gets the full timeoutMs again, so the limit is per wait, not for the whole send.
    if (!WaitFor(handle_, POLLOUT, timeoutMs)) {
      *error = "the server takes no more bytes";
      return false;
    }
  }
  return true;
}

WireTcpConnection::ReadResult WireTcpConnection::ReadSome(std::vector<uint8_t>* bytes,
                                                          std::string* error) {
  const size_t before = bytes->size();
  // recv writes into the new tail; e.g. 10 bytes held and 100 received leaves 110 after the trim.
  bytes->resize(before + kReadChunk);
  const ssize_t got = recv(handle_, bytes->data() + before, kReadChunk, 0);
  if (got > 0) {
    bytes->resize(before + static_cast<size_t>(got));
    return ReadResult::kData;
  }
  bytes->resize(before);
  // Zero bytes from recv on a stream means the peer closed its side.
  if (got == 0) return ReadResult::kClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadResult::kNothing;
  *error = ErrnoText("recv");
  return ReadResult::kError;
}

}  // namespace orvane::wire
