/*
 * Tests a bounds-checked little-endian reader over a byte span. A short read returns zero,
 * consumes nothing and records BadData, and the first error set is the one kept. Narrow hands out
 * a nested reader limited to part of the remaining bytes, with positions counted over the whole
 * input. The enclosing reader does not move until AdvancePast, which moves it behind what the
 * nested reader consumed and passes up the nested error only if the enclosing reader had none. A
 * death test checks that advancing past an unrelated reader trips an assertion.
 */
#include "kit/support/ByteReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "kit/support/ByteWriter.h"

namespace kit {
namespace {

using Bytes = std::vector<uint8_t>;

ByteReader ReaderOver(const Bytes& bytes) {
  return ByteReader(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(ByteReaderTest, ReadsLittleEndianValues) {
  struct Case {
    const char* name;
    Bytes input;
    std::function<bool(ByteReader&)> readMatches;
  };
  // Each case must consume its whole input and stay OK, so a read of the wrong width shows up as
  // leftover bytes.
  const Case cases[] = {
      {"uint8", {0xAB}, [](ByteReader& r) { return r.ReadUint8() == 0xAB; }},
      {"uint16", {0x34, 0x12}, [](ByteReader& r) { return r.ReadUint16() == 0x1234; }},
      {"uint32", {0x78, 0x56, 0x34, 0x12},
       [](ByteReader& r) { return r.ReadUint32() == 0x12345678u; }},
      {"uint64", {8, 7, 6, 5, 4, 3, 2, 1},
       [](ByteReader& r) { return r.ReadUint64() == 0x0102030405060708ull; }},
      {"int8", {0xFE}, [](ByteReader& r) { return r.ReadInt8() == -2; }},
      {"int16", {0xFE, 0xFF}, [](ByteReader& r) { return r.ReadInt16() == -2; }},
      {"int32", {0xFE, 0xFF, 0xFF, 0xFF}, [](ByteReader& r) { return r.ReadInt32() == -2; }},
      {"int64", {0, 0, 0, 0, 0, 0, 0, 0x80},
       [](ByteReader& r) { return r.ReadInt64() == std::numeric_limits<int64_t>::min(); }},
      {"float", {0x00, 0x00, 0x80, 0x3F}, [](ByteReader& r) { return r.ReadFloat() == 1.0f; }},
      {"double", {0, 0, 0, 0, 0, 0, 0x04, 0xC0},
       [](ByteReader& r) { return r.ReadDouble() == -2.5; }},
      {"'LONG' code", {0x47, 0x4E, 0x4F, 0x4C},
       [](ByteReader& r) { return r.ReadUint32() == 0x4C4F4E47u; }},
  };
  for (const Case& c : cases) {
    ByteReader reader = ReaderOver(c.input);
    EXPECT_TRUE(c.readMatches(reader)) << c.name;
    EXPECT_TRUE(reader.IsOK()) << c.name;
    EXPECT_EQ(reader.GetNumBytesAvailable(), 0u) << c.name;
  }
}

TEST(ByteReaderTest, FloatingPointRoundTripsThroughTheWriterBitForBit) {
  // Values are compared bytewise with memcmp, because -0.0 == 0.0 would hide a lost sign and NaN
  // never compares equal; the 12-byte buffer holds one double and one float.
  const double doubles[] = {0.0, -0.0, 1e300, -1e-300, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double value : doubles) {
    uint8_t buffer[12] = {};
    ByteWriter writer(buffer, sizeof(buffer));
    writer.WriteDouble(value);
    writer.WriteFloat(static_cast<float>(value));
    ByteReader reader(buffer, sizeof(buffer));
    const double readDouble = reader.ReadDouble();
    const float readFloat = reader.ReadFloat();
    const float expectedFloat = static_cast<float>(value);
    EXPECT_EQ(std::memcmp(&readDouble, &value, sizeof(value)), 0) << value;
    EXPECT_EQ(std::memcmp(&readFloat, &expectedFloat, sizeof(expectedFloat)), 0) << value;
  }
}

TEST(ByteReaderTest, ReadPastTheEndGivesBadDataAndZero) {
  struct Case {
    const char* name;
    size_t available;
    std::function<bool(ByteReader&)> readsZero;
  };
  const Case cases[] = {
      {"uint8 of 0", 0, [](ByteReader& r) { return r.ReadUint8() == 0; }},
      {"uint16 of 1", 1, [](ByteReader& r) { return r.ReadUint16() == 0; }},
      {"uint32 of 3", 3, [](ByteReader& r) { return r.ReadUint32() == 0; }},
      {"int64 of 7", 7, [](ByteReader& r) { return r.ReadInt64() == 0; }},
      {"float of 2", 2, [](ByteReader& r) { return r.ReadFloat() == 0.0f; }},
      {"double of 4", 4, [](ByteReader& r) { return r.ReadDouble() == 0.0; }},
  };
  for (const Case& c : cases) {
    // Each input of 0xFF bytes is shorter than its read width, so a result of exactly zero shows
    // that no partial 0xFF bytes leak into the value.
    const Bytes input(c.available, 0xFF);
    ByteReader reader = ReaderOver(input);
    EXPECT_TRUE(c.readsZero(reader)) << c.name;
    EXPECT_EQ(reader.GetStatus(), BadData) << c.name;
    EXPECT_EQ(reader.GetPosition(), 0u) << c.name << ": a failed read consumes nothing";
  }
}

TEST(ByteReaderTest, KeepsTheFirstError) {
  const Bytes input = {1, 2, 3};
  ByteReader reader = ReaderOver(input);
  // Setting StatusOK is not an error and does not block a later one.
  reader.SetStatus(StatusOK);
  EXPECT_TRUE(reader.IsOK()) << "an OK status is not an error";
  // After Unimplemented is set, the four-byte read over three bytes fails, yet the status stays
  // Unimplemented, and OutOfMemory is ignored as well.
  reader.SetStatus(Unimplemented);
  EXPECT_EQ(reader.ReadUint32(), 0u);
  EXPECT_EQ(reader.GetStatus(), Unimplemented) << "a later read failure keeps the first error";
  reader.SetStatus(OutOfMemory);
  EXPECT_EQ(reader.GetStatus(), Unimplemented);

  // Here the failed read records BadData first, so the later SetStatus cannot replace it. That
  // read consumed nothing, so the two-byte read still gets bytes 1 and 2 as 0x0201.
  ByteReader other = ReaderOver(input);
  EXPECT_EQ(other.ReadUint32(), 0u);
  other.SetStatus(OutOfMemory);
  EXPECT_EQ(other.GetStatus(), BadData);
  EXPECT_EQ(other.ReadUint16(), 0x0201u) << "bytes that are there still read";
  EXPECT_EQ(other.GetStatus(), BadData);
}

TEST(ByteReaderTest, ReadBytesAndSkip) {
  const Bytes input = {'a', 'b', 'c', 'd', 'e'};
  ByteReader reader = ReaderOver(input);
  char two[2] = {};
  EXPECT_EQ(reader.ReadBytes(two, 2), StatusOK);
  EXPECT_EQ(std::string(two, 2), "ab");
  EXPECT_EQ(*reader.PeekPointer(), 'c');
  EXPECT_EQ(reader.SkipBytes(1), StatusOK);
  EXPECT_EQ(reader.ReadBytes(nullptr, 0), StatusOK);

  // Only 2 bytes remain at position 3, so reading 3 fails, zero-fills all three destination bytes
  // and leaves the position unchanged; skipping 3 fails the same way, while skipping 2 succeeds.
  char tooMany[3] = {'x', 'x', 'x'};
  EXPECT_EQ(reader.ReadBytes(tooMany, 3), BadData);
  EXPECT_EQ(std::string(tooMany, 3), std::string(3, '\0')) << "the destination is zero-filled";
  EXPECT_EQ(reader.GetPosition(), 3u);
  EXPECT_EQ(reader.SkipBytes(3), BadData);
  EXPECT_EQ(reader.GetPosition(), 3u);
  EXPECT_EQ(reader.SkipBytes(2), StatusOK);
  EXPECT_EQ(reader.GetNumBytesAvailable(), 0u);
}

TEST(ByteReaderTest, EmptyInputFromNullReadsNothing) {
  // Null with zero length makes an empty reader: skipping zero bytes succeeds, and any read fails.
  ByteReader reader(nullptr, 0);
  EXPECT_EQ(reader.SkipBytes(0), StatusOK);
  EXPECT_EQ(reader.ReadUint8(), 0u);
  EXPECT_EQ(reader.GetStatus(), BadData);
}

TEST(ByteReaderTest, NarrowedReaderStaysInsideItsPart) {
  const Bytes input = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  ByteReader reader = ReaderOver(input);
  EXPECT_EQ(reader.ReadUint32(), 1u);

  // After the first word the reader is at 4, and Narrow(6) limits the part to 4 + 6 = 10. The
  // second word reads, but the third would need bytes 8 to 11, past the part's limit.
  ByteReader part = reader.Narrow(6);
  EXPECT_EQ(part.GetPosition(), 4u) << "positions count from the start of the whole input";
  EXPECT_EQ(part.GetLimit(), 10u);
  EXPECT_EQ(part.ReadUint32(), 2u);
  EXPECT_EQ(part.ReadUint32(), 0u) << "only 2 bytes of the part are left";
  EXPECT_EQ(part.GetStatus(), BadData);
  EXPECT_EQ(reader.GetPosition(), 4u) << "the enclosing reader waits for AdvancePast";
  EXPECT_TRUE(reader.IsOK());
  EXPECT_EQ(reader.GetLimit(), 12u) << "the enclosing limit is untouched";

  // The part consumed 4 bytes (the failed read consumed none), so the enclosing reader moves to 8,
  // and the third word is still readable.
  reader.AdvancePast(part);
  EXPECT_EQ(reader.GetPosition(), 8u) << "behind what the nested read consumed";
  EXPECT_EQ(reader.GetStatus(), BadData) << "the nested error is passed up";
  EXPECT_EQ(reader.ReadUint32(), 3u);
}

TEST(ByteReaderTest, AdvancePastKeepsTheEnclosingFirstError) {
  const Bytes input = {1, 2, 3, 4};
  ByteReader reader = ReaderOver(input);
  // The enclosing reader already holds TimedOut, so the part's BadArgument is not passed up, yet
  // its position still advances by the four bytes skipped.
  reader.SetStatus(TimedOut);
  ByteReader part = reader.Narrow(4);
  EXPECT_TRUE(part.IsOK()) << "a nested reader starts with its own status";
  part.SetStatus(BadArgument);
  EXPECT_EQ(part.SkipBytes(4), StatusOK);
  reader.AdvancePast(part);
  EXPECT_EQ(reader.GetStatus(), TimedOut);
  EXPECT_EQ(reader.GetNumBytesAvailable(), 0u);
}

TEST(ByteReaderTest, NestedNarrowingAndSuccessfulAdvance) {
  const Bytes input = {9, 1, 2, 3, 4, 5};
  ByteReader reader = ReaderOver(input);
  (void)reader.ReadUint8();
  // On two levels, inner reads bytes 1 and 2 of the 4-byte outer part, then outer reads 3 and
  // leaves byte 4 unread. AdvancePast moves only by what was consumed, so the top reader ends at 1
  // + 3 = 4 and reads 4 and 5 as 0x0504.
  ByteReader outer = reader.Narrow(4);
  ByteReader inner = outer.Narrow(2);
  EXPECT_EQ(inner.ReadUint16(), 0x0201u);
  outer.AdvancePast(inner);
  EXPECT_EQ(outer.ReadUint8(), 3u);
  reader.AdvancePast(outer);
  EXPECT_TRUE(reader.IsOK());
  EXPECT_EQ(reader.GetPosition(), 4u) << "one unread byte of the part stays unconsumed";
  EXPECT_EQ(reader.ReadUint16(), 0x0504u);
}

TEST(ByteReaderTest, NarrowingBeyondTheAvailableBytesFails) {
  const Bytes input = {1, 2, 3};
  ByteReader reader = ReaderOver(input);
  (void)reader.ReadUint8();
  // Two bytes remain after the first read, so a part of 3 is refused: it has no bytes and BadData,
  // and the enclosing reader also records BadData without moving.
  ByteReader part = reader.Narrow(3);
  EXPECT_EQ(part.GetStatus(), BadData);
  EXPECT_EQ(part.GetNumBytesAvailable(), 0u);
  EXPECT_EQ(part.ReadUint8(), 0u);
  EXPECT_EQ(reader.GetStatus(), BadData);
  EXPECT_EQ(reader.GetPosition(), 1u);
}

TEST(ByteReaderDeathTest, AdvancePastAStrangersReaderIsAProgrammingError) {
  const Bytes input = {1, 2, 3};
  const Bytes other = {4, 5, 6};
  // The stranger was not produced by Narrow on reader, and the assertion detects that;
  // EXPECT_DEATH runs the block in a child process.
  EXPECT_DEATH(
      {
        ByteReader reader = ReaderOver(input);
        ByteReader stranger = ReaderOver(other);
        (void)stranger.ReadUint8();
        reader.AdvancePast(stranger);
      },
      "ASSERTION FAILED: .*AdvancePast with a reader that was not narrowed from this one");
}

}  // namespace
}  // namespace kit
