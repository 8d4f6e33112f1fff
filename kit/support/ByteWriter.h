#ifndef KIT_SUPPORT_BYTEWRITER_H
#define KIT_SUPPORT_BYTEWRITER_H

#include <cstdint>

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

  void WriteUint8(uint8_t value);
  void WriteUint16(uint16_t value);
  void WriteUint32(uint32_t value);
  void WriteUint64(uint64_t value);
  void WriteInt8(int8_t value);
  void WriteInt16(int16_t value);
  void WriteInt32(int32_t value);
  void WriteInt64(int64_t value);
  void WriteFloat(float value);    // IEEE-754 single bits, little-endian
  void WriteDouble(double value);  // IEEE-754 double bits, little-endian

  void WriteBytes(const void* bytes, uint32_t numBytes);
  // Writes `length` bytes of text followed by one NUL (length + 1 bytes in all).
  void WriteCString(const char* text, uint32_t length);

  // Reserves numBytes (written as zeros) to be filled later, e.g. with WriteUint32At.
  void Skip(uint32_t numBytes);
  // Writes a little-endian uint32 at an earlier position, without moving the write position.
  void WriteUint32At(uint32_t position, uint32_t value);

  ByteWriter BeginChild(uint32_t declaredLength);
  void EndChild(const ByteWriter& child);

  uint32_t GetPosition() const { return position_; }  // bytes written so far
  uint32_t GetSize() const { return size_; }
  uint32_t GetNumBytesAvailable() const { return size_ - position_; }

 private:
  // Checks room for numBytes more; returns the place to write them, or null when there is none.
  uint8_t* Claim(uint32_t numBytes);
  void WriteLittleEndian(uint64_t value, uint32_t numBytes);

  uint8_t* buffer_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool childOpen_ = false;
};

}  // namespace kit

#endif
