/*
 * Turns a base address into the multicast groups that discovery and streams use, with every step
 * fixed bit for bit. A stream key is hashed into a base and a port. An interface list is filtered
 * by link state, family and name, and each kept interface maps to a group: the IPv4 group comes
 * from little-endian hashes of the base, the IPv6 group puts a scope prefix on the base's high
 * half. GetMulticastAddresses lists the interfaces through the kit, and the list-based derivation
 * collects the groups in a deduplicating table before copying them, each with the port, into the
 * caller's table.
 */
#include "audionet/discovery/DiscoveryAddresses.h"

#include "kit/support/Hash.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

// The top 16 bits of an IPv6 multicast group of transient, link-local (ff12) or interface-local
// (ff11) scope.
constexpr uint64_t kLinkLocalMulticastPrefix = 0xFF12ULL << 48;
constexpr uint64_t kInterfaceLocalMulticastPrefix = 0xFF11ULL << 48;
// Keeps bits 0 to 47 of the high half, so ORing a prefix replaces only the top 16 bits:
// 0x1234_5678_9ABC_DEF0 becomes 0xFF12_5678_9ABC_DEF0.
constexpr uint64_t kLow48BitsMask = (1ULL << 48) - 1;

kit::IPAddress ParseConstantAddress(const char* text) {
  kit::IPAddress address;
  // The texts are ours and valid; a failure would leave the invalid address, which no test misses.
  (void)address.SetFromString(text);
  return address;
}

// Parsed on the first call only; every later call returns the same object, so callers may hold the
// reference.
const kit::IPAddress& GetPerStreamBaseAddress() {
  static const kit::IPAddress base = ParseConstantAddress("::b1:b2:b3:b4");
  return base;
}

const kit::IPAddress& GetIPv4MulticastPrefix() {
  static const kit::IPAddress prefix = ParseConstantAddress("239.255.0.0");
  return prefix;
}

// The bytes of a value, least significant first, whatever the machine's byte order: listeners
// must compute the same hashes.
template <class T>
void ToLittleEndian(T value, uint8_t (&bytes)[sizeof(T)]) {
  // A uint16_t of 0x0102 gives bytes {0x02, 0x01} on any host, because only shifts are used and
  // memory layout never is.
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

template <class T>
uint32_t HashLittleEndian(T value) {
  // The array is exactly the value's width, so a uint64_t hashes 8 bytes and a uint32_t hashes 4.
  uint8_t bytes[sizeof(T)];
  ToLittleEndian(value, bytes);
  return kit::HashBytes32(bytes, sizeof(bytes));
}

// A link that is down is dropped whatever its family or name; a null pattern keeps every name.
bool IsKept(const kit::NetworkInterfaceInfo& entry, kit::GNIIFlags flags,
            const kit::StringMatcher* optNamePattern) {
  if (!entry.IsLinkUp()) return false;
  const kit::IPAddress& address = entry.GetLocalAddress();
  // Any address that is not IPv4 is judged by the IPv6 bit.
  const bool familyWanted = address.IsIPv4() ? flags.IsBitSet(kit::GNII_INCLUDE_IPV4_INTERFACES)
                                             : flags.IsBitSet(kit::GNII_INCLUDE_IPV6_INTERFACES);
  if (!familyWanted) return false;
  return optNamePattern == nullptr || optNamePattern->Match(entry.GetName().Cstr());
}

}  // namespace

const kit::IPAddress& GetDefaultDiscoveryBaseAddress() {
  static const kit::IPAddress base = ParseConstantAddress("::a7d1:0537:beeb:beeb");
  return base;
}

kit::Status GetDiscoveryMulticastAddresses(MulticastAddressTable& results, kit::GNIIFlags flags,
                                           uint16_t port) {
  return GetMulticastAddresses(results, flags, port, GetDefaultDiscoveryBaseAddress());
}

void GetMulticastBaseForKey(const kit::String& key, kit::IPAddress& retBase, uint16_t& retPort) {
  const uint64_t hash = kit::HashBytes64(key.Cstr(), key.Length());
  const kit::IPAddress& base = GetPerStreamBaseAddress();
  // Unsigned addition: wraps inside the low half, the high half stays as it is.
  retBase = kit::IPAddress(base.GetHighBits(), base.GetLowBits() + hash, base.GetInterfaceIndex());
  // Example: hash 100000 gives 100000 % 33333 = 1, so the port is 22223; ports always lie in
  // 22222..55554, which fits in 16 bits.
  retPort = static_cast<uint16_t>(hash % kMulticastPortRange + kMulticastPortBase);
}

kit::Status GetMulticastAddressesForKey(MulticastAddressTable& results, kit::GNIIFlags flags,
                                        const kit::String& key,
                                        const kit::StringMatcher* optNamePattern) {
  kit::IPAddress base;
  uint16_t port = 0;
  GetMulticastBaseForKey(key, base, port);
  return GetMulticastAddresses(results, flags, port, base, optNamePattern);
}

kit::Status GetMulticastAddresses(MulticastAddressTable& results, kit::GNIIFlags flags,
                                  uint16_t port, const kit::IPAddress& base,
                                  const kit::StringMatcher* optNamePattern) {
  kit::Queue<kit::NetworkInterfaceInfo> interfaces;
  // The same flags also drive IsKept below, so the family check holds even if the kit's list has
  // extra entries.
  const kit::Status status = kit::GetNetworkInterfaces(interfaces, flags);
  if (status.IsError()) return status;
  return GetMulticastAddressesForInterfaceList(results, flags, port, base, interfaces,
                                               optNamePattern);
}

kit::Status GetMulticastAddressesForInterfaceList(
    MulticastAddressTable& results, kit::GNIIFlags flags, uint16_t port, const kit::IPAddress& base,
    const kit::Queue<kit::NetworkInterfaceInfo>& interfaces,
    const kit::StringMatcher* optNamePattern) {
  if (interfaces.IsEmpty()) {
    KIT_LOG(kit::LogLevel::Warning,
            "GetMulticastAddresses:  No network interface info available\n");
  }

  // Walked from the last entry to the first; the kept ones keep their list order.
  kit::Queue<kit::NetworkInterfaceInfo> kept;
  // Walking backwards while adding at the head keeps list order: from [a, b, c] with b dropped, c
  // goes in first, then a in front of it, giving [a, c].
  for (uint32_t i = interfaces.GetNumItems(); i > 0; --i) {
    const kit::NetworkInterfaceInfo& entry = interfaces[i - 1];
    if (!IsKept(entry, flags, optNamePattern)) continue;
    if (kept.AddHead(entry).IsError()) return kit::OutOfMemory;
  }

  // Keyed by address, so several IPv4 interfaces collapse into one group and one entry.
  kit::Hashtable<kit::IPAddress, bool> groups;
  kit::Status status = AddMulticastAddressesForInterfaces(base, kept, groups);
  if (status.IsError()) return status;

  // Checked once, so no address strings are formatted inside the loop when tracing is off.
  const bool tracing = kit::IsLogLevelEnabled(kit::LogLevel::Trace);
  for (auto it = groups.GetIterator(); it.HasData(); ++it) {
    const kit::IPAddressAndPort group(it.GetKey(), port);
    if (results.Put(group, it.GetValue()).IsError()) return kit::OutOfMemory;
    if (tracing) {
      KIT_LOG(kit::LogLevel::Trace,
              "GetMulticastAddresses:  Using address [%s] isWiFi=%i for baseKey=%s\n",
              group.ToString().Cstr(), it.GetValue() ? 1 : 0, base.ToString().Cstr());
    }
  }
  return kit::StatusOK;
}

kit::IPAddress GetIPv4MulticastAddress(const kit::IPAddress& base) {
  // Each sum wraps modulo 2^32, as listeners compute it.
  const uint32_t hash = HashLittleEndian(base.GetLowBits()) + HashLittleEndian(base.GetHighBits()) +
                        HashLittleEndian(base.GetInterfaceIndex());
  // Folds the upper 16 bits into the lower: hash 0x00030001 plus 0x0003 is 0x00030004, which
  // truncates to 0x0004 before being ORed into the prefix.
  const uint16_t lowBits = static_cast<uint16_t>(hash + (hash >> 16));
  const kit::IPAddress& prefix = GetIPv4MulticastPrefix();
  return kit::IPAddress(prefix.GetHighBits(), prefix.GetLowBits() | lowBits,
                        kit::NO_INTERFACE_INDEX);
}

kit::IPAddress MakeLinkLocalMulticastAddress(const kit::IPAddress& address, bool interfaceLocal) {
  const uint64_t prefix =
      interfaceLocal ? kInterfaceLocalMulticastPrefix : kLinkLocalMulticastPrefix;
  // Only the high half changes; the low half and the interface index are copied unchanged.
  return kit::IPAddress(prefix | (address.GetHighBits() & kLow48BitsMask), address.GetLowBits(),
                        address.GetInterfaceIndex());
}

kit::IPAddressAndPort MakeLinkLocalMulticastAddress(const kit::IPAddressAndPort& address,
                                                    bool interfaceLocal) {
  return kit::IPAddressAndPort(
      MakeLinkLocalMulticastAddress(address.GetIPAddress(), interfaceLocal), address.GetPort());
}

kit::Status AddMulticastAddressesForInterfaces(
    const kit::IPAddress& base, const kit::Queue<kit::NetworkInterfaceInfo>& interfaces,
    kit::Hashtable<kit::IPAddress, bool>& results) {
  for (const kit::NetworkInterfaceInfo& entry : interfaces) {
    const kit::IPAddress& local = entry.GetLocalAddress();
    kit::IPAddress group;
    if (local.IsIPv4()) {
      group = GetIPv4MulticastAddress(base);
    } else {
      // An IPv6 address without an index gives a group on index 0, so all such interfaces share
      // one entry.
      const uint32_t index = local.HasInterfaceIndex() ? local.GetInterfaceIndex() : 0;
      group = MakeLinkLocalMulticastAddress(base, false).WithInterfaceIndex(index);
    }
    // When interfaces share a group, the last one put decides the entry's Wi-Fi flag.
    const bool isWiFi = entry.GetHardwareType() == kit::NetworkInterfaceHardwareType::WiFi;
    if (results.Put(group, isWiFi).IsError()) return kit::OutOfMemory;
  }
  return kit::StatusOK;
}

}  // namespace audionet
