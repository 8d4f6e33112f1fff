#ifndef ORVANE_TESTING_LISTENER_WIREBYTEWRITER_H
#define ORVANE_TESTING_LISTENER_WIREBYTEWRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::wire {

// Appends little-endian values to a byte vector it does not own. One thread.
class WireByteWriter {
 public:
  explicit WireByteWriter(std::vector<uint8_t>* out) : out_(out) {}

  void U8(uint8_t value) { out_->push_back(value); }
  void U16(uint16_t value) { Append(value, 2); }
  void U32(uint32_t value) { Append(value, 4); }
  void U64(uint64_t value) { Append(value, 8); }
  void Bytes(const void* bytes, size_t count) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    out_->insert(out_->end(), begin, begin + count);
  }
  // Overwrites a 32-bit value written earlier (a count or size known only afterwards).
  void PatchU32(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) (*out_)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  size_t Size() const { return out_->size(); }

 private:
  void Append(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out_->push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  std::vector<uint8_t>* out_;
};

}  // namespace orvane::wire

#endif
