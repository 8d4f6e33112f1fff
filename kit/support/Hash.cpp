/*
 * Computes 32-bit and 64-bit hashes of byte ranges with seed 0, reading words as little-endian so
 * that results match on every platform and for any alignment.
 */
#include "kit/support/Hash.h"

#include "kit/support/LittleEndian.h"

namespace kit {

namespace {

uint64_t ReadLittleEndian64(const uint8_t* p) { return LoadLittleEndian(p, 8); }

}  // namespace

uint32_t HashBytes32(const void* data, size_t numBytes) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);

  // The reference takes the length as a 32-bit int, so only its low 32 bits enter the seed.
  uint32_t h = static_cast<uint32_t>(numBytes);
  // Each whole 4-byte word is mixed on its own and then folded into h. The 0 to 3 bytes left over
  // go to the switch.
  while (numBytes >= 4) {
    uint32_t k = LoadLittleEndian32(bytes);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    bytes += 4;
    numBytes -= 4;
  }
  // Leftover bytes enter by fallthrough. For example, 7 bytes leave 3, so bytes[2]<<16,
  // bytes[1]<<8 and bytes[0] are xored in, followed by a single multiply.
  switch (numBytes) {
    case 3:
      h ^= static_cast<uint32_t>(bytes[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(bytes[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<uint32_t>(bytes[0]);
      h *= m;
      break;
    default:
      break;
  }
  // The final shifts and multiply spread the high bits into the low ones.
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint64_t HashBytes64(const void* data, size_t numBytes) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);

  // The seed is the full 64-bit length multiplied by m, whereas the 32-bit version uses only the
  // low 32 bits of the length.
  uint64_t h = static_cast<uint64_t>(numBytes) * m;
  const size_t numBlocks = numBytes / 8;
  for (size_t i = 0; i < numBlocks; ++i) {
    uint64_t k = ReadLittleEndian64(bytes + 8 * i);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = bytes + 8 * numBlocks;
  // numBytes & 7 counts the bytes past the last 8-byte block. For example, 13 bytes give one block
  // and a 5-byte tail, starting at case 5.
  switch (numBytes & 7) {
    case 7:
      h ^= static_cast<uint64_t>(tail[6]) << 48;
      [[fallthrough]];
    case 6:
      h ^= static_cast<uint64_t>(tail[5]) << 40;
      [[fallthrough]];
    case 5:
      h ^= static_cast<uint64_t>(tail[4]) << 32;
      [[fallthrough]];
    case 4:
      h ^= static_cast<uint64_t>(tail[3]) << 24;
      [[fallthrough]];
    case 3:
      h ^= static_cast<uint64_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint64_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<uint64_t>(tail[0]);
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace kit
