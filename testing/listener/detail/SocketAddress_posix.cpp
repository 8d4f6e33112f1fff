/*
 * Converts between WireAddress and POSIX socket address structures, and formats errno for error
 * texts.
 */
#include "testing/listener/detail/SocketAddress_posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

namespace orvane::wire::detail {

bool ToSockAddr(const WireAddress& address, sockaddr_storage* out, socklen_t* length,
                std::string* error) {
  // Numeric flags keep getaddrinfo from any name lookup; AF_UNSPEC lets the host text choose IPv4
  // or IPv6, and only the first result is used.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  const std::string port = std::to_string(address.port);
  const int status = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &result);
  if (status != 0 || result == nullptr) {
    *error = "not a numeric address: [" + address.host + "] (" + gai_strerror(status) + ")";
    return false;
  }
  // Zeroing first leaves the unused tail of the storage cleared.
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out, result->ai_addr, result->ai_addrlen);
  *length = result->ai_addrlen;
  freeaddrinfo(result);
  return true;
}

WireAddress FromSockAddr(const sockaddr_storage& address) {
  WireAddress out;
  char text[INET6_ADDRSTRLEN] = {};
  // Copying into the family's own struct avoids reading through a cast pointer; any other family
  // yields an empty host and port 0.
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof(v4));
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    out.host = text;
    out.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof(v6));
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    out.host = text;
    // A non-zero scope is appended as %N, e.g. fe80::1%2 for interface index 2.
    if (v6.sin6_scope_id != 0) out.host += "%" + std::to_string(v6.sin6_scope_id);
    out.port = ntohs(v6.sin6_port);
  }
  return out;
}

// Reads errno, so it must run right after the failing call.
std::string ErrnoText(const char* call) {
  return std::string(call) + " failed: " + std::strerror(errno);
}

}  // namespace orvane::wire::detail
