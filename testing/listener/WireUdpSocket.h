#ifndef ORVANE_TESTING_LISTENER_WIREUDPSOCKET_H
#define ORVANE_TESTING_LISTENER_WIREUDPSOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/listener/WireAddress.h"

namespace orvane::wire {

// A non-blocking UDP socket of one address family, bound to a local address and port (port 0:
// the system chooses); an IPv6 socket takes IPv6 only unless it is opened dual-stack, when it
// takes IPv4 datagrams too (their sources as IPv4-mapped IPv6 addresses). Receive hands out one
// datagram at a time; a datagram longer than kMaxDatagramSize is read, reported as an error and
// dropped, never cut silently. Owns its socket (closed by the destructor); movable, not
// copyable. One thread. Platform part: WireUdpSocket_posix.cpp.
class WireUdpSocket {
 public:
  static constexpr size_t kMaxDatagramSize = 65536;

  enum class ReceiveResult { kDatagram, kNothing, kError };

  WireUdpSocket() = default;
  ~WireUdpSocket();
  WireUdpSocket(WireUdpSocket&& other) noexcept;
  WireUdpSocket& operator=(WireUdpSocket&& other) noexcept;
  WireUdpSocket(const WireUdpSocket&) = delete;
  WireUdpSocket& operator=(const WireUdpSocket&) = delete;

  // bindHost: a numeric address of the family, or empty for every local address.
  bool Open(bool ipv6, const std::string& bindHost, uint16_t port, std::string* error,
            bool dualStack = false);
  bool IsOpen() const { return handle_ >= 0; }
  uint16_t LocalPort() const { return localPort_; }
  int Handle() const { return handle_; }

  bool SendTo(const std::vector<uint8_t>& bytes, const WireAddress& to, std::string* error);
  ReceiveResult Receive(std::vector<uint8_t>* datagram, WireAddress* from, std::string* error);
  void Close();

 private:
  int handle_ = -1;
  uint16_t localPort_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace orvane::wire

#endif
