#ifndef ORVANE_TESTING_LISTENER_DISCOVERYMESSAGES_H
#define ORVANE_TESTING_LISTENER_DISCOVERYMESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/listener/WireMessage.h"

namespace orvane::wire {

// What a server told a listener in its pong.
struct DiscoveryPong {
  std::string serverName;
  int32_t compatibilityVersion = 0;
  uint16_t tcpPort = 0;
  std::string tag;
};

// The discovery exchange's datagrams: the ping a listener multicasts ('!Pc9' with a "tag"
// string and an int64 "time" to be echoed) and the pong a server sends back ('!Pr5' with "sn",
// "cv", "tcpp" and the echoed fields, in that order). Each datagram is one flattened Message
// with no other header.
//
// ParsePong checks the pong strictly: the what code, the fields in their order and types,
// "cv" = 1, a TCP port, and the echoed "tag" and "time" equal to what was sent. Stateless.
class DiscoveryMessages {
 public:
  static std::vector<uint8_t> MakePing(const std::string& tag, int64_t time);
  static bool ParsePong(const uint8_t* data, size_t size, const std::string& expectedTag,
                        int64_t expectedTime, DiscoveryPong* pong, std::string* error);
};

}  // namespace orvane::wire

#endif
