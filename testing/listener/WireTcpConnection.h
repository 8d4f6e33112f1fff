#ifndef ORVANE_TESTING_LISTENER_WIRETCPCONNECTION_H
#define ORVANE_TESTING_LISTENER_WIRETCPCONNECTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "testing/listener/WireAddress.h"

namespace orvane::wire {

// A TCP connection to a server, non-blocking once connected. SendAll waits (up to its time-out)
// until every byte is written; ReadSome takes whatever has arrived. Owns its socket (closed by
// Close or the destructor); not copyable. One thread. Platform part: WireTcpConnection_posix.cpp.
class WireTcpConnection {
 public:
  enum class ReadResult { kData, kNothing, kClosed, kError };

  WireTcpConnection() = default;
  ~WireTcpConnection();
  WireTcpConnection(const WireTcpConnection&) = delete;
  WireTcpConnection& operator=(const WireTcpConnection&) = delete;

  // From localHost when one is given (bound before connecting, any port), else from the
  // address the system picks.
  bool Connect(const WireAddress& server, int timeoutMs, std::string* error,
               const std::string& localHost = "");
  bool IsOpen() const { return handle_ >= 0; }
  int Handle() const { return handle_; }
  // The two ends as the connection sees them (numeric; IPv6 without brackets).
  WireAddress LocalAddress() const;
  WireAddress PeerAddress() const;

  bool SendAll(const std::vector<uint8_t>& bytes, int timeoutMs, std::string* error);
  // Appends what has arrived to *bytes.
  ReadResult ReadSome(std::vector<uint8_t>* bytes, std::string* error);
  void Close();

 private:
  int handle_ = -1;
};

}  // namespace orvane::wire

#endif
