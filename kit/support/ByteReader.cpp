/*
 * Out-of-line paths of the bounded reader, reached only when an inline read, skip or narrow finds
 * too few bytes. Take is the common gate: it consumes bytes only when all of them are there, and
 * otherwise records "Bad Data" without moving. Float and double reads go through the unsigned
 * reads, so they share the bounds check and read as 0 on failure.
 */
#include "kit/support/ByteReader.h"

#include <cstring>

#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"

namespace kit {

bool ByteReader::Take(uint32_t numBytes, const uint8_t*& place) {
  // Compares against the bytes left instead of adding to the position, so a huge numBytes cannot
  // wrap round past the limit.
  if (numBytes > GetNumBytesAvailable()) {
    SetStatus(BadData);
    return false;
  }
  place = bytes_ + position_;
  position_ += numBytes;
  return true;
}

uint64_t ByteReader::ReadLittleEndian(uint32_t numBytes) {
  const uint8_t* place = nullptr;
  if (!Take(numBytes, place)) return 0;
  return LoadLittleEndian(place, numBytes);
}


float ByteReader::ReadFloat() {
  const uint32_t bits = ReadUint32();
  float value = 0.0f;
  // memcpy keeps the bit pattern without breaking aliasing rules; a failed read gives bits 0, so
  // 0.0f.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

double ByteReader::ReadDouble() {
  const uint64_t bits = ReadUint64();
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

Status ByteReader::ReadBytesSlow(void* destination, uint32_t numBytes) {
  const uint8_t* place = nullptr;
  if (!Take(numBytes, place)) {
    // Zero-filled so that a caller ignoring the status never sees leftover bytes in destination.
    if (numBytes > 0) std::memset(destination, 0, numBytes);
    return BadData;
  }
  if (numBytes > 0) std::memcpy(destination, place, numBytes);
  return StatusOK;
}

Status ByteReader::SkipBytesSlow(uint32_t numBytes) {
  const uint8_t* place = nullptr;
  return Take(numBytes, place) ? StatusOK : BadData;
}

ByteReader ByteReader::NarrowSlow(uint32_t numBytes) {
  if (numBytes > GetNumBytesAvailable()) {
    SetStatus(BadData);
    // Limit equals position, so any read from this reader fails instead of touching bytes.
    ByteReader nothing(bytes_, position_, position_);
    nothing.SetStatus(BadData);
    return nothing;
  }
  return ByteReader(bytes_, position_, position_ + numBytes);
}

void ByteReader::AdvancePastSlow(const ByteReader& nested) {
  // A nested reader comes from Narrow at our position and never reads past its own limit, so
  // its position lies within what we may read.
  KIT_ASSERT(nested.bytes_ == bytes_ && nested.position_ >= position_ && nested.position_ <= limit_,
             "ByteReader: AdvancePast with a reader that was not narrowed from this one");
  // Checked again after the assertion, so a foreign reader never moves the position outside
  // [position, limit]; its status is still merged.
  if (nested.bytes_ == bytes_ && nested.position_ >= position_ && nested.position_ <= limit_) {
    position_ = nested.position_;
  }
  SetStatus(nested.status_);
}

}  // namespace kit
