/*
 * Tests derive discovery multicast groups from a base address, a port and a list of network
 * interfaces. Interface lists are injected as NetworkInterfaceInfo values and filtered by the
 * kit's SelectNetworkInterfaces before GetMulticastAddressesForInterfaceList walks them, so
 * results do not depend on the machine's adapters. The resulting table maps each group
 * address-and-port to a Wi-Fi flag and is compared in iteration order. Further tests cover the
 * fixed groups of the default base, the IPv4 hash formula, the IPv6 prefix swap, logging, and the
 * per-stream base and port drawn from a key string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audionet/discovery/DiscoveryAddresses.h"
#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Hash.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using kit::IPAddress;
using kit::IPAddressAndPort;
using kit::NetworkInterfaceHardwareType;
using kit::NetworkInterfaceInfo;

constexpr kit::GNIIFlags kAllEnabled(0x1F);
// Each variant drops one family bit from the same set, so IPv4-only and IPv6-only selections
// differ from kAllEnabled in exactly that bit.
const kit::GNIIFlags kIPv4Only = kAllEnabled.WithoutBit(kit::GNII_INCLUDE_IPV6_INTERFACES);
const kit::GNIIFlags kIPv6Only = kAllEnabled.WithoutBit(kit::GNII_INCLUDE_IPV4_INTERFACES);

IPAddress Address(const char* text) {
  IPAddress address;
  // A text that does not parse fails the test with the text named.
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address;
}

// One address of an adapter, as the kit lists it: the local address carries the adapter's index.
NetworkInterfaceInfo Adapter(
    const char* name, const char* address, uint32_t index,
    NetworkInterfaceHardwareType type = NetworkInterfaceHardwareType::Ethernet,
    bool linkUp = true) {
  // The name fills both name fields, and the index travels inside the local address; only the
  // address, type and linkUp vary between cases.
  return NetworkInterfaceInfo(name, name, Address(address).WithInterfaceIndex(index),
                              kit::INVALID_IP_ADDRESS, kit::INVALID_IP_ADDRESS, true, linkUp, 0,
                              type, 1500);
}

// The derivation as the discovery sessions run it, on an injected list of every adapter: the
// kit's selection for the flags first, then the walk.
MulticastAddressTable Derive(const std::vector<NetworkInterfaceInfo>& all, kit::GNIIFlags flags,
                             uint16_t port = DISCOVERY_PORT,
                             const IPAddress& base = GetDefaultDiscoveryBaseAddress(),
                             const kit::StringMatcher* pattern = nullptr) {
  // The kit's selection works on a kit::Queue, so the vector is copied first; filtering by family
  // and link happens there, before the walk sees the list.
  kit::Queue<NetworkInterfaceInfo> list;
  for (const NetworkInterfaceInfo& entry : all) EXPECT_TRUE(list.AddTail(entry).IsOK());
  kit::Queue<NetworkInterfaceInfo> selected;
  EXPECT_TRUE(kit::SelectNetworkInterfaces(list, flags, selected).IsOK());
  // The table starts empty here, so only the walk's own entries appear in the result.
  MulticastAddressTable table;
  EXPECT_TRUE(
      GetMulticastAddressesForInterfaceList(table, flags, port, base, selected, pattern).IsOK());
  return table;
}

// "group:port=isWiFi" for every entry, in table order.
std::vector<std::string> Describe(const MulticastAddressTable& table) {
  // Keys are rendered with ToString, so an IPv6 group shows its interface index as an "@n" suffix
  // and a mismatch prints the whole table in order.
  std::vector<std::string> entries;
  for (auto it = table.GetIterator(); it.HasData(); ++it) {
    entries.push_back(std::string(it.GetKey().ToString().Cstr()) + "=" +
                      (it.GetValue() ? "wifi" : "wired"));
  }
  return entries;
}

class DiscoveryAddressesTest : public ::testing::Test {
 protected:
  kit::CompleteSetupSystem setup_;
};

TEST_F(DiscoveryAddressesTest, DiscoveryBaseGivesTheFixedGroups) {
  const IPAddress& base = GetDefaultDiscoveryBaseAddress();
  // The default base has a zero high half, which is why the IPv6 groups below end in its low 64
  // bits.
  EXPECT_EQ(base, IPAddress(0, 0xA7D10537BEEBBEEBULL, kit::NO_INTERFACE_INDEX));
  EXPECT_EQ(GetIPv4MulticastAddress(base), Address("239.255.19.14"));
  EXPECT_FALSE(GetIPv4MulticastAddress(base).HasInterfaceIndex());
  // The bool chooses the prefix: false gives ff12, true gives ff11.
  EXPECT_STREQ(MakeLinkLocalMulticastAddress(base, false).ToString().Cstr(),
               "ff12::a7d1:537:beeb:beeb");
  EXPECT_STREQ(MakeLinkLocalMulticastAddress(base, true).ToString().Cstr(),
               "ff11::a7d1:537:beeb:beeb");
}

// Only the top 16 bits change: 0x2001DB8000000001 becomes 0xFF12DB8000000001, while the low half
// 0x42 and index 7 stay; the port overload also keeps port 99.
TEST_F(DiscoveryAddressesTest, LinkLocalPrefixReplacesOnlyTheTopSixteenBits) {
  const IPAddress scoped(0x2001DB8000000001ULL, 0x42, 7);
  const IPAddress made = MakeLinkLocalMulticastAddress(scoped, false);
  EXPECT_EQ(made, IPAddress(0xFF12DB8000000001ULL, 0x42, 7));
  const IPAddressAndPort withPort =
      MakeLinkLocalMulticastAddress(IPAddressAndPort(scoped, 99), true);
  EXPECT_EQ(withPort, IPAddressAndPort(IPAddress(0xFF11DB8000000001ULL, 0x42, 7), 99));
}

TEST_F(DiscoveryAddressesTest, IPv4GroupHashesBothHalvesAndTheIndex) {
  // The same formula, written out with the kit's hash over little-endian bytes.
  const IPAddress base(0x0102030405060708ULL, 0x1112131415161718ULL, 5);
  const uint8_t low[8] = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  const uint8_t high[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  const uint8_t index[4] = {5, 0, 0, 0};
  const uint32_t h =
      kit::HashBytes32(low, 8) + kit::HashBytes32(high, 8) + kit::HashBytes32(index, 4);
  const uint32_t xy = (h + (h >> 16)) & 0xFFFF;
  EXPECT_EQ(GetIPv4MulticastAddress(base), IPAddress::FromIPv4(0xEFFF0000u | xy));
}

TEST_F(DiscoveryAddressesTest, DerivationsOnInjectedInterfaceLists) {
  using Type = NetworkInterfaceHardwareType;
  struct Case {
    const char* name;
    std::vector<NetworkInterfaceInfo> interfaces;
    kit::GNIIFlags flags;
    std::vector<std::string> expected;
  };
  // IPv4 adapters collapse into one entry under the fixed group, whose flag is overwritten by each
  // later adapter, so the last one listed decides. Each IPv6 interface index gets its own entry,
  // in order of first appearance. The port shown is DISCOVERY_PORT, Derive's default.
  const std::vector<Case> cases = {
      {"several IPv4 adapters give one entry, flagged like the one listed last",
       {Adapter("eth0", "192.168.1.5", 2), Adapter("wlan0", "10.0.0.7", 3, Type::WiFi)},
       kIPv4Only,
       {"239.255.19.14:35122=wifi"}},
      {"the last listed IPv4 adapter decides even when it is wired",
       {Adapter("wlan0", "10.0.0.7", 3, Type::WiFi), Adapter("eth0", "192.168.1.5", 2)},
       kIPv4Only,
       {"239.255.19.14:35122=wired"}},
      {"an adapter with a link-local and a global IPv6 address gives one entry for its index",
       {Adapter("eth0", "fe80::1", 2), Adapter("eth0", "2001:db8::1", 2)},
       kIPv6Only,
       {"[ff12::a7d1:537:beeb:beeb@2]:35122=wired"}},
      {"every IPv6 index gets its own group, in list order",
       {Adapter("eth0", "fe80::1", 2), Adapter("wlan0", "fe80::2", 3, Type::WiFi),
        Adapter("eth0", "2001:db8::1", 2)},
       kIPv6Only,
       {"[ff12::a7d1:537:beeb:beeb@2]:35122=wired", "[ff12::a7d1:537:beeb:beeb@3]:35122=wifi"}},
      {"an adapter whose link is down is left out",
       {Adapter("eth0", "192.168.1.5", 2, Type::Ethernet, false),
        Adapter("eth1", "fe80::9", 4, Type::Ethernet, false), Adapter("eth2", "fe80::8", 5)},
       kAllEnabled,
       {"[ff12::a7d1:537:beeb:beeb@5]:35122=wired"}},
      {"with 0x1F loopback counts: ::1 gets its own group, 127.0.0.1 only joins the IPv4 entry",
       {Adapter("lo", "127.0.0.1", 1, Type::Loopback), Adapter("lo", "::1", 1, Type::Loopback),
        Adapter("eth0", "192.168.1.5", 2), Adapter("eth0", "fe80::1", 2)},
       kAllEnabled,
       {"239.255.19.14:35122=wired", "[ff12::a7d1:537:beeb:beeb@1]:35122=wired",
        "[ff12::a7d1:537:beeb:beeb@2]:35122=wired"}},
      {"the IPv4 session's flags leave IPv6 out",
       {Adapter("eth0", "fe80::1", 2), Adapter("eth0", "192.168.1.5", 2)},
       kIPv4Only,
       {"239.255.19.14:35122=wired"}},
      {"the IPv6 session's flags leave IPv4 out",
       {Adapter("eth0", "192.168.1.5", 2), Adapter("eth0", "fe80::1", 2)},
       kIPv6Only,
       {"[ff12::a7d1:537:beeb:beeb@2]:35122=wired"}},
      {"an IPv6 address without interface index gets index 0",
       {Adapter("tun0", "2001:db8::5", kit::NO_INTERFACE_INDEX)},
       kIPv6Only,
       {"[ff12::a7d1:537:beeb:beeb]:35122=wired"}},
  };
  // Each failure names its case, since all cases share one assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Derive(c.interfaces, c.flags)), c.expected) << c.name;
  }
}

// An address with NO_INTERFACE_INDEX still yields a group keyed with index 0, which prints without
// an "@" suffix.
TEST_F(DiscoveryAddressesTest, IndexZeroIsKeptInTheKey) {
  const MulticastAddressTable table =
      Derive({Adapter("tun0", "2001:db8::5", kit::NO_INTERFACE_INDEX)}, kIPv6Only);
  ASSERT_EQ(table.GetNumItems(), 1u);
  EXPECT_EQ(table.GetFirstKey()->GetIPAddress().GetInterfaceIndex(), 0u);
}

TEST_F(DiscoveryAddressesTest, NamePatternSelectsInterfacesByName) {
  // Only names matching "eth*" survive, so wlan0 adds no group although its family and link
  // qualify.
  const kit::StringMatcher pattern("eth*", true);
  const MulticastAddressTable table =
      Derive({Adapter("eth0", "fe80::1", 2), Adapter("wlan0", "fe80::2", 3)}, kIPv6Only,
             DISCOVERY_PORT, GetDefaultDiscoveryBaseAddress(), &pattern);
  EXPECT_EQ(Describe(table), std::vector<std::string>{"[ff12::a7d1:537:beeb:beeb@2]:35122=wired"});
}

// An empty list is not an error: the call succeeds, adds nothing and logs exactly one warning.
TEST_F(DiscoveryAddressesTest, EmptyListWarnsAndSucceedsWithNothing) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  MulticastAddressTable table;
  const kit::Queue<NetworkInterfaceInfo> none;
  EXPECT_TRUE(GetMulticastAddressesForInterfaceList(table, kAllEnabled, DISCOVERY_PORT,
                                                    GetDefaultDiscoveryBaseAddress(), none)
                  .IsOK());
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Warning,
                                  "GetMulticastAddresses:  No network interface info available\n"))
      << log.Dump();
}

// The table is not cleared: the earlier entry keeps its place and its true flag, and the new group
// follows with the given port 7.
TEST_F(DiscoveryAddressesTest, EntriesAreAppendedToWhatTheTableHeld) {
  MulticastAddressTable table;
  const IPAddressAndPort earlier(Address("239.1.2.3"), 9);
  ASSERT_TRUE(table.Put(earlier, true).IsOK());
  kit::Queue<NetworkInterfaceInfo> list;
  ASSERT_TRUE(list.AddTail(Adapter("eth0", "192.168.1.5", 2)).IsOK());
  ASSERT_TRUE(GetMulticastAddressesForInterfaceList(table, kIPv4Only, 7,
                                                    GetDefaultDiscoveryBaseAddress(), list)
                  .IsOK());
  EXPECT_EQ(Describe(table),
            (std::vector<std::string>{"239.1.2.3:9=wifi", "239.255.19.14:7=wired"}));
}

TEST_F(DiscoveryAddressesTest, TraceLineNamesEveryGroup) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  // The trace line names the group with its port, the Wi-Fi flag as 1 and the base key.
  kit::SetConsoleLogLevel(kit::LogLevel::None);
  Derive({Adapter("wlan0", "10.0.0.7", 3, NetworkInterfaceHardwareType::WiFi)}, kIPv4Only);
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Trace,
                                  "GetMulticastAddresses:  Using address [239.255.19.14:35122] "
                                  "isWiFi=1 for baseKey=::a7d1:537:beeb:beeb\n"))
      << log.Dump();
}

TEST_F(DiscoveryAddressesTest, StreamKeyGivesAStableBaseAndAPortInRange) {
  IPAddress base;
  uint16_t port = 0;
  // The base low half is 0x00B100B200B300B4 plus a 64-bit hash of the key's 8 characters, without
  // the terminator. The port is hash % 33333 + 22222, so it always lies between 22222 and 55554.
  GetMulticastBaseForKey("Studio A", base, port);
  const uint64_t hash = kit::HashBytes64("Studio A", 8);
  EXPECT_EQ(base, IPAddress(0, 0x00B100B200B300B4ULL + hash, kit::NO_INTERFACE_INDEX));
  EXPECT_EQ(port, hash % 33333 + 22222);

  IPAddress again;
  uint16_t portAgain = 0;
  // The same key must give the same base and port again.
  GetMulticastBaseForKey("Studio A", again, portAgain);
  EXPECT_EQ(again, base);
  EXPECT_EQ(portAgain, port);

  // Two thousand keys check that the port bound holds across many hashes.
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "stream " + std::to_string(i);
    GetMulticastBaseForKey(key.c_str(), base, port);
    ASSERT_GE(port, 22222) << key;
    ASSERT_LE(port, 55554) << key;
  }
}

TEST_F(DiscoveryAddressesTest, StreamBaseWrapsInsideTheLowHalf) {
  const uint64_t baseLow = 0x00B100B200B300B4ULL;
  // Keys whose hash passes 2^64 when added are about one in 256; find one.
  std::string wrappingKey;
  // A hash greater than ~0 - baseLow makes the sum pass 2^64, so the search stops at the first
  // such key, trying at most 100000 keys.
  for (int i = 0; i < 100000 && wrappingKey.empty(); ++i) {
    const std::string key = "wrap " + std::to_string(i);
    if (kit::HashBytes64(key.data(), key.size()) > ~0ULL - baseLow) wrappingKey = key;
  }
  ASSERT_FALSE(wrappingKey.empty());
  IPAddress base;
  uint16_t port = 0;
  GetMulticastBaseForKey(wrappingKey.c_str(), base, port);
  // The sum wraps modulo 2^64 inside the low half, so the high half stays 0 and the result is
  // smaller than baseLow.
  EXPECT_EQ(base.GetHighBits(), 0u) << "the carry must not reach the high half";
  EXPECT_LT(base.GetLowBits(), baseLow);

  kit::Queue<NetworkInterfaceInfo> list;
  ASSERT_TRUE(list.AddTail(Adapter("eth0", "fe80::1", 2)).IsOK());
  MulticastAddressTable table;
  ASSERT_TRUE(GetMulticastAddressesForInterfaceList(table, kIPv6Only, port, base, list).IsOK());
  ASSERT_EQ(table.GetNumItems(), 1u);
  const IPAddressAndPort& group = *table.GetFirstKey();
  // The prefix swap turns the zero high half into 0xFF12000000000000, while the wrapped low half
  // and the adapter's index 2 pass through unchanged.
  EXPECT_EQ(group.GetIPAddress(), IPAddress(0xFF12000000000000ULL, base.GetLowBits(), 2));
  EXPECT_EQ(group.GetPort(), port);
}

}  // namespace
}  // namespace audionet
