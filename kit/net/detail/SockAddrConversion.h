#ifndef KIT_NET_DETAIL_SOCKADDRCONVERSION_H
#define KIT_NET_DETAIL_SOCKADDRCONVERSION_H

// Conversions between the kit's addresses and the BSD socket address structures, shared by the
// platform files. sockaddr_in, sockaddr_in6, sockaddr_storage, socklen_t and htons/ntohl have
// the same names on every platform the kit runs on, but come from different headers: include
// this file after the platform's socket headers (and only from kit/net platform files).

#include <cstdint>
#include <cstring>

#include "kit/net/Socket.h"
#include "kit/net/detail/SocketOps.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"

namespace kit::kit_private::socket_ops::sockaddr_conversion {

// Fills `out` for a socket of `family`. An IPv4 address on an IPv6 socket becomes its
// IPv4-mapped form; an IPv6 address cannot be used on an IPv4 socket (false). With
// anyMeansWildcard the invalid address and 0.0.0.0 become the family's wildcard address.
inline bool ToSockAddr(const IPAddressAndPort& where, SocketFamily family, bool anyMeansWildcard,
                       sockaddr_storage& out, socklen_t& outLength) {
  std::memset(&out, 0, sizeof(out));
  const IPAddress& address = where.GetIPAddress();
  const bool wildcard = anyMeansWildcard && IsWildcardAddress(address);
  if (family == SocketFamily::IPv4) {
    if (!wildcard && !address.IsIPv4()) return false;
    sockaddr_in& in4 = reinterpret_cast<sockaddr_in&>(out);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(where.GetPort());
    in4.sin_addr.s_addr = htonl(wildcard ? 0u : address.GetIPv4AddressAsUint32());
    outLength = static_cast<socklen_t>(sizeof(sockaddr_in));
    return true;
  }
  sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(where.GetPort());
  if (!wildcard) {
    uint8_t bytes[16];
    address.GetBytes(bytes);
    std::memcpy(&in6.sin6_addr, bytes, sizeof(bytes));
    // The kit's "no interface" is the socket layer's scope 0.
    in6.sin6_scope_id = address.HasInterfaceIndex() ? address.GetInterfaceIndex() : 0;
  }
  outLength = static_cast<socklen_t>(sizeof(sockaddr_in6));
  return true;
}

// The address in `in` (AF_INET or AF_INET6); the invalid address with port 0 for anything else.
// A scope of 0 becomes "no interface index", so a received ::1 equals IPV6_LOOPBACK_ADDRESS.
inline IPAddressAndPort FromSockAddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    const sockaddr_in& in4 = reinterpret_cast<const sockaddr_in&>(in);
    return IPAddressAndPort(IPAddress::FromIPv4(ntohl(in4.sin_addr.s_addr)), ntohs(in4.sin_port));
  }
  if (in.ss_family == AF_INET6) {
    const sockaddr_in6& in6 = reinterpret_cast<const sockaddr_in6&>(in);
    uint8_t bytes[16];
    std::memcpy(bytes, &in6.sin6_addr, sizeof(bytes));
    IPAddress address = IPAddress::FromBytes(bytes);
    // IPv4-mapped peers stay plain IPv4 addresses (the kit holds IPv4 that way anyway).
    if (in6.sin6_scope_id != 0 && !address.IsIPv4()) {
      address.SetInterfaceIndex(static_cast<uint32_t>(in6.sin6_scope_id));
    }
    return IPAddressAndPort(address, ntohs(in6.sin6_port));
  }
  return IPAddressAndPort();
}

}  // namespace kit::kit_private::socket_ops::sockaddr_conversion

#endif
