/*
 * Checks the kit's 32-bit and 64-bit byte hashes two ways: against fixed expected results and
 * against reference functions kept in this file. The reference functions read whole words through
 * memcpy, so they need no alignment, and then fold in the leftover tail bytes. The kit functions
 * take no seed and must agree with the references at seed 0 for every length from 0 to 72 at every
 * starting offset within an 8-byte word. That covers every tail case and every misaligned start.
 */
#include "kit/support/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Appleby's reference code, word reads and all, as published (native reads, which are
// little-endian on the machines that run these tests): an independent check of the byte-wise
// version in the kit.
uint32_t ReferenceMurmurHash2(const void* key, int len, uint32_t seed) {
  const uint32_t m = 0x5bd1e995;
  const int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // Consumes four bytes per step; the remaining 0 to 3 bytes go to the switch below, whose cases
  // fall through, so a 3-byte tail mixes in bytes 2, then 1, then 0 before one multiply.
  while (len >= 4) {
    uint32_t k;
    std::memcpy(&k, data, 4);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m; break;
    default: break;
  }
  // The final mixing runs whatever the length, including when no bytes were read at all.
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint64_t ReferenceMurmurHash64A(const void* key, int len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // end marks the end of the last whole 8-byte word; the rest is handled by the switch on len & 7,
  // which equals len % 8 for the non-negative lengths used here.
  const unsigned char* end = data + (len / 8) * 8;
  while (data != end) {
    uint64_t k;
    std::memcpy(&k, data, 8);
    data += 8;
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  // For "abcdefghi" (9 bytes) the loop takes one word and this switch a 1-byte tail, through case
  // 1 only.
  switch (len & 7) {
    case 7: h ^= static_cast<uint64_t>(data[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<uint64_t>(data[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<uint64_t>(data[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<uint64_t>(data[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<uint64_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint64_t>(data[1]) << 8; [[fallthrough]];
    case 1: h ^= static_cast<uint64_t>(data[0]); h *= m; break;
    default: break;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// Expected results for one input; they must equal the reference functions at seed 0, since the kit
// functions match those and take no seed.
struct KnownVector {
  std::string input;
  uint32_t murmur2;
  uint64_t murmur64a;
};

// Each input length modulo 4 and modulo 8 is covered, so every tail branch is checked.
const std::vector<KnownVector> kKnownVectors = {
    {"", 0x00000000u, 0x0000000000000000ULL},
    {"a", 0x92685f5eu, 0x071717d2d36b6b11ULL},
    {"ab", 0x1aa14063u, 0x62be85b2fe53d1f8ULL},
    {"abc", 0x13577c9bu, 0x9cc9c33498a95efbULL},
    {"abcd", 0x26873021u, 0xec1044c45cc5097aULL},
    {"hello", 0xe56129cbu, 0x1e68d17c457bf117ULL},
    {"abcdefgh", 0x042287e6u, 0xafdb0257ff41aa98ULL},
    {"abcdefghi", 0xf0319aa7u, 0xc9b9d84356146ac2ULL},
    {"The quick brown fox jumps over the lazy dog", 0x212729d0u, 0x5589ca33042a861bULL},
    {std::string("\xff\xff\xff\xff\xff\xff\xff"), 0xeca30c90u, 0x27f9346d84b0966eULL},
    {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
     0x5f3c0743u, 0xe6709e192441a2f3ULL},
};

// Each hash is checked on its own line so a failure says which width differs and for which input.
TEST(HashTest, MatchesKnownVectors) {
  for (const KnownVector& v : kKnownVectors) {
    EXPECT_EQ(kit::HashBytes32(v.input.data(), v.input.size()), v.murmur2)
        << "MurmurHash2 of \"" << v.input << "\"";
    EXPECT_EQ(kit::HashBytes64(v.input.data(), v.input.size()), v.murmur64a)
        << "MurmurHash64A of \"" << v.input << "\"";
  }
}

TEST(HashTest, MatchesReferenceCodeForEveryLengthAndAlignment) {
  // A fixed seed makes the buffer the same on every run, so a reported length and offset reproduce
  // the failure.
  std::mt19937 random(12345);
  std::vector<unsigned char> buffer(80);
  for (auto& b : buffer) b = static_cast<unsigned char>(random());
  // Offsets 0 to 7 start the data at each position within an 8-byte word, and lengths run up to 72
  // minus the offset, so every tail size meets every offset and reads stay inside the 80-byte
  // buffer.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length + offset <= 72; ++length) {
      const unsigned char* data = buffer.data() + offset;
      // ASSERT stops at the first of the 556 length and offset pairs that differs, instead of
      // reporting hundreds of follow-on failures.
      ASSERT_EQ(kit::HashBytes32(data, length),
                ReferenceMurmurHash2(data, static_cast<int>(length), 0))
          << "length " << length << " offset " << offset;
      ASSERT_EQ(kit::HashBytes64(data, length),
                ReferenceMurmurHash64A(data, static_cast<int>(length), 0))
          << "length " << length << " offset " << offset;
    }
  }
}

}  // namespace
