/*
 * Checks the discovery exchange in two ways. MakePing's bytes are compared to a hand-built
 * flattened message. ParsePong is fed pongs that are built field by field with WireMessage,
 * flattened, and parsed against the tag and time the ping carried. An accepted pong must yield its
 * server name, compatibility version, port and tag, and a malformed one must fail with an error
 * naming the broken rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/listener/DiscoveryMessages.h"
#include "testing/listener/WireConstants.h"

namespace orvane::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Every byte differs, so the little-endian order of the int64 shows at the end of the expected
// ping as 08 07 ... 01.
constexpr int64_t kTime = 0x0102030405060708;

TEST(DiscoveryMessagesTest, APingIsAFlattenedMessageWithTagAndTime) {
  const Bytes expected = {
      0x30, 0x30, 0x4D, 0x50, 0x39, 0x63, 0x50, 0x21, 0x02, 0x00, 0x00, 0x00,  // 'PM00' '!Pc9' 2
      0x04, 0x00, 0x00, 0x00, 't',  'a',  'g',  0x00, 0x52, 0x54, 0x53, 0x43,  // "tag" CSTR
      0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 10, 1, len 2
      'x',  0x00,                                                              // "x"
      0x05, 0x00, 0x00, 0x00, 't',  'i',  'm',  'e',  0x00, 0x47, 0x4E, 0x4C,  // "time" LLNG
      0x4C, 0x08, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,  // 8, the value
      0x01};
  EXPECT_EQ(DiscoveryMessages::MakePing("x", kTime), expected);
}

// A pong ParsePong should accept: the five fields in the order sn, cv, tcpp, tag, time, with the
// tag and time that Parse passes as the ping's.
WireMessage Pong(int16_t port = 4321) {
  WireMessage pong(kResultPong);
  EXPECT_TRUE(pong.AddString("sn", "com.quenlow.orvane.test"));
  EXPECT_TRUE(pong.AddInt32("cv", 1));
  EXPECT_TRUE(pong.AddInt16("tcpp", port));
  EXPECT_TRUE(pong.AddString("tag", "x"));
  EXPECT_TRUE(pong.AddInt64("time", kTime));
  return pong;
}

// Round-trips through the flattened bytes so ParsePong sees what arrives on the wire; a pong built
// with any tag other than "x" becomes a mismatch.
bool Parse(const WireMessage& message, DiscoveryPong* pong, std::string* error) {
  const Bytes bytes = message.Flatten();
  return DiscoveryMessages::ParsePong(bytes.data(), bytes.size(), "x", kTime, pong, error);
}

TEST(DiscoveryMessagesTest, AServersPongGivesItsNameAndPort) {
  DiscoveryPong pong;
  std::string error;
  ASSERT_TRUE(Parse(Pong(), &pong, &error)) << error;
  EXPECT_EQ(pong.serverName, "com.quenlow.orvane.test");
  EXPECT_EQ(pong.compatibilityVersion, 1);
  EXPECT_EQ(pong.tcpPort, 4321);
  EXPECT_EQ(pong.tag, "x");
}

TEST(DiscoveryMessagesTest, APortAbove32767TravelsAsANegativeInt16) {
  DiscoveryPong pong;
  std::string error;
  // The int16 bit pattern of -15536 read unsigned is 65536 - 15536 = 50000, so ParsePong must
  // reinterpret the port rather than refuse a negative one.
  ASSERT_TRUE(Parse(Pong(static_cast<int16_t>(-15536)), &pong, &error)) << error;
  EXPECT_EQ(pong.tcpPort, 50000);
}

TEST(DiscoveryMessagesTest, PongsThatBreakTheFormatAreRefused) {
  auto build = [](std::initializer_list<const char*> order, uint32_t what = kResultPong,
                  int32_t version = 1, int16_t port = 4321, const char* tag = "x") {
    WireMessage pong(what);
    // Copying each name into a std::string makes == compare text, not pointers; leaving a name out
    // of the list builds a pong missing that field.
    for (const std::string name : order) {
      bool added = true;
      if (name == "sn") added = pong.AddString(name, "server");
      if (name == "cv") added = pong.AddInt32(name, version);
      if (name == "tcpp") added = pong.AddInt16(name, port);
      if (name == "tag") added = pong.AddString(name, tag);
      if (name == "time") added = pong.AddInt64(name, kTime);
      if (name == "cv as string") added = pong.AddString("cv", "1");
      EXPECT_TRUE(added) << name;
    }
    return pong;
  };
  struct Case {
    const char* name;
    WireMessage pong;
    const char* expectedText;
  };
  const Case cases[] = {
      {"a ping, not a pong", build({"sn", "cv", "tcpp", "tag", "time"}, kCommandPing), "what code"},
      {"no TCP port", build({"sn", "cv", "tag", "time"}), "4 fields"},
      {"fields out of order", build({"cv", "sn", "tcpp", "tag", "time"}), "expected one [sn]"},
      {"version 2", build({"sn", "cv", "tcpp", "tag", "time"}, kResultPong, 2), "version is 2"},
      {"version as a string", build({"sn", "cv as string", "tcpp", "tag", "time"}), "wrong type"},
      {"port 0", build({"sn", "cv", "tcpp", "tag", "time"}, kResultPong, 1, 0), "port is 0"},
      {"another ping's tag", build({"sn", "cv", "tcpp", "tag", "time"}, kResultPong, 1, 4321, "y"),
       "echoes tag [y]"},
  };
  for (const Case& c : cases) {
    DiscoveryPong pong;
    std::string error;
    // Each case changes one thing in an otherwise valid pong, and the error text must name it, so
    // a refusal for the wrong reason still fails.
    EXPECT_FALSE(Parse(c.pong, &pong, &error)) << c.name;
    EXPECT_NE(error.find(c.expectedText), std::string::npos) << c.name << ": " << error;
  }
  // Bytes that are no flattened message at all must be refused as well, with no fields to check.
  const Bytes garbage = {1, 2, 3};
  DiscoveryPong pong;
  std::string error;
  EXPECT_FALSE(
      DiscoveryMessages::ParsePong(garbage.data(), garbage.size(), "x", kTime, &pong, &error));
}

}  // namespace
}  // namespace orvane::wire
