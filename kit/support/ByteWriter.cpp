/*
 * Out-of-line paths of the writer, reached only when an inline write, skip or child operation
 * fails its check. Claim is the single gate for writes and skips: it asserts, then checks again
 * and returns null instead of a place outside the buffer, so a misused write stores nothing. A
 * child writer shares the parent's bytes, and childOpen_ refuses parent writes until EndChild
 * accepts the child and moves the parent past its declared length.
 */
#include "kit/support/ByteWriter.h"

#include <cstring>

#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"

namespace kit {

uint8_t* ByteWriter::Claim(uint32_t numBytes) {
  KIT_ASSERT(!childOpen_, "ByteWriter: written to while a child writer is open");
  KIT_ASSERT(numBytes <= GetNumBytesAvailable(), "ByteWriter: write past the end of the buffer");
  // Unreachable after a failed assertion; kept so that no path can write outside the buffer.
  if (childOpen_ || numBytes > GetNumBytesAvailable()) return nullptr;
  uint8_t* place = buffer_ + position_;
  position_ += numBytes;
  return place;
}

void ByteWriter::WriteLittleEndian(uint64_t value, uint32_t numBytes) {
  uint8_t* place = Claim(numBytes);
  if (place == nullptr) return;
  StoreLittleEndian(place, value, numBytes);
}

void ByteWriter::WriteFloat(float value) {
  // Guarantees that the memcpy below moves exactly the four bytes that WriteUint32 stores.
  static_assert(sizeof(float) == sizeof(uint32_t), "IEEE-754 single expected");
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  WriteUint32(bits);
}

void ByteWriter::WriteDouble(double value) {
  static_assert(sizeof(double) == sizeof(uint64_t), "IEEE-754 double expected");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  WriteUint64(bits);
}

void ByteWriter::WriteBytesSlow(const void* bytes, uint32_t numBytes) {
  uint8_t* place = Claim(numBytes);
  if (place != nullptr && numBytes > 0) std::memcpy(place, bytes, numBytes);
}

void ByteWriter::WriteCStringSlow(const char* text, uint32_t length) {
  // Strictly less, because the NUL takes one byte more: 5 characters need 6 free bytes.
  KIT_ASSERT(length < GetNumBytesAvailable(), "ByteWriter: string past the end of the buffer");
  WriteBytes(text, length);
  WriteUint8(0);
}

void ByteWriter::SkipSlow(uint32_t numBytes) {
  uint8_t* place = Claim(numBytes);
  // Zeros, so a reserved slot holds defined bytes until WriteUint32At fills it.
  if (place != nullptr && numBytes > 0) std::memset(place, 0, numBytes);
}

void ByteWriter::WriteUint32At(uint32_t position, uint32_t value) {
  KIT_ASSERT(position <= position_ && position_ - position >= 4,
             "ByteWriter: WriteUint32At outside the bytes written so far");
  // The four bytes must already be written: with position_ 10, positions 0 to 6 are accepted.
  if (position > position_ || position_ - position < 4) return;
  StoreLittleEndian32(buffer_ + position, value);
}

ByteWriter ByteWriter::BeginChildSlow(uint32_t declaredLength) {
  KIT_ASSERT(!childOpen_, "ByteWriter: child writer begun while another is open");
  KIT_ASSERT(declaredLength <= GetNumBytesAvailable(),
             "ByteWriter: child writer longer than the space left");
  // A writer of size 0 over null: each write to it fails in Claim, and childOpen_ is left as it
  // was.
  if (childOpen_ || declaredLength > GetNumBytesAvailable()) return ByteWriter(nullptr, 0);
  childOpen_ = true;
  return ByteWriter(buffer_ + position_, declaredLength);
}

void ByteWriter::EndChildSlow(const ByteWriter& child) {
  KIT_ASSERT(childOpen_ && child.buffer_ == buffer_ + position_,
             "ByteWriter: EndChild without the matching BeginChild");
  KIT_ASSERT(!child.childOpen_, "ByteWriter: child writer ended with its own child still open");
  KIT_ASSERT(child.position_ == child.size_,
             "ByteWriter: child writer did not write exactly its declared length");
  // Only checks that this is the child begun here and that it fits; the parent then advances by
  // the whole declared size.
  if (!childOpen_ || child.buffer_ != buffer_ + position_ || child.size_ > GetNumBytesAvailable()) {
    return;
  }
  childOpen_ = false;
  position_ += child.size_;
}

}  // namespace kit
