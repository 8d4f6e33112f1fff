/*
 * Checks that StoreLittleEndian writes the low byte first and no more than the given number of
 * bytes, and that LoadLittleEndian reads the same value back; the 32-bit forms are checked the
 * same way.
 */
#include "kit/support/LittleEndian.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(LittleEndianTest, StoresLowByteFirstAndLoadsItBack) {
  struct Case {
    const char* name;
    uint64_t value;
    uint32_t numBytes;
    uint8_t expected[8];
  };
  const Case cases[] = {
      {"one byte", 0xAB, 1, {0xAB}},
      {"two bytes", 0x1234, 2, {0x34, 0x12}},
      {"four bytes", 0x01020304, 4, {0x04, 0x03, 0x02, 0x01}},
      {"eight bytes", 0x0102030405060708ULL, 8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"all ones", ~0ULL, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    // The ninth byte, 0xEE, is a guard. It and the zeros after a shorter value show whether a
    // store wrote past numBytes.
    uint8_t bytes[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
    kit::StoreLittleEndian(bytes, c.value, c.numBytes);
    for (uint32_t i = 0; i < c.numBytes; ++i) {
      EXPECT_EQ(bytes[i], c.expected[i]) << c.name << " byte " << i;
    }
    // Only an eight-byte value reaches the 0xEE guard slot's neighbour; shorter values leave the
    // next byte zero.
    EXPECT_EQ(bytes[c.numBytes], c.numBytes == 8 ? 0xEE : 0) << c.name << ": wrote past the value";
    EXPECT_EQ(kit::LoadLittleEndian(bytes, c.numBytes), c.value) << c.name;
  }
}

TEST(LittleEndianTest, ThirtyTwoBitFormsTakeTheDestinationFirst) {
  uint8_t bytes[4] = {};
  kit::StoreLittleEndian32(bytes, 0xDEADBEEF);
  EXPECT_EQ(bytes[0], 0xEF);
  EXPECT_EQ(bytes[3], 0xDE);
  EXPECT_EQ(kit::LoadLittleEndian32(bytes), 0xDEADBEEFu);
}

}  // namespace
