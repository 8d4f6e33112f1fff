#ifndef KIT_SUPPORT_IPADDRESSANDPORT_H
#define KIT_SUPPORT_IPADDRESSANDPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kit/support/Flattenable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// An IPAddress with a port. Text forms: "1.2.3.4:5000", "1.2.3.4@2:5000", "[::1]:5000",
// "[fe80::1@3]:5000" (the interface index inside the brackets). Flattened form (22 bytes): the
// address's 20 bytes, then the port as a little-endian uint16.
class IPAddressAndPort : public Flattenable {
 public:
  static constexpr uint32_t FLATTENED_SIZE = IPAddress::FLATTENED_SIZE + 2;

  IPAddressAndPort() = default;
  IPAddressAndPort(const IPAddress& address, uint16_t port) : address_(address), port_(port) {}
  IPAddressAndPort(const IPAddressAndPort&) = default;
  IPAddressAndPort& operator=(const IPAddressAndPort&) = default;
  ~IPAddressAndPort() override = default;

  const IPAddress& GetIPAddress() const { return address_; }
  uint16_t GetPort() const { return port_; }
  void SetIPAddress(const IPAddress& address) { address_ = address; }
  void SetPort(uint16_t port) { port_ = port; }

  // A valid address and a port other than 0.
  bool IsValid() const { return address_.IsValid() && port_ != 0; }

  // includePort false gives the address text alone (no brackets).
  String ToString(bool includePort = true, bool preferIPv4Style = true) const;
  // Reads the forms above; an address without a port ("1.2.3.4", "[::1]", "::1") gets
  // defaultPort. Host names are not resolved here. "Bad Argument" (unchanged) for anything else.
  Status SetFromString(const String& text, uint16_t defaultPort = 0);

  bool operator==(const IPAddressAndPort& other) const {
    return address_ == other.address_ && port_ == other.port_;
  }
  bool operator!=(const IPAddressAndPort& other) const { return !(*this == other); }
  // By address (see IPAddress), then port.
  bool operator<(const IPAddressAndPort& other) const {
    if (address_ != other.address_) return address_ < other.address_;
    return port_ < other.port_;
  }

  uint64_t HashCode() const;

  // Flattenable
  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return TYPE_IP_ADDRESS_AND_PORT; }
  uint32_t FlattenedSize() const override { return FLATTENED_SIZE; }
  void Flatten(ByteWriter& writer) const override;
  // "Bad Data" (unchanged) when fewer than 22 bytes are available.
  Status Unflatten(ByteReader& reader) override;

 private:
  IPAddress address_;
  uint16_t port_ = 0;
};

}  // namespace kit

template <>
struct std::hash<kit::IPAddressAndPort> {
  size_t operator()(const kit::IPAddressAndPort& value) const noexcept {
    return static_cast<size_t>(value.HashCode());
  }
};

#endif
