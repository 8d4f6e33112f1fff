/*
 * Exercises IPAddress, which holds a 128-bit address as high and low 64-bit halves plus a 32-bit
 * interface index. IPv4 addresses are stored in mapped form, with 0x0000FFFF above the 32-bit
 * address in the low half, and print as dotted quads unless mapped notation is asked for. Parsing
 * accepts dotted IPv4, IPv6 with at most one :: run and an optional dotted tail, and an @index
 * suffix; printing is lowercase with the longest zero run compressed. Further tests cover
 * classification, constants, network-order bytes, ordering, the 20-byte flattened form and
 * hashing.
 */
#include "kit/support/IPAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace {

using kit::IPAddress;
using kit::NO_INTERFACE_INDEX;

// Holds one valid text with the halves and interface index it must parse to, and the text
// ToString() must then produce.
struct ParseCase {
  const char* text;
  uint64_t high;
  uint64_t low;
  uint32_t interfaceIndex;
  const char* canonical;  // ToString() of the parsed address
};

const std::vector<ParseCase> kValidTexts = {
    {"192.168.1.2", 0, 0x0000FFFFC0A80102ULL, NO_INTERFACE_INDEX, "192.168.1.2"},
    {"0.0.0.0", 0, 0x0000FFFF00000000ULL, NO_INTERFACE_INDEX, "0.0.0.0"},
    {"255.255.255.255", 0, 0x0000FFFFFFFFFFFFULL, NO_INTERFACE_INDEX, "255.255.255.255"},
    {"10.0.0.7@3", 0, 0x0000FFFF0A000007ULL, 3, "10.0.0.7@3"},
    {"::", 0, 0, NO_INTERFACE_INDEX, "::"},
    {"::1", 0, 1, NO_INTERFACE_INDEX, "::1"},
    {"1::", 0x0001000000000000ULL, 0, NO_INTERFACE_INDEX, "1::"},
    {"fe80::1@3", 0xFE80000000000000ULL, 1, 3, "fe80::1@3"},
    {"FE80:0:0:0:0:0:0:1", 0xFE80000000000000ULL, 1, NO_INTERFACE_INDEX, "fe80::1"},
    {"2001:0db8:0000:0000:0000:ff00:0042:8329", 0x20010DB800000000ULL, 0x0000FF0000428329ULL,
     NO_INTERFACE_INDEX, "2001:db8::ff00:42:8329"},
    {"1:0:0:2:0:0:0:3", 0x0001000000000002ULL, 0x0000000000000003ULL, NO_INTERFACE_INDEX,
     "1:0:0:2::3"},  // the longest zero run is compressed
    {"1:0:0:2:0:0:3:4", 0x0001000000000002ULL, 0x0000000000030004ULL, NO_INTERFACE_INDEX,
     "1::2:0:0:3:4"},  // of equal runs, the first
    {"1:2:3:4:5:6:7:0", 0x0001000200030004ULL, 0x0005000600070000ULL, NO_INTERFACE_INDEX,
     "1:2:3:4:5:6:7:0"},  // a single zero group stays
    {"1:2::7:8", 0x0001000200000000ULL, 0x0000000000070008ULL, NO_INTERFACE_INDEX, "1:2::7:8"},
    {"::ffff:10.0.0.7", 0, 0x0000FFFF0A000007ULL, NO_INTERFACE_INDEX, "10.0.0.7"},
    {"::ffff:a00:7@2", 0, 0x0000FFFF0A000007ULL, 2, "10.0.0.7@2"},
    {"::1.2.3.4", 0, 0x0000000001020304ULL, NO_INTERFACE_INDEX, "::102:304"},
    {"1:2:3:4:5:6:1.2.3.4", 0x0001000200030004ULL, 0x0005000601020304ULL, NO_INTERFACE_INDEX,
     "1:2:3:4:5:6:102:304"},
    {"::a7d1:0537:beeb:beeb", 0, 0xA7D10537BEEBBEEBULL, NO_INTERFACE_INDEX,
     "::a7d1:537:beeb:beeb"},
    {"::b1:b2:b3:b4", 0, 0x00B100B200B300B4ULL, NO_INTERFACE_INDEX, "::b1:b2:b3:b4"},
    {"ff12::1@0", 0xFF12000000000000ULL, 1, 0, "ff12::1"},  // index 0 is not written
    {"fe80::1@4294967295", 0xFE80000000000000ULL, 1, NO_INTERFACE_INDEX, "fe80::1"},
};

TEST(IPAddressTest, ParsesValidTextsAndPrintsThemCanonically) {
  for (const ParseCase& c : kValidTexts) {
    IPAddress address;
    ASSERT_TRUE(address.SetFromString(c.text).IsOK()) << c.text;
    EXPECT_EQ(address.GetHighBits(), c.high) << c.text;
    EXPECT_EQ(address.GetLowBits(), c.low) << c.text;
    EXPECT_EQ(address.GetInterfaceIndex(), c.interfaceIndex) << c.text;
    EXPECT_EQ(address.ToString(), c.canonical) << c.text;

    // The canonical text reads back to the same address (index 0 prints as no index).
    IPAddress reread;
    ASSERT_TRUE(reread.SetFromString(address.ToString()).IsOK()) << c.canonical;
    // Index 0 is kept on parse but not printed, so the reread copy has no index; the expected
    // value swaps the index the same way before comparing.
    const uint32_t index = c.interfaceIndex == 0 ? NO_INTERFACE_INDEX : c.interfaceIndex;
    EXPECT_EQ(reread, address.WithInterfaceIndex(index)) << c.canonical;
  }
}

// The rejected forms include octets over 255 or with leading zeros, and surrounding spaces. They
// also include two :: runs, five-digit groups, seven groups without ::, nine groups, and a dotted
// tail that is not last or leaves too many groups. A % zone instead of @ is refused, as is an
// index that is empty, non-numeric, above 32 bits or repeated.
TEST(IPAddressTest, RefusesMalformedTextsAndStaysUnchanged) {
  const std::vector<const char*> invalid = {
      "",          "1.2.3",          "1.2.3.4.5",     "256.1.1.1",         "01.2.3.4",
      "1.2.3.-4",  "1.2..4",         "a.b.c.d",       " 1.2.3.4",          "1.2.3.4 ",
      ":",         ":::",            "1:::2",         "1::2::3",           "12345::",
      "::g",       ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:",    "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8", "::1.2.3",  "1.2.3.4::",     "::1.2.3.4:5",       "1:2:3:4:5:6:7:1.2.3.4",
      "fe80::1%3", "1.2.3.4@",       "1.2.3.4@x",     "1.2.3.4@4294967296", "1.2.3.4@3@4",
      "@3",        "localhost",
  };
  // The original carries index 9, so a failed parse that touched any of the three parts would fail
  // the equality check.
  const IPAddress original = IPAddress::FromIPv4(0x01020304, 9);
  for (const char* text : invalid) {
    IPAddress address = original;
    EXPECT_EQ(address.SetFromString(text), kit::BadArgument) << '"' << text << '"';
    EXPECT_EQ(address, original) << '"' << text << '"';
  }
  // Embedded NUL: the text ends at its length, not at the NUL.
  IPAddress address;
  // The string is built with length 12, so the NUL and the trailing junk are part of the text and
  // must cause rejection.
  EXPECT_EQ(address.SetFromString(kit::String("1.2.3.4\0junk", 12)), kit::BadArgument);
}

TEST(IPAddressTest, PrintsIPv4InMappedNotationWhenAsked) {
  struct Case {
    IPAddress address;
    bool includeIndex;
    bool ipv4Style;
    const char* expected;
  };
  // The first flag controls the @index suffix, and the second chooses dotted IPv4 over ::ffff:
  // notation. The second has no effect on a non-IPv4 address such as fe80::5, and the invalid
  // address prints as ::.
  const std::vector<Case> cases = {
      {IPAddress::FromIPv4(0x0A000007), true, false, "::ffff:10.0.0.7"},
      {IPAddress::FromIPv4(0x0A000007, 2), true, false, "::ffff:10.0.0.7@2"},
      {IPAddress::FromIPv4(0x0A000007, 2), false, true, "10.0.0.7"},
      {IPAddress::FromIPv4(0), true, false, "::ffff:0.0.0.0"},
      {IPAddress(0xFE80000000000000ULL, 5, 7), false, true, "fe80::5"},
      {kit::INVALID_IP_ADDRESS, true, true, "::"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.address.ToString(c.includeIndex, c.ipv4Style), c.expected) << c.expected;
  }
}

TEST(IPAddressTest, ClassifiesAddresses) {
  struct Case {
    const char* text;
    bool valid, ipv4, loopback, multicast, linkLocal;
  };
  const std::vector<Case> cases = {
      {"::", false, false, false, false, false},
      {"0.0.0.0", true, true, false, false, false},
      {"127.0.0.1", true, true, true, false, false},
      {"127.255.0.9", true, true, true, false, false},
      {"::ffff:127.0.0.1", true, true, true, false, false},
      {"128.0.0.1", true, true, false, false, false},
      {"::1", true, false, true, false, false},
      {"::2", true, false, false, false, false},
      {"224.0.0.1", true, true, false, true, false},
      {"239.255.1.2", true, true, false, true, false},
      {"223.255.255.255", true, true, false, false, false},
      {"240.0.0.1", true, true, false, false, false},
      {"ff02::1", true, false, false, true, false},
      {"fe80::1", true, false, false, false, true},
      {"febf::1", true, false, false, false, true},
      {"fec0::1", true, false, false, false, false},
      {"169.254.3.4", true, true, false, false, true},
      {"169.253.3.4", true, true, false, false, false},
      {"2001:db8::1", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    IPAddress a;
    ASSERT_TRUE(a.SetFromString(c.text).IsOK()) << c.text;
    EXPECT_EQ(a.IsValid(), c.valid) << c.text;
    EXPECT_EQ(a.IsIPv4(), c.ipv4) << c.text;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.text;
    EXPECT_EQ(a.IsLinkLocal(), c.linkLocal) << c.text;
  }
  // GetIPv4AddressAsUint32 returns the same 32-bit value that FromIPv4 was given.
  EXPECT_EQ(IPAddress::FromIPv4(0xC0A80102).GetIPv4AddressAsUint32(), 0xC0A80102u);
}

TEST(IPAddressTest, ConstantsAndDefaults) {
  // A default address has no index and equals both INVALID_IP_ADDRESS and IPV6_ANY_ADDRESS.
  EXPECT_FALSE(IPAddress().IsValid());
  EXPECT_EQ(IPAddress().GetInterfaceIndex(), NO_INTERFACE_INDEX);
  EXPECT_FALSE(IPAddress().HasInterfaceIndex());
  EXPECT_EQ(IPAddress(), kit::INVALID_IP_ADDRESS);
  EXPECT_EQ(kit::IPV6_ANY_ADDRESS, kit::INVALID_IP_ADDRESS);
  EXPECT_EQ(kit::IPV4_LOOPBACK_ADDRESS.ToString(), "127.0.0.1");
  EXPECT_EQ(kit::IPV6_LOOPBACK_ADDRESS.ToString(), "::1");
  EXPECT_EQ(kit::IPV4_ANY_ADDRESS.ToString(), "0.0.0.0");
  EXPECT_EQ(kit::TYPE_IP_ADDRESS, 0x49505F5Fu);
  // The interface index takes part in equality: all three parts are compared.
  EXPECT_NE(kit::IPV6_LOOPBACK_ADDRESS, kit::IPV6_LOOPBACK_ADDRESS.WithInterfaceIndex(0));
}

TEST(IPAddressTest, BytesInNetworkOrderRoundTrip) {
  const uint8_t bytes[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff,
                             0xfe, 0x33, 0x44, 0x55};
  // FromBytes reads the 16 bytes in network order, with the first eight forming the high half, and
  // its second argument becomes the interface index, printed as @4. GetBytes writes the same 16
  // bytes back.
  const IPAddress address = IPAddress::FromBytes(bytes, 4);
  EXPECT_EQ(address.ToString(), "fe80::211:22ff:fe33:4455@4");
  uint8_t out[16] = {};
  address.GetBytes(out);
  EXPECT_TRUE(std::equal(bytes, bytes + 16, out));
}

TEST(IPAddressTest, SortsByHighHalfLowHalfThenInterfaceIndex) {
  std::vector<IPAddress> addresses = {
      IPAddress(1, 0, 0), IPAddress(0, 2, 0), IPAddress(0, 1, 5), IPAddress(0, 1, 3),
      IPAddress(0, 0xFFFFFFFFFFFFFFFFULL, 0),
  };
  // Halves compare as unsigned values, high half first, so (0, all ones) sorts above (0, 2) yet
  // below (1, 0). The index only breaks ties, putting index 3 before 5.
  std::sort(addresses.begin(), addresses.end());
  const std::vector<IPAddress> expected = {
      IPAddress(0, 1, 3), IPAddress(0, 1, 5), IPAddress(0, 2, 0),
      IPAddress(0, 0xFFFFFFFFFFFFFFFFULL, 0), IPAddress(1, 0, 0),
  };
  EXPECT_EQ(addresses, expected);
}

TEST(IPAddressTest, FlattensToTwentyLittleEndianBytes) {
  const IPAddress address(0xFE80000000000000ULL, 0x0102030405060708ULL, 3);
  EXPECT_TRUE(address.IsFixedSize());
  EXPECT_EQ(address.TypeCode(), kit::TYPE_IP_ADDRESS);
  ASSERT_EQ(address.FlattenedSize(), 20u);

  uint8_t buffer[20] = {};
  kit::ByteWriter writer(buffer, sizeof(buffer));
  address.Flatten(writer);
  EXPECT_EQ(writer.GetPosition(), 20u);
  // Each part is written little-endian, low half first: 0x0102030405060708 becomes bytes 8 down to
  // 1, and index 3 becomes 3, 0, 0, 0.
  const uint8_t expected[20] = {8, 7, 6, 5, 4, 3, 2, 1,             // low half
                                0, 0, 0, 0, 0, 0, 0x80, 0xfe,       // high half
                                3, 0, 0, 0};                        // interface index
  EXPECT_TRUE(std::equal(expected, expected + 20, buffer));

  IPAddress restored;
  kit::ByteReader reader(buffer, sizeof(buffer));
  ASSERT_TRUE(restored.Unflatten(reader).IsOK());
  EXPECT_EQ(restored, address);
  // Unflatten consumes exactly the 20 bytes that Flatten wrote.
  EXPECT_EQ(reader.GetNumBytesAvailable(), 0u);
}

TEST(IPAddressTest, UnflattenRefusesShortInput) {
  uint8_t buffer[20] = {1, 2, 3};
  // Sizes 0, 1 and 19 all fall short of 20. Unflatten must return BadData, the reader must record
  // the same status, and the address must keep its prior value.
  for (uint32_t size : {0u, 1u, 19u}) {
    IPAddress address = kit::IPV4_LOOPBACK_ADDRESS;
    kit::ByteReader reader(buffer, size);
    EXPECT_EQ(address.Unflatten(reader), kit::BadData) << size << " bytes";
    EXPECT_EQ(reader.GetStatus(), kit::BadData);
    EXPECT_EQ(address, kit::IPV4_LOOPBACK_ADDRESS) << size << " bytes";
  }
}

TEST(IPAddressTest, EqualAddressesHashEqually) {
  IPAddress a;
  IPAddress b;
  ASSERT_TRUE(a.SetFromString("fe80::1@2").IsOK());
  // Upper case, a 0 group beside :: and a zero-padded group all parse to the same bits as
  // fe80::1@2, so the two compare and hash equal.
  ASSERT_TRUE(b.SetFromString("FE80:0::0001@2").IsOK());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<IPAddress>()(a), std::hash<IPAddress>()(b));
  // The index feeds the hash as well as equality, so index 3 gives this address a different hash.
  EXPECT_NE(a.HashCode(), a.WithInterfaceIndex(3).HashCode());
}

}  // namespace
