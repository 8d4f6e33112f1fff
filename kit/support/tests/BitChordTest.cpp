/*
 * Tests a fixed-size bit set template in three ways: its flattened form, how it reads flattened
 * forms that declare other bit counts, and how it masks bits beyond its size. Expected bytes come
 * from a helper that lays out 32-bit words little-endian. Each read case runs against a set that
 * starts from a known word, so a failed read can be seen to leave it as it was.
 */
#include "kit/support/BitChord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kit {
namespace {

// Lays each 32-bit word out as four bytes, lowest byte first, so Words({40}) gives 40, 0, 0, 0.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

TEST(BitChordTest, FlattensCountThenLittleEndianWords) {
  BitChord<40> chord;
  chord.SetBit(0);
  chord.SetBit(33);
  // Forty bits need two 32-bit words after the count word, so 4 + 8 = 12 bytes; bit 0 makes the
  // first word 1, and bit 33 is bit 1 of the second word, giving 2.
  ASSERT_EQ(chord.FlattenedSize(), 12u);
  std::vector<uint8_t> bytes(chord.FlattenedSize());
  chord.FlattenToBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(bytes, Words({40, 1, 2}));
  EXPECT_EQ(chord.TypeCode(), 0x42544348u);  // 'BTCH'

  BitChord<40> back;
  ASSERT_TRUE(back.UnflattenFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size())).IsOK());
  EXPECT_EQ(back, chord);
}

struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
  uint32_t expectedWord;
};

TEST(BitChordTest, ReadsPeerFormsOfOtherSizesSafely) {
  const ReadCase cases[] = {
      {"same size", Words({5, 0x14}), true, 0x14},
      {"more bits declared: extras ignored, later words need not be there", Words({64, 0xFF}),
       true, 0x1F},
      {"fewer bits declared: the rest read as clear", Words({3, 0xFF}), true, 0x07},
      {"no bits declared: no word needed", Words({0}), true, 0},
      {"declared word missing", Words({5}), false, 0},
      {"word cut short", {5, 0, 0, 0, 0x14, 0}, false, 0},
      {"no count", {5, 0}, false, 0},
      {"huge count, one word", Words({0xFFFFFFFF, 0x3}), true, 0x3},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 0x10 (bit 4 set) tells an untouched set apart from a cleared one. A five-bit
    // set keeps only the low five bits of any word read, so 0xFF reads as 0x1F, while a three-bit
    // declaration of 0xFF reads as 0x07.
    BitChord<5> chord = BitChord<5>::FromWord(0x10);
    const Status status = chord.UnflattenFromBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(status.IsOK(), c.ok);
    EXPECT_EQ(chord.GetWord(0), c.ok ? c.expectedWord : 0x10u) << "a failed read leaves the set as it was";
  }
}

TEST(BitChordTest, BitsPastTheSizeAreIgnored) {
  // FromWord masks to the five bits the set holds: 0xFF becomes 0x1F, and setting bit 7 afterwards
  // has no effect.
  BitChord<5> chord = BitChord<5>::FromWord(0xFF);
  EXPECT_EQ(chord.GetWord(0), 0x1Fu);
  chord.SetBit(7);
  EXPECT_FALSE(chord.IsBitSet(7));
  // Each WithoutBit result is checked on its own: bit 4 is gone, while its neighbour bit 3 stays
  // set.
  EXPECT_TRUE(chord.WithoutBit(4).IsBitSet(3));
  EXPECT_FALSE(chord.WithoutBit(4).IsBitSet(4));
  chord.ClearAllBits();
  EXPECT_FALSE(chord.AreAnyBitsSet());
}

}  // namespace
}  // namespace kit
