#ifndef KIT_NET_NETWORKINTERFACEINFO_H
#define KIT_NET_NETWORKINTERFACEINFO_H

#include <cstdint>

#include "kit/net/GNIIFlags.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

enum class NetworkInterfaceHardwareType : uint8_t {
  Unknown,
  Ethernet,
  WiFi,  // IEEE 802.11
  Loopback,
  Tunnel,
  PointToPoint,
  Other
};

// One address of one network adapter, as GetNetworkInterfaces lists it. The local address carries
// the adapter's (IPv6) interface index, IPv4 addresses included; an adapter without any address
// is listed (when asked for) once, with the invalid address.
class NetworkInterfaceInfo {
 public:
  NetworkInterfaceInfo() = default;
  NetworkInterfaceInfo(const String& name, const String& description, const IPAddress& localAddress,
                       const IPAddress& netmask, const IPAddress& broadcastAddress, bool enabled,
                       bool linkUp, uint64_t macAddress, NetworkInterfaceHardwareType hardwareType,
                       uint32_t mtu)
      : name_(name),
        description_(description),
        localAddress_(localAddress),
        netmask_(netmask),
        broadcastAddress_(broadcastAddress),
        enabled_(enabled),
        linkUp_(linkUp),
        macAddress_(macAddress),
        hardwareType_(hardwareType),
        mtu_(mtu) {}

  // The system's name of the adapter (on Windows its adapter name, a GUID text).
  const String& GetName() const { return name_; }
  // A text for people (on Windows the adapter's description; elsewhere the name).
  const String& GetDescription() const { return description_; }
  const IPAddress& GetLocalAddress() const { return localAddress_; }
  const IPAddress& GetNetmask() const { return netmask_; }
  // The IPv4 broadcast address; invalid for IPv6 and for adapters without broadcast.
  const IPAddress& GetBroadcastAddress() const { return broadcastAddress_; }
  bool IsEnabled() const { return enabled_; }
  // The link is up (cable plugged in, Wi-Fi associated).
  bool IsLinkUp() const { return linkUp_; }
  // The hardware (MAC) address in the low 48 bits; 0 when the adapter has none.
  uint64_t GetMACAddress() const { return macAddress_; }
  NetworkInterfaceHardwareType GetHardwareType() const { return hardwareType_; }
  uint32_t GetMTU() const { return mtu_; }

  bool operator==(const NetworkInterfaceInfo& other) const;
  bool operator!=(const NetworkInterfaceInfo& other) const { return !(*this == other); }

 private:
  String name_;
  String description_;
  IPAddress localAddress_;
  IPAddress netmask_;
  IPAddress broadcastAddress_;
  bool enabled_ = false;
  bool linkUp_ = false;
  uint64_t macAddress_ = 0;
  NetworkInterfaceHardwareType hardwareType_ = NetworkInterfaceHardwareType::Unknown;
  uint32_t mtu_ = 0;
};

// Appends the machine's network interfaces that `flags` selects (see GNIIFlagBit), one entry per
// unicast address, in the system's adapter order. The platform's error when the system cannot
// list its interfaces ("Out of Memory" when the list cannot grow).
Status GetNetworkInterfaces(Queue<NetworkInterfaceInfo>& results, GNIIFlags flags);

// The selection rule of GetNetworkInterfaces, applied to a complete list: appends the entries of
// `all` that `flags` selects, in their order.
Status SelectNetworkInterfaces(const Queue<NetworkInterfaceInfo>& all, GNIIFlags flags,
                               Queue<NetworkInterfaceInfo>& results);

}  // namespace kit

#endif
