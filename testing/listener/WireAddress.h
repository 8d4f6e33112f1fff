#ifndef ORVANE_TESTING_LISTENER_WIREADDRESS_H
#define ORVANE_TESTING_LISTENER_WIREADDRESS_H

#include <cstdint>
#include <string>

namespace orvane::wire {

// A numeric IP address with a port: "127.0.0.1", "::1", or a scoped IPv6 address such as
// "ff12::a7d1:537:beeb:beeb%veth0" (the interface by name or index). Plain value.
struct WireAddress {
  std::string host;
  uint16_t port = 0;

  bool IsIPv6() const { return host.find(':') != std::string::npos; }
  std::string ToString() const {
    return (IsIPv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

}  // namespace orvane::wire

#endif
