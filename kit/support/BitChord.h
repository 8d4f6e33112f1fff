#ifndef KIT_SUPPORT_BITCHORD_H
#define KIT_SUPPORT_BITCHORD_H

#include <cstdint>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Flattenable.h"
#include "kit/support/Status.h"

namespace kit {

// The type code of a flattened bit set in a Message field.
inline constexpr uint32_t TYPE_BIT_CHORD = 0x42544348;  // 'BTCH'

// A set of NumBits flags (bit 0 to NumBits - 1), a plain value that fits in registers for small
// sizes. Its byte form: a little-endian uint32 with the number of bits, then the bits in
// little-endian uint32 words, bit i in word i / 32 at position i % 32.
//
// Reading a byte form from a peer: a form that declares more bits than this set holds has its
// extra bits ignored (their words need not even be present), one that declares fewer leaves the
// missing bits clear, and a word that the declared count needs but the bytes do not hold makes
// the read fail with "Bad Data" (the set is then unchanged). The declared count never decides an
// allocation: nothing is allocated.
template <uint32_t NumBits>
class BitChord : public Flattenable {
  static_assert(NumBits > 0, "a bit chord holds at least one bit");

 public:
  static constexpr uint32_t kNumWords = (NumBits + 31) / 32;

  constexpr BitChord() = default;

  // A set with the bits of the given mask (bits past NumBits are dropped); a convenience for
  // sets of 32 bits or fewer.
  static BitChord FromWord(uint32_t word) {
    BitChord chord;
    chord.words_[0] = word & MaskOfWord(0);
    return chord;
  }

  bool IsBitSet(uint32_t bit) const {
    return bit < NumBits && ((words_[bit / 32] >> (bit % 32)) & 1u) != 0;
  }
  // Bits past NumBits are ignored.
  void SetBit(uint32_t bit, bool value = true) {
    if (bit >= NumBits) return;
    const uint32_t mask = 1u << (bit % 32);
    if (value) {
      words_[bit / 32] |= mask;
    } else {
      words_[bit / 32] &= ~mask;
    }
  }
  void ClearBit(uint32_t bit) { SetBit(bit, false); }
  BitChord WithBit(uint32_t bit, bool value = true) const {
    BitChord copy = *this;
    copy.SetBit(bit, value);
    return copy;
  }
  BitChord WithoutBit(uint32_t bit) const { return WithBit(bit, false); }

  bool AreAnyBitsSet() const {
    for (uint32_t word : words_) {
      if (word != 0) return true;
    }
    return false;
  }
  void ClearAllBits() {
    for (uint32_t& word : words_) word = 0;
  }
  // Word i of the set (0 past the last word).
  uint32_t GetWord(uint32_t index) const { return index < kNumWords ? words_[index] : 0; }

  bool operator==(const BitChord& other) const {
    for (uint32_t i = 0; i < kNumWords; ++i) {
      if (words_[i] != other.words_[i]) return false;
    }
    return true;
  }
  bool operator!=(const BitChord& other) const { return !(*this == other); }

  // ---- Flattenable ----
  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return TYPE_BIT_CHORD; }
  uint32_t FlattenedSize() const override { return 4u * (1u + kNumWords); }
  void Flatten(ByteWriter& writer) const override {
    writer.WriteUint32(NumBits);
    for (uint32_t word : words_) writer.WriteUint32(word);
  }
  Status Unflatten(ByteReader& reader) override {
    const uint32_t declaredBits = reader.ReadUint32();
    if (reader.GetStatus().IsError()) return reader.GetStatus();
    const uint32_t usedBits = declaredBits < NumBits ? declaredBits : NumBits;
    uint32_t words[kNumWords] = {};
    for (uint32_t i = 0; i * 32 < usedBits; ++i) {
      words[i] = reader.ReadUint32();
      if (reader.GetStatus().IsError()) return reader.GetStatus();
      const uint32_t bitsInWord = usedBits - i * 32;
      if (bitsInWord < 32) words[i] &= (1u << bitsInWord) - 1u;
    }
    for (uint32_t i = 0; i < kNumWords; ++i) words_[i] = words[i];
    return StatusOK;
  }

 private:
  static constexpr uint32_t MaskOfWord(uint32_t index) {
    return (index + 1) * 32 <= NumBits ? 0xFFFFFFFFu : (1u << (NumBits % 32)) - 1u;
  }

  uint32_t words_[kNumWords] = {};
};

}  // namespace kit

#endif
