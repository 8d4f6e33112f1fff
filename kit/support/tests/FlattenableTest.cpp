/*
 * Exercises the base behaviour of flattenable objects through a small text type that writes a
 * length word and then its characters. The tests cover which type codes an object accepts and how
 * CopyFrom moves data through the flattened form, from another object or from a raw byte buffer.
 * They also cover how UnflattenFromBytes reports a read past its input and how many bytes
 * FlattenToBytes writes. A second type reads more than it is given yet returns success, so the
 * reader's own error state must be what makes the call fail.
 */
#include "kit/support/Flattenable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/support/ByteBuffer.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

constexpr uint32_t kTextCode = 0x54455854;  // 'TEXT'

// A flattenable text: a length word and the characters.
class Text : public FlatCountable {
 public:
  explicit Text(std::string text = std::string()) : text_(std::move(text)) {}

  bool IsFixedSize() const override { return false; }
  uint32_t TypeCode() const override { return kTextCode; }
  // Four bytes of length plus one byte per character: "ab" flattens to 6 bytes, which the last
  // test checks byte for byte.
  uint32_t FlattenedSize() const override { return 4 + static_cast<uint32_t>(text_.size()); }
  void Flatten(ByteWriter& writer) const override {
    writer.WriteUint32(static_cast<uint32_t>(text_.size()));
    writer.WriteBytes(text_.data(), static_cast<uint32_t>(text_.size()));
  }
  Status Unflatten(ByteReader& reader) override {
    const uint32_t length = reader.ReadUint32();
    // The bound keeps the assign below inside the reader's bytes: for {9,0,0,0,'h','i'} the length
    // 9 exceeds the 2 bytes left, so BadData comes back before any character is copied.
    if (!reader.IsOK() || length > reader.GetNumBytesAvailable()) return BadData;
    text_.assign(reinterpret_cast<const char*>(reader.PeekPointer()), length);
    // The characters are taken through PeekPointer while the reader still stands on them; only
    // then does it skip past them, and the skip's status is the result.
    return reader.SkipBytes(length);
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Reads past its bytes but claims success: the reader's own error must still come through.
class CarelessReader : public FlatCountable {
 public:
  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return kTextCode; }
  uint32_t FlattenedSize() const override { return 8; }
  void Flatten(ByteWriter& writer) const override { writer.WriteUint64(0); }
  Status Unflatten(ByteReader& reader) override {
    (void)reader.ReadUint64();
    return StatusOK;
  }
};

TEST(FlattenableTest, AllowsRawDataAndItsOwnCode) {
  const Text text;
  struct Case {
    uint32_t code;
    bool allowed;
  };
  const Case cases[] = {{kTextCode, true}, {TYPE_RAW_DATA_CODE, true}, {0x4C4F4E47, false}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(text.AllowsTypeCode(c.code), c.allowed) << c.code;
}

TEST(FlattenableTest, GenericCopyGoesThroughTheFlattenedForm) {
  // Below, at and above the 256-byte stack scratch.
  const size_t lengths[] = {0, 10, 252, 253, 5000};
  // With the 4-byte length word, 252 characters flatten to exactly 256 bytes and 253 to 257, so
  // these lengths fall below, on and above the scratch size; destination starts non-empty so
  // leftovers would show.
  for (size_t length : lengths) {
    const Text source(std::string(length, 'q'));
    Text destination("previous");
    EXPECT_EQ(destination.CopyFrom(source), StatusOK) << length;
    EXPECT_EQ(destination.text(), source.text()) << length;
  }
}

TEST(FlattenableTest, CopyFromRawDataReadsItsBytes) {
  ByteBuffer raw;
  const uint8_t bytes[] = {2, 0, 0, 0, 'h', 'i'};
  ASSERT_EQ(raw.SetBuffer(bytes, sizeof(bytes)), StatusOK);
  Text text;
  EXPECT_EQ(text.CopyFrom(raw), StatusOK);
  EXPECT_EQ(text.text(), "hi");

  ByteBuffer copyOfText;
  EXPECT_EQ(copyOfText.CopyFrom(Text("abc")), BadArgument)
      << "a byte buffer accepts only raw data";
}

TEST(FlattenableTest, CopyFromReportsTheReadError) {
  ByteBuffer raw;
  const uint8_t bytes[] = {9, 0, 0, 0, 'h', 'i'};
  ASSERT_EQ(raw.SetBuffer(bytes, sizeof(bytes)), StatusOK);
  Text text("kept");
  // The 9-byte length fails the bound in Unflatten, and CopyFrom hands that BadData back to the
  // caller.
  EXPECT_EQ(text.CopyFrom(raw), BadData);
}

TEST(FlattenableTest, UnflattenFromBytesReportsAReadPastTheEnd) {
  CarelessReader careless;
  const uint8_t bytes[4] = {};
  // Four bytes are too few for the 8-byte read, so the failure comes from the reader's state
  // despite Unflatten returning StatusOK; with eight bytes the same call succeeds.
  EXPECT_EQ(careless.UnflattenFromBytes(bytes, sizeof(bytes)), BadData);
  const uint8_t enough[8] = {};
  EXPECT_EQ(careless.UnflattenFromBytes(enough, sizeof(enough)), StatusOK);
}

TEST(FlattenableTest, FlattenToBytesWritesFlattenedSizeBytes) {
  const Text text("ab");
  std::vector<uint8_t> out(text.FlattenedSize());
  text.FlattenToBytes(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 0, 0, 0, 'a', 'b'}));
}

}  // namespace
}  // namespace kit
