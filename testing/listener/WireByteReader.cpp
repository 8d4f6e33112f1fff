/*
 * Bounds-checked little-endian reads over a borrowed byte view. Each method compares its width
 * with Remaining() first and only then reads and moves position_, so a failed read leaves the
 * reader exactly as it was.
 */
#include "testing/listener/WireByteReader.h"

namespace orvane::wire {

namespace {

template <typename T>
T FromLittleEndian(const uint8_t* bytes) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  return value;
}

}  // namespace

bool WireByteReader::ReadU8(uint8_t* value) {
  if (Remaining() < 1) return false;
  *value = data_[position_++];
  return true;
}

bool WireByteReader::ReadU16(uint16_t* value) {
  if (Remaining() < 2) return false;
  *value = FromLittleEndian<uint16_t>(data_ + position_);
  position_ += 2;
  return true;
}

bool WireByteReader::ReadU32(uint32_t* value) {
  if (Remaining() < 4) return false;
  *value = FromLittleEndian<uint32_t>(data_ + position_);
  position_ += 4;
  return true;
}

bool WireByteReader::ReadU64(uint64_t* value) {
  if (Remaining() < 8) return false;
  *value = FromLittleEndian<uint64_t>(data_ + position_);
  position_ += 8;
  return true;
}

bool WireByteReader::ReadBytes(size_t count, const uint8_t** bytes) {
  if (Remaining() < count) return false;
  *bytes = data_ + position_;
  position_ += count;
  return true;
}

bool WireByteReader::Skip(size_t count) {
  if (Remaining() < count) return false;
  position_ += count;
  return true;
}

bool WireByteReader::Split(size_t count, WireByteReader* part) {
  if (Remaining() < count) return false;
  *part = WireByteReader(data_ + position_, count);
  position_ += count;
  return true;
}

}  // namespace orvane::wire
