#ifndef KIT_SUPPORT_LITTLEENDIAN_H
#define KIT_SUPPORT_LITTLEENDIAN_H

#include <cstdint>

namespace kit {

// Loads and stores of unsigned values in little-endian byte order (the kit's wire and file
// order), whatever the host's order and alignment. The destination comes first, as in memcpy.
// numBytes is 1..8; the caller owns the bytes and has checked their room.

inline uint64_t LoadLittleEndian(const uint8_t* bytes, uint32_t numBytes) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < numBytes; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

inline void StoreLittleEndian(uint8_t* bytes, uint64_t value, uint32_t numBytes) {
  for (uint32_t i = 0; i < numBytes; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t LoadLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(LoadLittleEndian(bytes, 4));
}

inline void StoreLittleEndian32(uint8_t* bytes, uint32_t value) { StoreLittleEndian(bytes, value, 4); }

}  // namespace kit

#endif
