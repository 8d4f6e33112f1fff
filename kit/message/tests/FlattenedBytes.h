#ifndef KIT_MESSAGE_TESTS_FLATTENEDBYTES_H
#define KIT_MESSAGE_TESTS_FLATTENEDBYTES_H

// Hand-built byte forms of Messages for the writer and reader tests: every value spelled out
// little-endian, so that a test states the bytes on the wire rather than trusting the writer.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/support/ByteBuffer.h"

namespace kit_message_testing {

using ByteVector = std::vector<uint8_t>;

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}

  Bytes& U8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Bytes& U16(uint16_t value) { return Little(value, 2); }
  Bytes& U32(uint32_t value) { return Little(value, 4); }
  Bytes& U64(uint64_t value) { return Little(value, 8); }
  Bytes& F32(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return U32(bits);
  }
  Bytes& F64(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    return U64(bits);
  }
  Bytes& Raw(const ByteVector& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& Raw(const Bytes& bytes) { return Raw(bytes.bytes_); }
  Bytes& Raw(std::initializer_list<uint8_t> bytes) { return Raw(ByteVector(bytes)); }
  Bytes& Text(const std::string& text) { return Raw(ByteVector(text.begin(), text.end())); }
  // A length word (length + 1), the characters and a NUL: names and string items.
  Bytes& CString(const std::string& text) {
    U32(static_cast<uint32_t>(text.size() + 1));
    Text(text);
    return U8(0);
  }
  // The 12-byte Message header.
  Bytes& Header(uint32_t what, uint32_t numEntries) {
    return U32(kit::MESSAGE_PROTOCOL_VERSION).U32(what).U32(numEntries);
  }
  // One entry whose data length is the size of data.
  Bytes& Entry(const std::string& name, uint32_t typeCode, const Bytes& data) {
    return Entry(name, typeCode, static_cast<uint32_t>(data.Size()), data);
  }
  // One entry declaring dataLength, followed by data whatever its size.
  Bytes& Entry(const std::string& name, uint32_t typeCode, uint32_t dataLength,
               const Bytes& data) {
    CString(name);
    U32(typeCode).U32(dataLength);
    return Raw(data);
  }
  // A size word and the bytes it announces (items of sub-Message and object fields).
  Bytes& Sized(const Bytes& item) {
    U32(static_cast<uint32_t>(item.Size()));
    return Raw(item);
  }

  Bytes WithoutLast(size_t count) const {
    Bytes shorter = *this;
    shorter.bytes_.resize(bytes_.size() - count);
    return shorter;
  }

  size_t Size() const { return bytes_.size(); }
  uint32_t Size32() const { return static_cast<uint32_t>(bytes_.size()); }
  const uint8_t* Data() const { return bytes_.data(); }
  const ByteVector& Vector() const { return bytes_; }

 private:
  Bytes& Little(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }

  ByteVector bytes_;
};

// The byte form that Flatten writes, in a buffer sized with FlattenedSize (the writer stops the
// process if the two disagree).
inline ByteVector FlattenMessage(const kit::Message& message) {
  ByteVector bytes(message.FlattenedSize());
  message.FlattenToBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

inline std::string Hex(const ByteVector& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// A reader's log text ("<Class> <address>:  ...") with the address written as "%p", for
// comparing log lines with their formats whatever the platform prints for a pointer.
inline std::string WithAddressesAsFormat(const std::string& text) {
  static const std::regex address("^(\\w+) [^ :]+:");
  return std::regex_replace(text, address, "$1 %p:");
}

inline kit::ByteBufferRef MakeBuffer(const ByteVector& bytes) {
  return kit::GetPooledByteBuffer(static_cast<uint32_t>(bytes.size()),
                                  bytes.empty() ? nullptr : bytes.data());
}

}  // namespace kit_message_testing

#endif
