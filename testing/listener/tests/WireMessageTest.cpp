/*
 * Tests WireMessage's flattened format in both directions. The format is checked against a worked
 * 64-byte example and against a round trip of every field kind. It also covers keeping fields of
 * an unknown type code as raw items, refusing malformed input with an error text that names the
 * fault, the nesting-depth limit, and leaving a message untouched when a read fails. The helpers
 * build headers, join byte pieces and nest messages, so each case spells out its own bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/listener/WireConstants.h"
#include "testing/listener/WireMessage.h"

namespace orvane::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// The worked example of the flattened format: what code 100, an int32 "level" = 5 and a string
// "label" = "abc", 64 bytes.
const Bytes kLevelAndLabel = {
    0x30, 0x30, 0x4D, 0x50, 0x64, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // header
    0x06, 0x00, 0x00, 0x00, 'l',  'e',  'v',  'e',  'l',  0x00,              // name
    0x47, 0x4E, 0x4F, 0x4C, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // LONG, 4, 5
    0x06, 0x00, 0x00, 0x00, 'l',  'a',  'b',  'e',  'l',  0x00,              // name
    0x52, 0x54, 0x53, 0x43, 0x0C, 0x00, 0x00, 0x00,                          // CSTR, 12
    0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 'a',  'b',  'c',  0x00,  // 1 string "abc"
};

// A Message header: 'PM00', the what code, the entry count.
Bytes Header(uint32_t what, uint32_t entries) {
  // The four protocol bytes come first, then `what` and `entries` as four bytes each, so the
  // result is always 12 bytes; Header(100, 2) gives the first line of kLevelAndLabel.
  Bytes bytes = {0x30, 0x30, 0x4D, 0x50};
  for (uint32_t value : {what, entries}) {
    // Shifts 0, 8, 16 and 24 emit the lowest byte first, and the cast keeps only the low 8 bits:
    // 100 becomes 0x64, 0, 0, 0.
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
  return bytes;
}

// Appends the pieces in the order given; an empty list gives an empty vector.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Passes the vector's data pointer and size, so the "empty input" case hands Unflatten a size of
// 0.
bool Parse(const Bytes& bytes, WireMessage* message, std::string* error) {
  return WireMessage::Unflatten(bytes.data(), bytes.size(), message, error);
}

TEST(WireMessageTest, ReadsTheWorkedExample) {
  WireMessage message;
  std::string error;
  ASSERT_TRUE(Parse(kLevelAndLabel, &message, &error)) << error;
  EXPECT_EQ(message.What(), 100u);
  // Fields() keeps the order in which entries were read, so index 0 is the first entry on the
  // wire.
  ASSERT_EQ(message.Fields().size(), 2u);
  EXPECT_EQ(message.Fields()[0].name, "level");
  EXPECT_EQ(message.Fields()[1].name, "label");
  int32_t level = 0;
  std::string label;
  EXPECT_TRUE(message.FindInt32("level", &level));
  EXPECT_EQ(level, 5);
  EXPECT_TRUE(message.FindString("label", &label));
  EXPECT_EQ(label, "abc");
}

TEST(WireMessageTest, WritesTheWorkedExample) {
  WireMessage message(100);
  ASSERT_TRUE(message.AddInt32("level", 5));
  ASSERT_TRUE(message.AddString("label", "abc"));
  // Byte-for-byte equality also pins the field order, which follows the order of the Add calls.
  EXPECT_EQ(message.Flatten(), kLevelAndLabel);
}

TEST(WireMessageTest, AnEmptySubMessageIsItsSizeWordAndTwelveBytes) {
  WireMessage outer(1);
  ASSERT_TRUE(outer.AddMessage("m", WireMessage(7)));
  // Data size 16 is the sub-message's own size word (12) plus its 12-byte header with no entries.
  const Bytes expected = Concat({Header(1, 1),
                                 {0x02, 0, 0, 0, 'm', 0, 0x47, 0x47, 0x53, 0x4D, 0x10, 0, 0, 0},
                                 {0x0C, 0, 0, 0},
                                 Header(7, 0)});
  EXPECT_EQ(outer.Flatten(), expected);
  WireMessage parsed;
  std::string error;
  ASSERT_TRUE(Parse(expected, &parsed, &error)) << error;
  ASSERT_NE(parsed.FindMessage("m"), nullptr);
  EXPECT_EQ(parsed.FindMessage("m")->What(), 7u);
}

TEST(WireMessageTest, EveryKindOfFieldSurvivesARoundTrip) {
  WireMessage inner(42);
  ASSERT_TRUE(inner.AddString("s", ""));
  WireMessage message(0x21506334);
  ASSERT_TRUE(message.AddBool("b", true));
  ASSERT_TRUE(message.AddBool("b", false));
  ASSERT_TRUE(message.AddInt16("port", static_cast<int16_t>(0xC350)));
  ASSERT_TRUE(message.AddInt64("fi", -3));
  ASSERT_TRUE(message.AddString("names", "one"));
  ASSERT_TRUE(message.AddString("names", "two"));
  ASSERT_TRUE(message.AddMessage("sub", inner));
  ASSERT_TRUE(message.AddMessage("sub", WireMessage(43)));
  EXPECT_FALSE(message.AddInt32("b", 1)) << "a name keeps its type";

  WireMessage parsed;
  std::string error;
  ASSERT_TRUE(Parse(message.Flatten(), &parsed, &error)) << error;
  // Flattening the parsed message again must match the original flattening, so parsing lost or
  // reordered nothing that Flatten writes.
  EXPECT_EQ(parsed.Flatten(), message.Flatten());
  bool second = true;
  int16_t port = 0;
  int64_t fi = 0;
  std::string two;
  // The last argument is the item index within the name, so 1 is the second AddBool (false).
  // `second` starts true, so a lookup that leaves it alone cannot pass.
  EXPECT_TRUE(parsed.FindBool("b", &second, 1));
  EXPECT_FALSE(second);
  EXPECT_TRUE(parsed.FindInt16("port", &port));
  EXPECT_EQ(static_cast<uint16_t>(port), 0xC350);
  EXPECT_TRUE(parsed.FindInt64("fi", &fi));
  EXPECT_EQ(fi, -3);
  EXPECT_TRUE(parsed.FindString("names", &two, 1));
  EXPECT_EQ(two, "two");
  ASSERT_NE(parsed.FindMessage("sub", 1), nullptr);
  EXPECT_EQ(parsed.FindMessage("sub", 1)->What(), 43u);
  int32_t asInt32 = 0;
  EXPECT_FALSE(parsed.FindInt32("port", &asInt32)) << "a lookup of another type finds nothing";
  // "sub" holds two items (indexes 0 and 1), so index 2 is past the end and yields null.
  EXPECT_EQ(parsed.FindMessage("sub", 2), nullptr);
}

TEST(WireMessageTest, AnUnknownTypeCodeReadsInTheRawLayout) {
  // An 'IPaP' field of one 3-byte item: count 1, size 3, the bytes.
  const Bytes bytes = Concat({Header(5, 1),
                              {0x02, 0, 0, 0, 'a', 0, 'P', 'a', 'P', 'I', 0x0B, 0, 0, 0},
                              {0x01, 0, 0, 0, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC}});
  WireMessage message;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &message, &error)) << error;
  ASSERT_NE(message.FindField("a"), nullptr);
  // Data size 0x0B is 11: the count word (4), the size word (4) and the 3 bytes. `blobs` holds one
  // byte vector per item, and Flatten writes them back in the same layout.
  EXPECT_EQ(message.FindField("a")->blobs, std::vector<Bytes>{Bytes({0xAA, 0xBB, 0xCC})});
  EXPECT_EQ(message.Flatten(), bytes);
}

// Wraps an innermost message (what 1) in `depth` outer messages, each holding the previous one as
// its single field "n". Depth 0 flattens to a lone 12-byte header.
Bytes Nested(int depth) {
  WireMessage message(1);
  for (int level = 0; level < depth; ++level) {
    WireMessage outer(1);
    EXPECT_TRUE(outer.AddMessage("n", message));
    message = outer;
  }
  return message.Flatten();
}

TEST(WireMessageTest, MalformedInputIsRefusedWithAReason) {
  const Bytes levelName = {0x06, 0, 0, 0, 'l', 'e', 'v', 'e', 'l', 0};
  const Bytes int32Type = {0x47, 0x4E, 0x4F, 0x4C};
  struct Case {
    const char* name;
    Bytes input;
    const char* expectedText;
  };
  const Case cases[] = {
      {"empty input", {}, "no 'PM00'"},
      {"another protocol word", {0x31, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 0, 0, 0, 0}, "no 'PM00'"},
      {"header cut short", {0x30, 0x30, 0x4D, 0x50, 1, 0, 0}, "shorter than 12"},
      {"entry count beyond the bytes", Header(1, 1), "entry count"},
      {"the example less its last byte", Bytes(kLevelAndLabel.begin(), kLevelAndLabel.end() - 1),
       "runs past the end"},
      {"bytes after the last entry", Concat({kLevelAndLabel, {0}}), "left over"},
      {"name without its NUL",
       Concat({Header(1, 1), {0x02, 0, 0, 0, 'a', 'b'}, int32Type, {0, 0, 0, 0}}), "NUL"},
      {"name with a NUL inside",
       Concat({Header(1, 1), {0x03, 0, 0, 0, 'a', 0, 0}, int32Type, {0, 0, 0, 0}}), "NUL"},
      {"name length zero", Concat({Header(1, 1), {0, 0, 0, 0}, int32Type, {0, 0, 0, 0}}), "name"},
      {"int32 data not whole items",
       Concat({Header(1, 1), levelName, int32Type, {3, 0, 0, 0, 1, 2, 3}}), "whole number"},
      {"boolean 2", Concat({Header(1, 1), levelName, {0x4C, 0x4F, 0x4F, 0x42, 1, 0, 0, 0, 2}}),
       "neither 0 nor 1"},
      {"string count beyond the data",
       Concat({Header(1, 1), levelName, {0x52, 0x54, 0x53, 0x43, 4, 0, 0, 0, 9, 0, 0, 0}}),
       "item count"},
      {"string longer than the data",
       Concat({Header(1, 1),
               levelName,
               {0x52, 0x54, 0x53, 0x43, 9, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'x'}}),
       "string length"},
      {"string data with bytes left over",
       Concat({Header(1, 1),
               levelName,
               {0x52, 0x54, 0x53, 0x43, 11, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 7}}),
       "left over"},
      {"sub-message size beyond the data",
       Concat({Header(1, 1), levelName, {0x47, 0x47, 0x53, 0x4D, 4, 0, 0, 0, 9, 0, 0, 0}}),
       "sub-message size"},
      {"sub-message that is not a Message",
       Concat({Header(1, 1), levelName, {0x47, 0x47, 0x53, 0x4D, 5, 0, 0, 0, 1, 0, 0, 0, 0}}),
       "in sub-message"},
      {"raw item longer than the data",
       Concat(
           {Header(1, 1), levelName, {0x54, 0x57, 0x41, 0x52, 8, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}}),
       "item size"},
      {"pointer field on the wire",
       Concat({Header(1, 1), levelName, {0x52, 0x54, 0x4E, 0x50, 0, 0, 0, 0}}), "process-local"},
      {"the same name twice",
       Concat({Header(1, 2),
               levelName,
               int32Type,
               {4, 0, 0, 0, 1, 0, 0, 0},
               levelName,
               int32Type,
               {4, 0, 0, 0, 2, 0, 0, 0}}),
       "twice"},
      {"sub-messages nested too deep", Nested(WireMessage::kMaxNestingDepth + 1), "nested deeper"},
  };
  // Each case parses into a message that already has a what code (77). The error only has to
  // contain the expected text, so reasons can gain detail without breaking these cases.
  for (const Case& c : cases) {
    WireMessage message(77);
    std::string error;
    EXPECT_FALSE(Parse(c.input, &message, &error)) << c.name;
    EXPECT_NE(error.find(c.expectedText), std::string::npos) << c.name << ": " << error;
  }
}

// Together with the "nested too deep" case, this pins the limit exactly: kMaxNestingDepth levels
// are read, and one more is refused.
TEST(WireMessageTest, NestingUpToTheLimitIsRead) {
  WireMessage message;
  std::string error;
  EXPECT_TRUE(Parse(Nested(WireMessage::kMaxNestingDepth), &message, &error)) << error;
}

TEST(WireMessageTest, AFailedReadLeavesTheMessageAsItWas) {
  WireMessage message(9);
  ASSERT_TRUE(message.AddInt32("kept", 1));
  std::string error;
  // The truncation is only found at the last entry, after earlier fields were read, yet the what
  // code and the "kept" field must survive.
  EXPECT_FALSE(Parse(Bytes(kLevelAndLabel.begin(), kLevelAndLabel.end() - 1), &message, &error));
  EXPECT_EQ(message.What(), 9u);
  EXPECT_NE(message.FindField("kept"), nullptr);
}

TEST(WireMessageTest, CodesPrintAsTheirCharacters) {
  // CodeText shows a code as four characters, and a code of 0 prints as four question marks.
  EXPECT_EQ(WireMessage::CodeText(kCommandPing), "!Pc9");
  EXPECT_EQ(WireMessage::CodeText(0), "????");
}

}  // namespace
}  // namespace orvane::wire
