/*
 * Tests how SelectNetworkInterfaces filters an interface list by the bits of a GNIIFlags value,
 * and how GetNetworkInterfaces lists the machine's own interfaces. A fixed list of seven made-up
 * entries differs in family, loopback, enabled state and whether each has an address. That list is
 * run through a table of flag values, and each result is compared by name and order. Further cases
 * cover the loopback fallback, appending to a non-empty result, single-bit edits and the real
 * machine list.
 */
#include "kit/net/NetworkInterfaceInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/net/tests/NetTestSupport.h"

namespace kit {
namespace {

class NetworkInterfaceInfoTest : public testing::NetTest {};

using testing::InterfaceEntry;

// Names are taken in queue order, so comparing these vectors checks the order of a selection as
// well as its members.
std::vector<std::string> NamesOf(const Queue<NetworkInterfaceInfo>& list) {
  std::vector<std::string> names;
  for (const NetworkInterfaceInfo& entry : list) names.push_back(entry.GetName().Cstr());
  return names;
}

// Folds each bit in with WithBit, starting from a default-built GNIIFlags, and returns the raw
// byte for the Case table.
uint8_t Bits(std::initializer_list<GNIIFlagBit> bits) {
  GNIIFlags flags;
  for (GNIIFlagBit bit : bits) flags = flags.WithBit(bit);
  return flags.GetBits();
}

TEST_F(NetworkInterfaceInfoTest, SelectionFollowsEveryFlagBit) {
  Queue<NetworkInterfaceInfo> all;
  ASSERT_TRUE(all.AddTail(InterfaceEntry("lo4", "127.0.0.1@1", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("lo6", "::1@1", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("eth4", "10.0.0.7@2", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("eth6", "fe80::1@2", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("down4", "192.168.1.5@3", false)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("bare", "", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("bareDown", "", false)).IsOK());

  struct Case {
    const char* name;
    uint8_t flags;
    std::vector<std::string> expected;
  };
  // In every case the entries come out in their input order. No case without the disabled bit
  // yields down4 or bareDown. bare and bareDown appear only under 0xFF, so the 0x80 that 0xFF adds
  // over 0x7F is the bit that lets unaddressed entries in.
  const Case cases[] = {
      {"the plug-in's selection 0x1F", 0x1F, {"lo4", "lo6", "eth4", "eth6"}},
      {"IPv4 only",
       Bits({GNII_INCLUDE_IPV4_INTERFACES, GNII_INCLUDE_LOOPBACK_INTERFACES,
             GNII_INCLUDE_NONLOOPBACK_INTERFACES, GNII_INCLUDE_ENABLED_INTERFACES}),
       {"lo4", "eth4"}},
      {"IPv6 non-loopback",
       Bits({GNII_INCLUDE_IPV6_INTERFACES, GNII_INCLUDE_NONLOOPBACK_INTERFACES,
             GNII_INCLUDE_ENABLED_INTERFACES}),
       {"eth6"}},
      {"disabled only",
       Bits({GNII_INCLUDE_IPV4_INTERFACES, GNII_INCLUDE_IPV6_INTERFACES,
             GNII_INCLUDE_LOOPBACK_INTERFACES, GNII_INCLUDE_NONLOOPBACK_INTERFACES,
             GNII_INCLUDE_DISABLED_INTERFACES}),
       {"down4"}},
      {"bits 0 to 6: no unaddressed ones", 0x7F, {"lo4", "lo6", "eth4", "eth6", "down4"}},
      {"everything", 0xFF, {"lo4", "lo6", "eth4", "eth6", "down4", "bare", "bareDown"}},
      {"last resort unused when others match",
       Bits({GNII_INCLUDE_IPV4_INTERFACES, GNII_INCLUDE_NONLOOPBACK_INTERFACES,
             GNII_INCLUDE_ENABLED_INTERFACES, GNII_INCLUDE_LOOPBACK_INTERFACES_AS_LAST_RESORT}),
       {"eth4"}},
      {"nothing selected", 0x00, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<NetworkInterfaceInfo> selected;
    ASSERT_TRUE(SelectNetworkInterfaces(all, GNIIFlags(c.flags), selected).IsOK());
    EXPECT_EQ(NamesOf(selected), c.expected);
  }
}

TEST_F(NetworkInterfaceInfoTest, LoopbackIsTheLastResortWhenNothingElseMatches) {
  Queue<NetworkInterfaceInfo> all;
  ASSERT_TRUE(all.AddTail(InterfaceEntry("lo4", "127.0.0.1@1", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("lo6", "::1@1", true)).IsOK());
  ASSERT_TRUE(all.AddTail(InterfaceEntry("down4", "192.168.1.5@3", false)).IsOK());
  // down4 is the only IPv4 entry that is not loopback, and it is disabled, so these flags match
  // nothing.
  const GNIIFlags nonLoopbackIPv4(
      Bits({GNII_INCLUDE_IPV4_INTERFACES, GNII_INCLUDE_NONLOOPBACK_INTERFACES,
            GNII_INCLUDE_ENABLED_INTERFACES}));

  Queue<NetworkInterfaceInfo> selected;
  ASSERT_TRUE(SelectNetworkInterfaces(all, nonLoopbackIPv4, selected).IsOK());
  EXPECT_TRUE(selected.IsEmpty());

  // The first call left selected empty, so reusing it here shows the fallback alone. Of the two
  // loopback entries only lo4 is added, because the IPv4 bit still applies.
  ASSERT_TRUE(
      SelectNetworkInterfaces(
          all, nonLoopbackIPv4.WithBit(GNII_INCLUDE_LOOPBACK_INTERFACES_AS_LAST_RESORT), selected)
          .IsOK());
  EXPECT_EQ(NamesOf(selected), std::vector<std::string>{"lo4"});
}

TEST_F(NetworkInterfaceInfoTest, SelectionAppendsToTheResults) {
  Queue<NetworkInterfaceInfo> all;
  ASSERT_TRUE(all.AddTail(InterfaceEntry("eth4", "10.0.0.7@2", true)).IsOK());
  Queue<NetworkInterfaceInfo> results;
  // An entry already in the results stays in front, because selection appends to its output
  // instead of clearing it.
  ASSERT_TRUE(results.AddTail(InterfaceEntry("earlier", "10.9.9.9", true)).IsOK());
  ASSERT_TRUE(SelectNetworkInterfaces(all, GNIIFlags(0x1F), results).IsOK());
  EXPECT_EQ(NamesOf(results), (std::vector<std::string>{"earlier", "eth4"}));
}

TEST_F(NetworkInterfaceInfoTest, FlagBitsAreSetAndClearedOneByOne) {
  const GNIIFlags plugIn(0x1F);
  EXPECT_TRUE(plugIn.IsBitSet(GNII_INCLUDE_IPV6_INTERFACES));
  // 0x1F minus 0x1D shows that the IPv6 bit is 0x02. 0x1F minus 0x1E puts IPv4 at 0x01, and 0x9F
  // minus 0x1F puts the unaddressed bit at 0x80.
  EXPECT_EQ(plugIn.WithoutBit(GNII_INCLUDE_IPV6_INTERFACES).GetBits(), 0x1D);
  EXPECT_EQ(plugIn.WithoutBit(GNII_INCLUDE_IPV4_INTERFACES).GetBits(), 0x1E);
  EXPECT_EQ(plugIn.WithBit(GNII_INCLUDE_UNADDRESSED_INTERFACES).GetBits(), 0x9F);
  EXPECT_FALSE(plugIn.IsBitSet(GNII_INCLUDE_DISABLED_INTERFACES));
}

TEST_F(NetworkInterfaceInfoTest, MachineListIncludesTheLoopbackInterface) {
  Queue<NetworkInterfaceInfo> interfaces;
  // 0x7F leaves bit 7 clear, so every entry listed must have a valid local address, as the loop
  // below demands.
  const Status status = GetNetworkInterfaces(interfaces, GNIIFlags(0x7F));
  ASSERT_TRUE(status.IsOK()) << status.GetText();

  const NetworkInterfaceInfo* loopback = nullptr;
  for (const NetworkInterfaceInfo& entry : interfaces) {
    const IPAddress& address = entry.GetLocalAddress();
    EXPECT_TRUE(address.IsValid())
        << "bit 7 is clear, yet " << entry.GetName().Cstr() << " has no address";
    // When several IPv4 loopback entries exist, the last one seen is the one checked.
    if (address.IsIPv4() && address.IsLoopback()) loopback = &entry;
  }
  ASSERT_NE(loopback, nullptr) << "no entry holds 127.0.0.1";
  EXPECT_TRUE(loopback->GetName().HasChars());
  EXPECT_TRUE(loopback->IsEnabled());
  EXPECT_TRUE(loopback->GetLocalAddress().HasInterfaceIndex())
      << "addresses carry their adapter's interface index";
  EXPECT_EQ(loopback->GetNetmask(), IPAddress::FromIPv4(0xFF000000u));

  // The loopback-only selection keeps it and nothing that is not loopback.
  Queue<NetworkInterfaceInfo> loopbackOnly;
  // Without the non-loopback bit this selection may hold only loopback entries, and the machine
  // must have at least one.
  ASSERT_TRUE(GetNetworkInterfaces(loopbackOnly, GNIIFlags(Bits({GNII_INCLUDE_IPV4_INTERFACES,
                                                                 GNII_INCLUDE_LOOPBACK_INTERFACES,
                                                                 GNII_INCLUDE_ENABLED_INTERFACES})))
                  .IsOK());
  ASSERT_FALSE(loopbackOnly.IsEmpty());
  for (const NetworkInterfaceInfo& entry : loopbackOnly) {
    EXPECT_TRUE(entry.GetLocalAddress().IsLoopback());
  }
}

}  // namespace
}  // namespace kit
