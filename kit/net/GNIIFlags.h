#ifndef KIT_NET_GNIIFLAGS_H
#define KIT_NET_GNIIFLAGS_H

#include <cstdint>

namespace kit {

// Which network interfaces GetNetworkInterfaces lists: eight selection bits. An interface is
// listed when its address family, its loopback-ness and its enabled state are each selected.
enum GNIIFlagBit : uint8_t {
  GNII_INCLUDE_IPV4_INTERFACES = 0,                     // with an IPv4 address
  GNII_INCLUDE_IPV6_INTERFACES = 1,                     // with an IPv6 address
  GNII_INCLUDE_LOOPBACK_INTERFACES = 2,                 // whose address is a loopback address
  GNII_INCLUDE_NONLOOPBACK_INTERFACES = 3,              // whose address is not a loopback address
  GNII_INCLUDE_ENABLED_INTERFACES = 4,                  // that are enabled
  GNII_INCLUDE_DISABLED_INTERFACES = 5,                 // that are disabled
  GNII_INCLUDE_LOOPBACK_INTERFACES_AS_LAST_RESORT = 6,  // loopback ones when nothing else matched
  GNII_INCLUDE_UNADDRESSED_INTERFACES = 7,              // interfaces without any address
  NUM_GNII_FLAG_BITS = 8
};

// The set of GNIIFlagBits, as a value: GNIIFlags(0x1F) selects IPv4 and IPv6, loopback and
// not, enabled interfaces.
class GNIIFlags {
 public:
  constexpr GNIIFlags() = default;
  constexpr explicit GNIIFlags(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t GetBits() const { return bits_; }
  constexpr bool IsBitSet(GNIIFlagBit bit) const { return ((bits_ >> bit) & 1u) != 0; }
  constexpr GNIIFlags WithBit(GNIIFlagBit bit) const {
    return GNIIFlags(static_cast<uint8_t>(bits_ | (1u << bit)));
  }
  constexpr GNIIFlags WithoutBit(GNIIFlagBit bit) const {
    return GNIIFlags(static_cast<uint8_t>(bits_ & ~(1u << bit)));
  }

  constexpr bool operator==(const GNIIFlags& other) const { return bits_ == other.bits_; }
  constexpr bool operator!=(const GNIIFlags& other) const { return bits_ != other.bits_; }

 private:
  uint8_t bits_ = 0;
};

}  // namespace kit

#endif
