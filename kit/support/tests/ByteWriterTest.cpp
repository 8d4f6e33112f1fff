/*
 * Tests a little-endian writer into a fixed caller buffer: typed writes, strings with their NUL, a
 * Skip that writes zeros, patching a reserved 32-bit word, and child writers. A child takes a
 * declared length from the parent's current position. The parent may not be written while a child
 * is open, and EndChild advances the parent by exactly that length. Death tests check that
 * breaking these rules, or writing past the end, fails an assertion.
 */
#include "kit/support/ByteWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace kit {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes into a buffer of exactly the expected size, framed by guard bytes that must stay.
Bytes WriteExactly(size_t size, const std::function<void(ByteWriter&)>& write) {
  // One guard byte on each side of a buffer sized exactly to the expected output catches writes
  // just outside the writer's span, while the position check catches output that falls short.
  constexpr uint8_t kGuard = 0xEE;
  Bytes framed(size + 2, kGuard);
  ByteWriter writer(framed.data() + 1, static_cast<uint32_t>(size));
  write(writer);
  EXPECT_EQ(writer.GetPosition(), size);
  EXPECT_EQ(framed.front(), kGuard);
  EXPECT_EQ(framed.back(), kGuard);
  return Bytes(framed.begin() + 1, framed.end() - 1);
}

TEST(ByteWriterTest, WritesLittleEndianValues) {
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> write;
    Bytes expected;
  };
  // Each expected length sizes the buffer exactly. The sequence case's 4 bytes show that a 16-bit
  // value takes two bytes with no padding, and the c string takes its 5 characters plus a NUL.
  // Because the buffer starts as guard bytes, Skip's zeros must really be written.
  const Case cases[] = {
      {"uint8", [](ByteWriter& w) { w.WriteUint8(0xAB); }, {0xAB}},
      {"uint16", [](ByteWriter& w) { w.WriteUint16(0x1234); }, {0x34, 0x12}},
      {"uint32", [](ByteWriter& w) { w.WriteUint32(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
      {"uint64", [](ByteWriter& w) { w.WriteUint64(0x0102030405060708ull); },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"int8 -2", [](ByteWriter& w) { w.WriteInt8(-2); }, {0xFE}},
      {"int16 -2", [](ByteWriter& w) { w.WriteInt16(-2); }, {0xFE, 0xFF}},
      {"int32 -2", [](ByteWriter& w) { w.WriteInt32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64 min", [](ByteWriter& w) { w.WriteInt64(std::numeric_limits<int64_t>::min()); },
       {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"float 1.0", [](ByteWriter& w) { w.WriteFloat(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
      {"float -0.0", [](ByteWriter& w) { w.WriteFloat(-0.0f); }, {0x00, 0x00, 0x00, 0x80}},
      {"double 1.0", [](ByteWriter& w) { w.WriteDouble(1.0); },
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"double -2.5", [](ByteWriter& w) { w.WriteDouble(-2.5); },
       {0, 0, 0, 0, 0, 0, 0x04, 0xC0}},
      {"'PM00' code", [](ByteWriter& w) { w.WriteUint32(0x504D3030); }, {0x30, 0x30, 0x4D, 0x50}},
      {"bytes", [](ByteWriter& w) { w.WriteBytes("abc", 3); }, {'a', 'b', 'c'}},
      {"no bytes from null", [](ByteWriter& w) { w.WriteBytes(nullptr, 0); }, {}},
      {"c string", [](ByteWriter& w) { w.WriteCString("level", 5); },
       {'l', 'e', 'v', 'e', 'l', 0}},
      {"empty c string", [](ByteWriter& w) { w.WriteCString("", 0); }, {0}},
      {"skip writes zeros", [](ByteWriter& w) { w.Skip(3); }, {0, 0, 0}},
      {"sequence", [](ByteWriter& w) { w.WriteUint8(1); w.WriteUint16(2); w.WriteUint8(3); },
       {1, 2, 0, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteExactly(c.expected.size(), c.write), c.expected) << c.name;
  }
}

TEST(ByteWriterTest, ReservedCountWordIsFilledLater) {
  const Bytes bytes = WriteExactly(9, [](ByteWriter& w) {
    w.WriteUint8(0x11);
    // The count position is taken before Skip reserves four zero bytes; WriteUint32At later
    // overwrites them with 2, after the 0xAABBCCDD word is already in place.
    const uint32_t countPosition = w.GetPosition();
    w.Skip(4);
    w.WriteUint32(0xAABBCCDD);
    w.WriteUint32At(countPosition, 2);
    EXPECT_EQ(w.GetPosition(), 9u) << "WriteUint32At does not move the position";
  });
  EXPECT_EQ(bytes, (Bytes{0x11, 2, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}));
}

TEST(ByteWriterTest, ChildWritersAdvanceTheParentByTheirDeclaredLength) {
  // A length word, then a child holding a nested length-prefixed child.
  const Bytes bytes = WriteExactly(12, [](ByteWriter& w) {
    w.WriteUint32(8);
    // The child covers bytes 4 to 11: its own word 3, then a 4-byte grandchild holding a, b, NUL
    // and 9.
    ByteWriter child = w.BeginChild(8);
    EXPECT_EQ(w.GetPosition(), 4u) << "the parent moves only when the child ends";
    child.WriteUint32(3);
    ByteWriter grandChild = child.BeginChild(4);
    grandChild.WriteCString("ab", 2);
    grandChild.WriteUint8(9);
    child.EndChild(grandChild);
    // Ending the child advances the parent by the declared 8, to 12.
    w.EndChild(child);
    EXPECT_EQ(w.GetPosition(), 12u);
  });
  EXPECT_EQ(bytes, (Bytes{8, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 9}));
}

TEST(ByteWriterTest, EmptyChildIsFine) {
  const Bytes bytes = WriteExactly(1, [](ByteWriter& w) {
    // A zero-length child leaves the parent at 0, so the next byte lands at the start.
    ByteWriter child = w.BeginChild(0);
    w.EndChild(child);
    w.WriteUint8(5);
  });
  EXPECT_EQ(bytes, Bytes{5});
}

TEST(ByteWriterDeathTest, MisuseIsCaughtByTheAssertion) {
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> misuse;
    const char* expectedText;
  };
  // With an 8-byte buffer, a child of 9 exceeds it, and an 8-character string needs 9 bytes with
  // its NUL. A 64-bit write fills the buffer, so one more byte overflows. WriteUint32At at 0 fails
  // because nothing has been written yet.
  const Case cases[] = {
      {"child left short",
       [](ByteWriter& w) {
         ByteWriter child = w.BeginChild(4);
         child.WriteUint16(1);
         w.EndChild(child);
       },
       "child writer did not write exactly its declared length"},
      {"child written past its length",
       [](ByteWriter& w) {
         ByteWriter child = w.BeginChild(2);
         child.WriteUint32(1);
       },
       "write past the end of the buffer"},
      {"child longer than the space left", [](ByteWriter& w) { (void)w.BeginChild(9); },
       "child writer longer than the space left"},
      {"parent written while a child is open",
       [](ByteWriter& w) {
         (void)w.BeginChild(2);
         w.WriteUint8(1);
       },
       "written to while a child writer is open"},
      {"write past the end", [](ByteWriter& w) { w.WriteUint64(1); w.WriteUint8(1); },
       "write past the end of the buffer"},
      {"c string without room for its NUL", [](ByteWriter& w) { w.WriteCString("12345678", 8); },
       "string past the end of the buffer"},
      {"count word beyond the written bytes", [](ByteWriter& w) { w.WriteUint32At(0, 1); },
       "WriteUint32At outside the bytes written so far"},
      {"ending a child that belongs elsewhere",
       [](ByteWriter& w) {
         uint8_t other[4] = {};
         ByteWriter stranger(other, 4);
         (void)w.BeginChild(4);
         w.EndChild(stranger);
       },
       "EndChild without the matching BeginChild"},
  };
  for (const Case& c : cases) {
    // Each misuse runs on a fresh 8-byte writer, and the expected text is matched as a regular
    // expression after the assertion prefix.
    EXPECT_DEATH(
        {
          uint8_t buffer[8] = {};
          ByteWriter writer(buffer, sizeof(buffer));
          c.misuse(writer);
        },
        std::string("ASSERTION FAILED: .*") + c.expectedText)
        << c.name;
  }
}

}  // namespace
}  // namespace kit
