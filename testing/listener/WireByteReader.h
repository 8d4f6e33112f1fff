#ifndef ORVANE_TESTING_LISTENER_WIREBYTEREADER_H
#define ORVANE_TESTING_LISTENER_WIREBYTEREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::wire {

// A bounded little-endian view of bytes that came from a peer. Every read checks that its bytes
// lie inside the view; a read that does not fit fails, leaves the position where it was and
// returns false, so a caller never reads past the end whatever the input claims. The bytes are
// not owned and must outlive the reader. One thread.
class WireByteReader {
 public:
  WireByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }
  bool AtEnd() const { return position_ == size_; }
  const uint8_t* Current() const { return data_ + position_; }

  bool ReadU8(uint8_t* value);
  bool ReadU16(uint16_t* value);
  bool ReadU32(uint32_t* value);
  bool ReadU64(uint64_t* value);
  // count bytes, not copied: *bytes points into the view.
  bool ReadBytes(size_t count, const uint8_t** bytes);
  bool Skip(size_t count);
  // A reader over the next count bytes; this reader moves past them.
  bool Split(size_t count, WireByteReader* part);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace orvane::wire

#endif
