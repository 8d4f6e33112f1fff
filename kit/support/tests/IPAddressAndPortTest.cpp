/*
 * Exercises IPAddressAndPort, which pairs an IPAddress with a 16-bit port. Text is parsed with an
 * optional port, with a default port filling in when none is given, and printed back in a form
 * that reparses to an equal value; bad text is refused with BadArgument and leaves the object as
 * it was. Flattening writes the address's bytes followed by the port, and the remaining tests
 * cover ordering, validity and hashing.
 */
#include "kit/support/IPAddressAndPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace {

using kit::IPAddress;
using kit::IPAddressAndPort;

// Bare addresses take the default port 99, and IPv6 text needs brackets only when a port follows.
// An IPv4 address written in mapped or bracketed form prints back as plain dotted IPv4.
TEST(IPAddressAndPortTest, ParsesTheTextFormsAndPrintsThemBack) {
  struct Case {
    const char* text;
    const char* expected;  // ToString() after parsing with default port 99
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:5000", "1.2.3.4:5000"},
      {"1.2.3.4@2:5000", "1.2.3.4@2:5000"},
      {"[::1]:5000", "[::1]:5000"},
      {"[fe80::1@3]:80", "[fe80::1@3]:80"},
      {"[::ffff:1.2.3.4]:7", "1.2.3.4:7"},
      {"[1.2.3.4]:7", "1.2.3.4:7"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4", "1.2.3.4:99"},
      {"::1", "[::1]:99"},
      {"fe80::2@4", "[fe80::2@4]:99"},
      {"[::1]", "[::1]:99"},
  };
  for (const Case& c : cases) {
    IPAddressAndPort location;
    ASSERT_TRUE(location.SetFromString(c.text, 99).IsOK()) << c.text;
    EXPECT_EQ(location.ToString(), c.expected) << c.text;
    IPAddressAndPort reread;
    // No default port is passed here; every expected string already carries a port, so the reparse
    // must reproduce both the address and the port.
    ASSERT_TRUE(reread.SetFromString(location.ToString()).IsOK()) << c.expected;
    EXPECT_EQ(reread, location) << c.expected;
  }
}

TEST(IPAddressAndPortTest, RefusesMalformedTexts) {
  const std::vector<const char*> invalid = {
      "",        "1.2.3.4:65536", "1.2.3.4:",  "1.2.3.4:x",  "1.2.3.4:-1", "[::1",
      "[::1]5",  "[::1]:",        "[]:5",      "host:80",    "1.2.3.4:5:6", "[::1]:123456",
      ":80",     "[fe80::1@]:80",
  };
  // Starting from a valid, non-default value means any partial write by a failed parse shows up in
  // the equality check below.
  const IPAddressAndPort original(kit::IPV4_LOOPBACK_ADDRESS, 1234);
  for (const char* text : invalid) {
    IPAddressAndPort location = original;
    EXPECT_EQ(location.SetFromString(text, 99), kit::BadArgument) << '"' << text << '"';
    EXPECT_EQ(location, original) << '"' << text << '"';
  }
}

TEST(IPAddressAndPortTest, PrintsWithoutPortOrInMappedNotation) {
  const IPAddressAndPort v4(IPAddress::FromIPv4(0x0A000007), 80);
  EXPECT_EQ(v4.ToString(false), "10.0.0.7");
  // The second argument false prints an IPv4 address in ::ffff: mapped notation, which then gets
  // brackets because a port follows.
  EXPECT_EQ(v4.ToString(true, false), "[::ffff:10.0.0.7]:80");
  const IPAddressAndPort v6(kit::IPV6_LOOPBACK_ADDRESS, 5);
  EXPECT_EQ(v6.ToString(false), "::1");
}

TEST(IPAddressAndPortTest, FlattensToTwentyTwoBytesAndBack) {
  const IPAddressAndPort location(IPAddress(0xFE80000000000000ULL, 1, 3), 5000);
  EXPECT_TRUE(location.IsFixedSize());
  EXPECT_EQ(location.TypeCode(), kit::TYPE_IP_ADDRESS_AND_PORT);
  EXPECT_EQ(kit::TYPE_IP_ADDRESS_AND_PORT, 0x49506150u);
  ASSERT_EQ(location.FlattenedSize(), 22u);

  uint8_t buffer[22] = {};
  kit::ByteWriter writer(buffer, sizeof(buffer));
  location.Flatten(writer);
  EXPECT_EQ(writer.GetPosition(), 22u);
  // Port 5000 is 0x1388, written low byte first as 0x88, 0x13 after the twenty address bytes.
  const uint8_t expected[22] = {1, 0, 0, 0, 0, 0, 0, 0,           // low half
                                0, 0, 0, 0, 0, 0, 0x80, 0xfe,     // high half
                                3, 0, 0, 0,                       // interface index
                                0x88, 0x13};                      // port 5000
  EXPECT_TRUE(std::equal(expected, expected + 22, buffer));

  IPAddressAndPort restored;
  kit::ByteReader reader(buffer, sizeof(buffer));
  ASSERT_TRUE(restored.Unflatten(reader).IsOK());
  EXPECT_EQ(restored, location);

  // Size 20 holds the whole address but no port, and 21 holds only half the port; each must fail
  // with BadData and leave the value unchanged.
  for (uint32_t size : {0u, 20u, 21u}) {
    IPAddressAndPort unchanged = location;
    kit::ByteReader shortReader(buffer, size);
    EXPECT_EQ(unchanged.Unflatten(shortReader), kit::BadData) << size << " bytes";
    EXPECT_EQ(unchanged, location) << size << " bytes";
  }
}

TEST(IPAddressAndPortTest, SortsByAddressThenPortAndValidity) {
  std::vector<IPAddressAndPort> locations = {
      {IPAddress(0, 2, 0), 1}, {IPAddress(0, 1, 1), 1}, {IPAddress(0, 1, 0), 9},
      {IPAddress(0, 1, 0), 2},
  };
  // Address is compared before port, so address (0,1,1) with port 1 sorts after address (0,1,0)
  // with port 9.
  std::sort(locations.begin(), locations.end());
  const std::vector<IPAddressAndPort> expected = {
      {IPAddress(0, 1, 0), 2}, {IPAddress(0, 1, 0), 9}, {IPAddress(0, 1, 1), 1},
      {IPAddress(0, 2, 0), 1},
  };
  EXPECT_EQ(locations, expected);

  // A location is valid only with both a valid address and a nonzero port.
  EXPECT_FALSE(IPAddressAndPort().IsValid());
  EXPECT_FALSE(IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, 0).IsValid());
  EXPECT_FALSE(IPAddressAndPort(kit::INVALID_IP_ADDRESS, 80).IsValid());
  EXPECT_TRUE(IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, 80).IsValid());
  EXPECT_NE(std::hash<IPAddressAndPort>()({kit::IPV4_LOOPBACK_ADDRESS, 80}),
            std::hash<IPAddressAndPort>()({kit::IPV4_LOOPBACK_ADDRESS, 81}));
}

}  // namespace
