#ifndef KIT_SUPPORT_BYTEWRITER_H
#define KIT_SUPPORT_BYTEWRITER_H

#include <cstdint>
#include <cstring>

#include "kit/support/LittleEndian.h"

namespace kit {

// Writes little-endian values at a position inside a caller-provided buffer of known size.
// Sizes are computed before writing, so running out of room, or a child writer that does not
// write exactly its declared length, is a programming error: it is reported with KIT_ASSERT
// (which stops the process). Even then nothing is ever written outside the buffer.
//
// Length-prefixed parts are written through child writers:
//   writer.WriteUint32(size);
//   ByteWriter child = writer.BeginChild(size);
//   item.Flatten(child);
//   writer.EndChild(child);   // the child must be full; the parent then advances by `size`
// While a child is open the parent accepts no writes of its own.
class ByteWriter {
 public:
  ByteWriter(uint8_t* buffer, uint32_t size) : buffer_(buffer), size_(size) {}

  // Each write checks its room once and stores in place, inline (flattening is made of these);
  // only a write that does not fit takes the out-of-line path that reports it.
  void WriteUint8(uint8_t value) { WriteFixed(value); }
  void WriteUint16(uint16_t value) { WriteFixed(value); }
  void WriteUint32(uint32_t value) { WriteFixed(value); }
  void WriteUint64(uint64_t value) { WriteFixed(value); }
  void WriteInt8(int8_t value) { WriteFixed(static_cast<uint8_t>(value)); }
  void WriteInt16(int16_t value) { WriteFixed(static_cast<uint16_t>(value)); }
  void WriteInt32(int32_t value) { WriteFixed(static_cast<uint32_t>(value)); }
  void WriteInt64(int64_t value) { WriteFixed(static_cast<uint64_t>(value)); }
  void WriteFloat(float value);    // IEEE-754 single bits, little-endian
  void WriteDouble(double value);  // IEEE-754 double bits, little-endian

  void WriteBytes(const void* bytes, uint32_t numBytes) {
    if (!childOpen_ && numBytes <= size_ - position_) {
      if (numBytes > 0) std::memcpy(buffer_ + position_, bytes, numBytes);
      position_ += numBytes;
      return;
    }
    WriteBytesSlow(bytes, numBytes);
  }
  // Writes `length` bytes of text followed by one NUL (length + 1 bytes in all).
  void WriteCString(const char* text, uint32_t length) {
    if (!childOpen_ && length < size_ - position_) {
      if (length > 0) std::memcpy(buffer_ + position_, text, length);
      buffer_[position_ + length] = 0;
      position_ += length + 1;
      return;
    }
    WriteCStringSlow(text, length);
  }

  // Reserves numBytes (written as zeros) to be filled later, e.g. with WriteUint32At.
  void Skip(uint32_t numBytes) {
    if (!childOpen_ && numBytes <= size_ - position_) {
      if (numBytes > 0) std::memset(buffer_ + position_, 0, numBytes);
      position_ += numBytes;
      return;
    }
    SkipSlow(numBytes);
  }
  // Writes a little-endian uint32 at an earlier position, without moving the write position.
  void WriteUint32At(uint32_t position, uint32_t value);

  // Like the writes, the checks pass inline and only a misuse takes the out-of-line path.
  ByteWriter BeginChild(uint32_t declaredLength) {
    if (!childOpen_ && declaredLength <= size_ - position_) {
      childOpen_ = true;
      return ByteWriter(buffer_ + position_, declaredLength);
    }
    return BeginChildSlow(declaredLength);
  }
  void EndChild(const ByteWriter& child) {
    if (childOpen_ && child.buffer_ == buffer_ + position_ && !child.childOpen_ &&
        child.position_ == child.size_ && child.size_ <= size_ - position_) {
      childOpen_ = false;
      position_ += child.size_;
      return;
    }
    EndChildSlow(child);
  }

  uint32_t GetPosition() const { return position_; }  // bytes written so far
  uint32_t GetSize() const { return size_; }
  uint32_t GetNumBytesAvailable() const { return size_ - position_; }

 private:
  // Checks room for numBytes more; returns the place to write them, or null when there is none.
  uint8_t* Claim(uint32_t numBytes);
  void WriteLittleEndian(uint64_t value, uint32_t numBytes);
  void WriteBytesSlow(const void* bytes, uint32_t numBytes);
  void WriteCStringSlow(const char* text, uint32_t length);
  void SkipSlow(uint32_t numBytes);
  ByteWriter BeginChildSlow(uint32_t declaredLength);
  void EndChildSlow(const ByteWriter& child);

  template <class Unsigned>
  void WriteFixed(Unsigned value) {
    if (!childOpen_ && sizeof(Unsigned) <= size_ - position_) {
      StoreLittleEndianAs(buffer_ + position_, value);
      position_ += static_cast<uint32_t>(sizeof(Unsigned));
      return;
    }
    WriteLittleEndian(value, static_cast<uint32_t>(sizeof(Unsigned)));  // reports the overrun
  }

  uint8_t* buffer_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool childOpen_ = false;
};

}  // namespace kit

#endif
