#ifndef AUDIONET_DISCOVERY_DISCOVERYADDRESSES_H
#define AUDIONET_DISCOVERY_DISCOVERYADDRESSES_H

#include <cstdint>

#include "kit/net/GNIIFlags.h"
#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

// The multicast groups of discovery and of multicast streams. Listeners compute the same groups
// from the same base address, so every derivation here is fixed bit for bit: a base address
// becomes one IPv4 group (239.255.x.y, shared by every IPv4 interface) and one link-local IPv6
// group per interface index (ff12 in the top 16 bits of the base). Called on the server's thread;
// the parsed constants are made once, under the runtime's thread-safe static initialisation.
namespace audionet {

// UDP port of discovery pings and pongs, on IPv4 and IPv6.
inline constexpr uint16_t DISCOVERY_PORT = 35122;

// Per-stream ports lie in [kMulticastPortBase, kMulticastPortBase + kMulticastPortRange).
inline constexpr uint64_t kMulticastPortRange = 33333;
inline constexpr uint64_t kMulticastPortBase = 22222;

// Groups, each with its interface index (IPv6) and the port, to whether the interface that
// produced the entry is a Wi-Fi interface. Insertion-ordered.
using MulticastAddressTable = kit::Hashtable<kit::IPAddressAndPort, bool>;

// ::a7d1:0537:beeb:beeb, without interface index.
const kit::IPAddress& GetDefaultDiscoveryBaseAddress();

// The discovery groups with `port` (the discovery sessions use DISCOVERY_PORT) for the
// interfaces that `flags` selects; see GetMulticastAddresses.
kit::Status GetDiscoveryMulticastAddresses(MulticastAddressTable& results, kit::GNIIFlags flags,
                                           uint16_t port);

// A stream's base address and port: H = HashBytes64 of the key's bytes is added (modulo 2^64) to
// the low half of ::b1:b2:b3:b4; the port is H mod kMulticastPortRange + kMulticastPortBase.
void GetMulticastBaseForKey(const kit::String& key, kit::IPAddress& retBase, uint16_t& retPort);

// The groups of a stream (GetMulticastBaseForKey), for the interfaces whose names match
// optNamePattern (every interface when it is null).
kit::Status GetMulticastAddressesForKey(MulticastAddressTable& results, kit::GNIIFlags flags,
                                        const kit::String& key,
                                        const kit::StringMatcher* optNamePattern = nullptr);

// Lists the interfaces that `flags` selects (kit::GetNetworkInterfaces) and hands them to
// GetMulticastAddressesForInterfaceList. The kit's error when it cannot list them (results
// unchanged).
kit::Status GetMulticastAddresses(MulticastAddressTable& results, kit::GNIIFlags flags,
                                  uint16_t port, const kit::IPAddress& base,
                                  const kit::StringMatcher* optNamePattern = nullptr);

// The derivation on a given list of interfaces (as kit::GetNetworkInterfaces selected them for
// `flags`), so that it can be run on any list. An empty list logs a warning and yields nothing.
// Keeps the interfaces whose link is up, whose address family `flags` selects and whose name
// matches optNamePattern, then appends to results one entry per group with `port`: every IPv4
// interface yields the same IPv4 group, every IPv6 interface index one IPv6 group; the Wi-Fi flag
// of an entry is that of the last interface listed that produced it. "Out of Memory" when results
// cannot grow (the entries put so far stay).
kit::Status GetMulticastAddressesForInterfaceList(
    MulticastAddressTable& results, kit::GNIIFlags flags, uint16_t port, const kit::IPAddress& base,
    const kit::Queue<kit::NetworkInterfaceInfo>& interfaces,
    const kit::StringMatcher* optNamePattern = nullptr);

// 239.255.x.y from the hashes of the base's halves and interface index (no interface index).
kit::IPAddress GetIPv4MulticastAddress(const kit::IPAddress& base);

// The address with the top 16 bits replaced by ff12 (link-local scope) or, with interfaceLocal,
// ff11 (interface-local scope); the other bits, the interface index and the port stay.
kit::IPAddress MakeLinkLocalMulticastAddress(const kit::IPAddress& address, bool interfaceLocal);
kit::IPAddressAndPort MakeLinkLocalMulticastAddress(const kit::IPAddressAndPort& address,
                                                    bool interfaceLocal);

// Puts, for each interface in list order, its group (the IPv4 group without interface index, or
// the IPv6 group on the interface's index, 0 when it has none) -> its Wi-Fi flag into results;
// a group already present keeps its place and takes the new flag.
kit::Status AddMulticastAddressesForInterfaces(
    const kit::IPAddress& base, const kit::Queue<kit::NetworkInterfaceInfo>& interfaces,
    kit::Hashtable<kit::IPAddress, bool>& results);

}  // namespace audionet

#endif
