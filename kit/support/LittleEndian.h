#ifndef KIT_SUPPORT_LITTLEENDIAN_H
#define KIT_SUPPORT_LITTLEENDIAN_H

#include <cstdint>
#include <cstring>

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

// The same for one whole unsigned type: on a little-endian host one unaligned load or store
// (memcpy of a fixed size compiles to a single move), elsewhere the byte loop above.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KIT_LITTLE_ENDIAN_HOST 1
#elif defined(_WIN32)
#define KIT_LITTLE_ENDIAN_HOST 1
#else
#define KIT_LITTLE_ENDIAN_HOST 0
#endif

template <class Unsigned>
inline Unsigned LoadLittleEndianAs(const uint8_t* bytes) {
#if KIT_LITTLE_ENDIAN_HOST
  Unsigned value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
#else
  return static_cast<Unsigned>(LoadLittleEndian(bytes, sizeof(Unsigned)));
#endif
}

template <class Unsigned>
inline void StoreLittleEndianAs(uint8_t* bytes, Unsigned value) {
#if KIT_LITTLE_ENDIAN_HOST
  std::memcpy(bytes, &value, sizeof(value));
#else
  StoreLittleEndian(bytes, value, sizeof(Unsigned));
#endif
}

}  // namespace kit

#endif
