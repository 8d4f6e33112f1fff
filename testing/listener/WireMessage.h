#ifndef ORVANE_TESTING_LISTENER_WIREMESSAGE_H
#define ORVANE_TESTING_LISTENER_WIREMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::wire {

// A typed Message as it travels on the wire: a what code and named fields in order, each field
// an array of items of one type code. It reads and writes the flattened 'PM00' form.
//
// The reader is deliberately strict, since it exists to check a sender's bytes: it accepts only
// what a correct writer produces (every length consumed exactly, no bytes after the last entry,
// booleans 0 or 1, names and strings ending in their single NUL, no name twice, no
// process-local type on the wire) and refuses everything else with an error text that says
// where. Every count and length is checked against the bytes present before anything is
// reserved for it, and sub-messages nest at most kMaxNestingDepth levels. Plain value type; one
// thread.
class WireMessage {
 public:
  struct Field {
    std::string name;
    uint32_t typeCode = 0;
    // Items of a fixed-size type, back to back in their little-endian wire form.
    std::vector<uint8_t> fixedBytes;
    std::vector<std::string> strings;         // string items
    std::vector<WireMessage> messages;        // Message items
    std::vector<std::vector<uint8_t>> blobs;  // items of every other type (raw-data layout)

    size_t ItemCount() const;
  };

  // Deep enough for anything the sender sends (it nests filter archives a few levels deep).
  static constexpr int kMaxNestingDepth = 32;

  explicit WireMessage(uint32_t what = 0) : what_(what) {}

  uint32_t What() const { return what_; }
  void SetWhat(uint32_t what) { what_ = what; }
  const std::vector<Field>& Fields() const { return fields_; }
  const Field* FindField(const std::string& name) const;

  // Each appends one item to the field of that name, creating it at the end; false (and nothing
  // added) when the name exists with another type.
  bool AddBool(const std::string& name, bool value);
  bool AddInt8(const std::string& name, int8_t value);
  bool AddInt16(const std::string& name, int16_t value);
  bool AddInt32(const std::string& name, int32_t value);
  bool AddInt64(const std::string& name, int64_t value);
  bool AddString(const std::string& name, const std::string& value);
  bool AddMessage(const std::string& name, const WireMessage& value);

  // Item index of a field of exactly that type; false when missing, of another type or short.
  bool FindBool(const std::string& name, bool* value, size_t index = 0) const;
  bool FindInt8(const std::string& name, int8_t* value, size_t index = 0) const;
  bool FindInt16(const std::string& name, int16_t* value, size_t index = 0) const;
  bool FindInt32(const std::string& name, int32_t* value, size_t index = 0) const;
  bool FindInt64(const std::string& name, int64_t* value, size_t index = 0) const;
  bool FindString(const std::string& name, std::string* value, size_t index = 0) const;
  const WireMessage* FindMessage(const std::string& name, size_t index = 0) const;

  std::vector<uint8_t> Flatten() const;
  // Replaces *out with the Message in exactly these bytes; false with *error set otherwise.
  static bool Unflatten(const uint8_t* data, size_t size, WireMessage* out, std::string* error);

  // One line per field, for the listener's reports.
  std::string ToString() const;

  // A what code or type code as its four characters where they are printable.
  static std::string CodeText(uint32_t code);
  // The size of one item of a fixed-size type; 0 for the other types.
  static size_t FixedItemSize(uint32_t typeCode);

 private:
  Field* FieldForAdding(const std::string& name, uint32_t typeCode);
  bool FindFixed(const std::string& name, uint32_t typeCode, size_t itemSize, size_t index,
                 uint64_t* value) const;
  void FlattenInto(std::vector<uint8_t>* out) const;
  static bool UnflattenAt(const uint8_t* data, size_t size, int depth, WireMessage* out,
                          std::string* error);

  uint32_t what_;
  std::vector<Field> fields_;
};

}  // namespace orvane::wire

#endif
