#ifndef KIT_SUPPORT_HASH_H
#define KIT_SUPPORT_HASH_H

#include <cstddef>
#include <cstdint>

namespace kit {

// Austin Appleby's MurmurHash2 (32-bit result) with seed 0. Input words are read as
// little-endian bytes, so the result is the same on every platform and for any alignment.
uint32_t HashBytes32(const void* data, size_t numBytes);

// Austin Appleby's MurmurHash64A (64-bit result) with seed 0, read the same way. Values derived
// from it (multicast groups and ports) must agree between machines, hence the fixed byte order.
uint64_t HashBytes64(const void* data, size_t numBytes);

}  // namespace kit

#endif
