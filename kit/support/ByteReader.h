#ifndef KIT_SUPPORT_BYTEREADER_H
#define KIT_SUPPORT_BYTEREADER_H

#include <cstdint>
#include <cstring>

#include "kit/support/LittleEndian.h"
#include "kit/support/Status.h"

namespace kit {

// A bounded little-endian reader over bytes it does not own (usually from a peer, so hostile).
// It has a read position, a limit and a status that keeps the FIRST error. Every read needs its
// bytes before the limit; otherwise the status becomes "Bad Data" (an earlier error stays), a
// value reads as 0 and the position does not move. Reads never touch a byte outside
// [start, limit), whatever the input says.
//
// Positions and limits count from the start of the original bytes, also in narrowed readers,
// so a nested reader's GetLimit() tells where its part ends within the whole input.
//
// Nested parts:
//   ByteReader part = reader.Narrow(length);  // same bytes, limit cut to the next `length`
//   Status s = field.Unflatten(part);
//   reader.AdvancePast(part);                 // stand behind what the nested read consumed
// The enclosing reader's limit is never changed by the nested read, so it is "restored" after a
// failure as well.
class ByteReader {
 public:
  ByteReader(const uint8_t* bytes, uint32_t numBytes) : bytes_(bytes), limit_(numBytes) {}

  // Each read checks what is left once and loads in place, inline (unflattening is made of
  // these); only a read past the end takes the out-of-line path that records "Bad Data".
  uint8_t ReadUint8() { return ReadFixed<uint8_t>(); }
  uint16_t ReadUint16() { return ReadFixed<uint16_t>(); }
  uint32_t ReadUint32() { return ReadFixed<uint32_t>(); }
  uint64_t ReadUint64() { return ReadFixed<uint64_t>(); }
  int8_t ReadInt8() { return static_cast<int8_t>(ReadFixed<uint8_t>()); }
  int16_t ReadInt16() { return static_cast<int16_t>(ReadFixed<uint16_t>()); }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadFixed<uint32_t>()); }
  int64_t ReadInt64() { return static_cast<int64_t>(ReadFixed<uint64_t>()); }
  float ReadFloat();
  double ReadDouble();

  // Copies numBytes to `destination`; when fewer are available the destination is zero-filled,
  // nothing is consumed and the result (and the reader's status) is "Bad Data".
  Status ReadBytes(void* destination, uint32_t numBytes) {
    if (numBytes <= limit_ - position_) {
      if (numBytes > 0) std::memcpy(destination, bytes_ + position_, numBytes);
      position_ += numBytes;
      return StatusOK;
    }
    return ReadBytesSlow(destination, numBytes);
  }

  // The bytes at the read position; GetNumBytesAvailable() of them may be looked at.
  const uint8_t* PeekPointer() const { return bytes_ + position_; }
  // Moves on by numBytes; "Bad Data" (and no move) when fewer are available.
  Status SkipBytes(uint32_t numBytes) {
    if (numBytes <= limit_ - position_) {
      position_ += numBytes;
      return StatusOK;
    }
    return SkipBytesSlow(numBytes);
  }

  // A reader over the next numBytes with a fresh status. When fewer are available, this reader's
  // status becomes "Bad Data" and the result is a reader with nothing to read and that status.
  ByteReader Narrow(uint32_t numBytes) {
    if (numBytes <= limit_ - position_) return ByteReader(bytes_, position_, position_ + numBytes);
    return NarrowSlow(numBytes);
  }
  // Moves to where `nested` (made by Narrow at the current position) stopped reading, and keeps
  // its error when this reader has none yet.
  void AdvancePast(const ByteReader& nested) {
    if (nested.bytes_ == bytes_ && nested.position_ >= position_ && nested.position_ <= limit_ &&
        nested.status_.IsOK()) {
      position_ = nested.position_;
      return;
    }
    AdvancePastSlow(nested);
  }

  uint32_t GetPosition() const { return position_; }
  uint32_t GetLimit() const { return limit_; }
  uint32_t GetNumBytesAvailable() const { return limit_ - position_; }

  Status GetStatus() const { return status_; }
  // Records an error; the first error is kept and an OK status changes nothing.
  void SetStatus(const Status& status) { status_ |= status; }
  bool IsOK() const { return status_.IsOK(); }

 private:
  ByteReader(const uint8_t* bytes, uint32_t position, uint32_t limit)
      : bytes_(bytes), position_(position), limit_(limit) {}

  // Consumes the next numBytes and tells where they are; false (and "Bad Data") when missing.
  bool Take(uint32_t numBytes, const uint8_t*& place);
  uint64_t ReadLittleEndian(uint32_t numBytes);
  Status ReadBytesSlow(void* destination, uint32_t numBytes);
  Status SkipBytesSlow(uint32_t numBytes);
  ByteReader NarrowSlow(uint32_t numBytes);
  void AdvancePastSlow(const ByteReader& nested);

  template <class Unsigned>
  Unsigned ReadFixed() {
    if (sizeof(Unsigned) <= limit_ - position_) {
      const Unsigned value = LoadLittleEndianAs<Unsigned>(bytes_ + position_);
      position_ += static_cast<uint32_t>(sizeof(Unsigned));
      return value;
    }
    return static_cast<Unsigned>(ReadLittleEndian(static_cast<uint32_t>(sizeof(Unsigned))));
  }

  const uint8_t* bytes_;
  uint32_t position_ = 0;
  uint32_t limit_;
  Status status_;
};

}  // namespace kit

#endif
