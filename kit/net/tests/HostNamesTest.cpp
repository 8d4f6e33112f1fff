/*
 * Tests the rule that turns a loopback address into one of the machine's own addresses, and
 * host-name resolution with and without that rule. A table of made-up interface lists checks
 * ApplyLocalhostExpansion directly. ResolveHostName is then checked on literal texts, on localhost
 * and on the empty name, and last the expansion is compared with the machine's real interface
 * list.
 */
#include "kit/net/HostNames.h"

#include <gtest/gtest.h>

#include "kit/net/tests/NetTestSupport.h"

namespace kit {
namespace {

class HostNamesTest : public testing::NetTest {};

using testing::ParseAddress;

// Every entry is called "if" and enabled, so only the order of entries and their addresses can
// sway the expansion.
NetworkInterfaceInfo Entry(const char* address) {
  return testing::InterfaceEntry("if", address, true);
}

TEST_F(HostNamesTest, LocalhostExpansionRule) {
  Queue<NetworkInterfaceInfo> machine;  // loopback first, as systems list it
  ASSERT_TRUE(machine.AddTail(Entry("127.0.0.1@1")).IsOK());
  ASSERT_TRUE(machine.AddTail(Entry("::1@1")).IsOK());
  ASSERT_TRUE(machine.AddTail(Entry("")).IsOK());
  ASSERT_TRUE(machine.AddTail(Entry("fe80::5@2")).IsOK());
  ASSERT_TRUE(machine.AddTail(Entry("10.0.0.7@2")).IsOK());
  ASSERT_TRUE(machine.AddTail(Entry("192.168.1.9@3")).IsOK());

  Queue<NetworkInterfaceInfo> loopbackOnly;
  ASSERT_TRUE(loopbackOnly.AddTail(Entry("127.0.0.1@1")).IsOK());
  ASSERT_TRUE(loopbackOnly.AddTail(Entry("2001:db8::1@1")).IsOK());

  struct Case {
    const char* name;
    const char* address;
    const Queue<NetworkInterfaceInfo>* interfaces;
    const char* expected;
  };
  const Case cases[] = {
      {"IPv4 loopback", "127.0.0.1", &machine, "10.0.0.7"},
      {"anywhere in 127/8", "127.5.6.7", &machine, "10.0.0.7"},
      {"IPv6 loopback", "::1", &machine, "10.0.0.7"},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", &machine, "10.0.0.7"},
      {"not loopback", "10.1.1.1", &machine, "10.1.1.1"},
      {"IPv6 not loopback", "fe80::9@4", &machine, "fe80::9@4"},
      {"no non-loopback IPv4 address", "127.0.0.1", &loopbackOnly, "127.0.0.1"},
      {"IPv6 loopback kept too", "::1", &loopbackOnly, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IPAddress result = ApplyLocalhostExpansion(ParseAddress(c.address), *c.interfaces);
    EXPECT_EQ(result, ParseAddress(c.expected)) << result.ToString().Cstr();
  }
}

TEST_F(HostNamesTest, ResolvesAddressTextsAndLocalhost) {
  struct Case {
    const char* name;
    bool preferIPv6;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"::1", false, "::1"},
      {"fe80::1@3", true, "fe80::1@3"},
      {"::ffff:10.0.0.7", true, "10.0.0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveHostName(c.name, false, c.preferIPv6), ParseAddress(c.expected));
  }

  const IPAddress localhost = ResolveHostName("localhost");
  EXPECT_TRUE(localhost.IsLoopback()) << localhost.ToString().Cstr();
  const IPAddress localhostIPv4 = ResolveHostName("localhost", false, false);
  EXPECT_TRUE(localhostIPv4.IsLoopback() && localhostIPv4.IsIPv4())
      << localhostIPv4.ToString().Cstr();

  EXPECT_FALSE(ResolveHostName("").IsValid());
}

TEST_F(HostNamesTest, ResolutionAppliesTheExpansionWhenAsked) {
  EXPECT_EQ(ResolveHostName("127.0.0.1", true), ExpandLocalhostAddress(IPV4_LOOPBACK_ADDRESS));
  EXPECT_EQ(ResolveHostName("10.0.0.7", true), ParseAddress("10.0.0.7"));

  Queue<NetworkInterfaceInfo> interfaces;
  // The assertion requires ExpandLocalhostAddress to agree with the rule applied to this machine's
  // interfaces as the 0x1F selection lists them.
  ASSERT_TRUE(GetNetworkInterfaces(interfaces, GNIIFlags(0x1F)).IsOK());  // enabled ones
  EXPECT_EQ(ExpandLocalhostAddress(IPV6_LOOPBACK_ADDRESS),
            ApplyLocalhostExpansion(IPV6_LOOPBACK_ADDRESS, interfaces));
}

}  // namespace
}  // namespace kit
