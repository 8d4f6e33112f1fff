#ifndef KIT_SUPPORT_IPADDRESS_H
#define KIT_SUPPORT_IPADDRESS_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kit/support/Flattenable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// Type codes of the flattened address types.
inline constexpr uint32_t TYPE_IP_ADDRESS = 0x49505F5F;           // 'IP__'
inline constexpr uint32_t TYPE_IP_ADDRESS_AND_PORT = 0x49506150;  // 'IPaP'

// The interface index of an address that names no interface (all 32 bits set, "-1").
inline constexpr uint32_t NO_INTERFACE_INDEX = 0xFFFFFFFF;

// An IPv6 address as two 64-bit halves (high: the first 8 bytes in network order, low: the last
// 8), plus an interface index (scope). IPv4 addresses are held IPv4-mapped, ::ffff:a.b.c.d, so
// the IPv4 address is the low 32 bits. The invalid address has all 128 bits zero and no interface
// index; it doubles as the IPv6 "any" address.
//
// Text forms: "192.168.1.2", "fe80::1@3" (interface index after '@'), IPv6 compressed as in
// RFC 5952 (lower-case hex, the longest run of two or more zero groups as "::"). The index is
// written only when it names an interface: neither NO_INTERFACE_INDEX nor 0 (0 is the socket
// layer's "no scope"). The parser is our own, so every platform reads the same texts.
//
// Flattened form (20 bytes): the low half, then the high half, each as a little-endian uint64,
// then the interface index as a little-endian uint32; that is, the address as one 128-bit
// little-endian number followed by the index.
class IPAddress : public Flattenable {
 public:
  static constexpr uint32_t FLATTENED_SIZE = 20;

  constexpr IPAddress() = default;
  constexpr IPAddress(uint64_t highBits, uint64_t lowBits,
                      uint32_t interfaceIndex = NO_INTERFACE_INDEX)
      : highBits_(highBits), lowBits_(lowBits), interfaceIndex_(interfaceIndex) {}
  IPAddress(const IPAddress&) = default;
  IPAddress& operator=(const IPAddress&) = default;
  ~IPAddress() override = default;

  // a.b.c.d given as the number (a << 24) | (b << 16) | (c << 8) | d.
  static IPAddress FromIPv4(uint32_t ipv4, uint32_t interfaceIndex = NO_INTERFACE_INDEX) {
    return IPAddress(0, 0x0000FFFF00000000ULL | ipv4, interfaceIndex);
  }
  // The 16 bytes in network order, as in a sockaddr_in6.
  static IPAddress FromBytes(const uint8_t (&bytes)[16],
                             uint32_t interfaceIndex = NO_INTERFACE_INDEX);
  void GetBytes(uint8_t (&bytes)[16]) const;

  uint64_t GetHighBits() const { return highBits_; }
  uint64_t GetLowBits() const { return lowBits_; }
  uint32_t GetInterfaceIndex() const { return interfaceIndex_; }
  bool HasInterfaceIndex() const { return interfaceIndex_ != NO_INTERFACE_INDEX; }
  IPAddress WithInterfaceIndex(uint32_t interfaceIndex) const {
    return IPAddress(highBits_, lowBits_, interfaceIndex);
  }
  void SetInterfaceIndex(uint32_t interfaceIndex) { interfaceIndex_ = interfaceIndex; }

  // Not all 128 bits zero (the interface index does not count).
  bool IsValid() const { return highBits_ != 0 || lowBits_ != 0; }
  // An IPv4-mapped address (::ffff:a.b.c.d).
  bool IsIPv4() const { return highBits_ == 0 && (lowBits_ >> 32) == 0xFFFF; }
  // The IPv4 address as a number (see FromIPv4); only meaningful when IsIPv4().
  uint32_t GetIPv4AddressAsUint32() const { return static_cast<uint32_t>(lowBits_); }
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 224.0.0.0/4 or ff00::/8.
  bool IsMulticast() const;
  // 169.254.0.0/16 or fe80::/10.
  bool IsLinkLocal() const;

  // includeInterfaceIndex: append "@index" (see above). preferIPv4Style: write an IPv4 address
  // dotted ("10.0.0.7"); without it, in IPv4-mapped IPv6 notation ("::ffff:10.0.0.7").
  String ToString(bool includeInterfaceIndex = true, bool preferIPv4Style = true) const;
  // Reads dotted IPv4 or IPv6 text, optionally followed by "@index"; without one the address
  // gets NO_INTERFACE_INDEX. "Bad Argument" (this address unchanged) for anything else.
  Status SetFromString(const String& text);

  // Same halves and same interface index.
  bool operator==(const IPAddress& other) const {
    return highBits_ == other.highBits_ && lowBits_ == other.lowBits_ &&
           interfaceIndex_ == other.interfaceIndex_;
  }
  bool operator!=(const IPAddress& other) const { return !(*this == other); }
  // By high half, then low half, then interface index.
  bool operator<(const IPAddress& other) const;

  uint64_t HashCode() const;

  // Flattenable
  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return TYPE_IP_ADDRESS; }
  uint32_t FlattenedSize() const override { return FLATTENED_SIZE; }
  void Flatten(ByteWriter& writer) const override;
  // "Bad Data" (this address unchanged) when fewer than 20 bytes are available.
  Status Unflatten(ByteReader& reader) override;

 private:
  uint64_t highBits_ = 0;
  uint64_t lowBits_ = 0;
  uint32_t interfaceIndex_ = NO_INTERFACE_INDEX;
};

inline const IPAddress INVALID_IP_ADDRESS{};
inline const IPAddress IPV4_LOOPBACK_ADDRESS{0, 0x0000FFFF7F000001ULL};  // 127.0.0.1
inline const IPAddress IPV6_LOOPBACK_ADDRESS{0, 1};  // ::1
inline const IPAddress IPV4_ANY_ADDRESS{0, 0x0000FFFF00000000ULL};  // 0.0.0.0
inline const IPAddress IPV6_ANY_ADDRESS{};  // ::, the same as the invalid address

}  // namespace kit

template <>
struct std::hash<kit::IPAddress> {
  size_t operator()(const kit::IPAddress& address) const noexcept {
    return static_cast<size_t>(address.HashCode());
  }
};

#endif
