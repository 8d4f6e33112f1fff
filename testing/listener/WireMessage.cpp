/*
 * Reads and writes flattened Messages. Each one is a protocol word, a what code and an entry
 * count, followed by one entry per field: its name, its type code, a data length and the data.
 * Building a message goes through FieldForAdding, which keeps one field per name and one type per
 * name; the typed Find methods read items back by index. Flatten writes fields in insertion order,
 * recursing for sub-messages, and patches each length word once its data is written. Unflatten
 * parses into a temporary, checks every count and length against the bytes left before reading,
 * recurses with a depth cap, and reports the first departure from the format with a byte offset.
 */
#include "testing/listener/WireMessage.h"

#include <cstring>
#include <set>

#include "testing/listener/WireByteReader.h"
#include "testing/listener/WireByteWriter.h"
#include "testing/listener/WireConstants.h"

namespace orvane::wire {

namespace {

// Appends an offset to an error text, so At("x", 12) gives "x (at byte 12)".
std::string At(const char* what, size_t offset) {
  return std::string(what) + " (at byte " + std::to_string(offset) + ")";
}

// A name or string: its length word (bytes plus the NUL), its bytes, one NUL, none before it.
bool ReadText(WireByteReader& reader, size_t base, const char* kind, std::string* text,
              std::string* error) {
  // The reader's position is relative to its own bytes. Adding base turns it into an offset in the
  // whole input for error texts.
  const size_t start = base + reader.Position();
  uint32_t length = 0;
  if (!reader.ReadU32(&length)) {
    *error = At((std::string(kind) + " length word missing").c_str(), start);
    return false;
  }
  const uint8_t* bytes = nullptr;
  // Zero is refused before reading, since even an empty text carries its NUL. ReadBytes rejects
  // any length that runs past the bytes left.
  if (length == 0 || !reader.ReadBytes(length, &bytes)) {
    *error = At(
        (std::string(kind) + " length " + std::to_string(length) + " does not fit the bytes left")
            .c_str(),
        start);
    return false;
  }
  // The first NUL must be the last byte. "ab" with length 3 passes, while the bytes 'a',0,'b',0 or
  // three bytes with no NUL at all fail.
  const void* firstNul = std::memchr(bytes, 0, length);
  if (firstNul != bytes + length - 1) {
    *error = At((std::string(kind) + " does not end in its single NUL").c_str(), start);
    return false;
  }
  // length - 1 drops the terminating NUL from the stored text.
  text->assign(reinterpret_cast<const char*>(bytes), length - 1);
  return true;
}

// Mirrors ReadText: the length word counts the NUL, so "ab" is written as 3, then 'a', 'b', 0.
void WriteText(WireByteWriter& writer, const std::string& text) {
  writer.U32(static_cast<uint32_t>(text.size() + 1));
  writer.Bytes(text.data(), text.size());
  writer.U8(0);
}

}  // namespace

// Fixed-size items are packed in fixedBytes, so their count is bytes over item size; 12 bytes of
// Int32 give 3. Any other type that is neither string nor message counts its blobs.
size_t WireMessage::Field::ItemCount() const {
  if (typeCode == kTypeString) return strings.size();
  if (typeCode == kTypeMessage) return messages.size();
  const size_t itemSize = FixedItemSize(typeCode);
  if (itemSize != 0) return fixedBytes.size() / itemSize;
  return blobs.size();
}

// Zero marks a type without a fixed item size: strings, messages, blobs and unknown codes all take
// the variable-length paths.
size_t WireMessage::FixedItemSize(uint32_t typeCode) {
  switch (typeCode) {
    case kTypeBool:
    case kTypeInt8:
      return 1;
    case kTypeInt16:
      return 2;
    case kTypeInt32:
    case kTypeFloat:
      return 4;
    case kTypeInt64:
    case kTypeDouble:
    case kTypePoint:
      return 8;
    case kTypeRect:
      return 16;
    default:
      return 0;
  }
}

// Renders a four-byte code most significant byte first, with each unprintable byte as '?', for
// texts such as ToString's.
std::string WireMessage::CodeText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 32 && c <= 126) ? c : '?';
  }
  return text;
}

const WireMessage::Field* WireMessage::FindField(const std::string& name) const {
  for (const Field& field : fields_)
    if (field.name == name) return &field;
  return nullptr;
}

// An existing field is returned only when its type matches. A name already used with another type
// gives null, which each Add method turns into false.
WireMessage::Field* WireMessage::FieldForAdding(const std::string& name, uint32_t typeCode) {
  for (Field& field : fields_)
    if (field.name == name) return field.typeCode == typeCode ? &field : nullptr;
  // Each Add method uses the returned pointer at once, because a later emplace_back may move the
  // vector's fields.
  fields_.emplace_back();
  fields_.back().name = name;
  fields_.back().typeCode = typeCode;
  return &fields_.back();
}

bool WireMessage::AddBool(const std::string& name, bool value) {
  Field* field = FieldForAdding(name, kTypeBool);
  if (field == nullptr) return false;
  field->fixedBytes.push_back(value ? 1 : 0);
  return true;
}

bool WireMessage::AddInt8(const std::string& name, int8_t value) {
  Field* field = FieldForAdding(name, kTypeInt8);
  if (field == nullptr) return false;
  field->fixedBytes.push_back(static_cast<uint8_t>(value));
  return true;
}

bool WireMessage::AddInt16(const std::string& name, int16_t value) {
  Field* field = FieldForAdding(name, kTypeInt16);
  if (field == nullptr) return false;
  // The writer appends to fixedBytes, so each call adds one item after those already there.
  WireByteWriter(&field->fixedBytes).U16(static_cast<uint16_t>(value));
  return true;
}

bool WireMessage::AddInt32(const std::string& name, int32_t value) {
  Field* field = FieldForAdding(name, kTypeInt32);
  if (field == nullptr) return false;
  WireByteWriter(&field->fixedBytes).U32(static_cast<uint32_t>(value));
  return true;
}

bool WireMessage::AddInt64(const std::string& name, int64_t value) {
  Field* field = FieldForAdding(name, kTypeInt64);
  if (field == nullptr) return false;
  WireByteWriter(&field->fixedBytes).U64(static_cast<uint64_t>(value));
  return true;
}

bool WireMessage::AddString(const std::string& name, const std::string& value) {
  Field* field = FieldForAdding(name, kTypeString);
  if (field == nullptr) return false;
  field->strings.push_back(value);
  return true;
}

bool WireMessage::AddMessage(const std::string& name, const WireMessage& value) {
  Field* field = FieldForAdding(name, kTypeMessage);
  if (field == nullptr) return false;
  field->messages.push_back(value);
  return true;
}

// Reads item `index` of a fixed-size field as its unsigned bits widened to 64; the typed Find
// methods narrow them again. It fails on a missing name, another type, or an index past the items;
// for example, index 2 of an Int32 field needs 12 bytes.
bool WireMessage::FindFixed(const std::string& name, uint32_t typeCode, size_t itemSize,
                            size_t index, uint64_t* value) const {
  const Field* field = FindField(name);
  if (field == nullptr || field->typeCode != typeCode) return false;
  if ((index + 1) * itemSize > field->fixedBytes.size()) return false;
  WireByteReader reader(field->fixedBytes.data() + index * itemSize, itemSize);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  switch (itemSize) {
    case 1:
      if (!reader.ReadU8(&u8)) return false;
      *value = u8;
      return true;
    case 2:
      if (!reader.ReadU16(&u16)) return false;
      *value = u16;
      return true;
    case 4:
      if (!reader.ReadU32(&u32)) return false;
      *value = u32;
      return true;
    default:
      // Callers pass only 1, 2, 4 or 8, so this branch reads the 8-byte items.
      return reader.ReadU64(value);
  }
}

bool WireMessage::FindBool(const std::string& name, bool* value, size_t index) const {
  uint64_t raw = 0;
  if (!FindFixed(name, kTypeBool, 1, index, &raw)) return false;
  *value = raw != 0;
  return true;
}

bool WireMessage::FindInt8(const std::string& name, int8_t* value, size_t index) const {
  uint64_t raw = 0;
  if (!FindFixed(name, kTypeInt8, 1, index, &raw)) return false;
  *value = static_cast<int8_t>(static_cast<uint8_t>(raw));
  return true;
}

bool WireMessage::FindInt16(const std::string& name, int16_t* value, size_t index) const {
  uint64_t raw = 0;
  if (!FindFixed(name, kTypeInt16, 2, index, &raw)) return false;
  *value = static_cast<int16_t>(static_cast<uint16_t>(raw));
  return true;
}

bool WireMessage::FindInt32(const std::string& name, int32_t* value, size_t index) const {
  uint64_t raw = 0;
  if (!FindFixed(name, kTypeInt32, 4, index, &raw)) return false;
  *value = static_cast<int32_t>(static_cast<uint32_t>(raw));
  return true;
}

bool WireMessage::FindInt64(const std::string& name, int64_t* value, size_t index) const {
  uint64_t raw = 0;
  if (!FindFixed(name, kTypeInt64, 8, index, &raw)) return false;
  *value = static_cast<int64_t>(raw);
  return true;
}

bool WireMessage::FindString(const std::string& name, std::string* value, size_t index) const {
  const Field* field = FindField(name);
  if (field == nullptr || field->typeCode != kTypeString || index >= field->strings.size())
    return false;
  *value = field->strings[index];
  return true;
}

// The pointer points into this message's fields and is only good while no field is added.
const WireMessage* WireMessage::FindMessage(const std::string& name, size_t index) const {
  const Field* field = FindField(name);
  if (field == nullptr || field->typeCode != kTypeMessage || index >= field->messages.size())
    return nullptr;
  return &field->messages[index];
}

std::vector<uint8_t> WireMessage::Flatten() const {
  std::vector<uint8_t> out;
  FlattenInto(&out);
  return out;
}

// Appends to out rather than replacing it, so a sub-message is written straight into its parent's
// buffer.
void WireMessage::FlattenInto(std::vector<uint8_t>* out) const {
  WireByteWriter writer(out);
  writer.U32(kMessageProtocolWord);
  writer.U32(what_);
  writer.U32(static_cast<uint32_t>(fields_.size()));
  for (const Field& field : fields_) {
    WriteText(writer, field.name);
    writer.U32(field.typeCode);
    // The data length is not known until the data is written, so a zero placeholder goes first and
    // is patched at the end.
    const size_t lengthAt = writer.Size();
    writer.U32(0);
    if (field.typeCode == kTypeString) {
      writer.U32(static_cast<uint32_t>(field.strings.size()));
      for (const std::string& text : field.strings) WriteText(writer, text);
    } else if (field.typeCode == kTypeMessage) {
      for (const WireMessage& message : field.messages) {
        // Each sub-message gets its own size word, patched in the same way after the recursive
        // call has appended its bytes to the shared buffer.
        const size_t sizeAt = writer.Size();
        writer.U32(0);
        message.FlattenInto(out);
        writer.PatchU32(sizeAt, static_cast<uint32_t>(writer.Size() - sizeAt - 4));
      }
    } else if (FixedItemSize(field.typeCode) != 0) {
      // Fixed-size items are written as stored, with no count; the reader derives the count from
      // the data length.
      writer.Bytes(field.fixedBytes.data(), field.fixedBytes.size());
    } else {
      // Blobs are a count word, then each blob's length word and bytes.
      writer.U32(static_cast<uint32_t>(field.blobs.size()));
      for (const std::vector<uint8_t>& blob : field.blobs) {
        writer.U32(static_cast<uint32_t>(blob.size()));
        writer.Bytes(blob.data(), blob.size());
      }
    }
    // The patched length excludes the 4-byte length word itself.
    writer.PatchU32(lengthAt, static_cast<uint32_t>(writer.Size() - lengthAt - 4));
  }
}

bool WireMessage::Unflatten(const uint8_t* data, size_t size, WireMessage* out,
                            std::string* error) {
  // Parsing into a local means *out is written only on success.
  WireMessage parsed;
  if (!UnflattenAt(data, size, 0, &parsed, error)) return false;
  *out = std::move(parsed);
  return true;
}

namespace {

// The data of one field, D bytes in `reader`; `base` is the data's offset in the whole input.
bool ReadFieldData(WireByteReader& reader, size_t base, int depth, WireMessage::Field* field,
                   std::string* error,
                   bool (*readMessage)(const uint8_t*, size_t, int, WireMessage*, std::string*)) {
  const uint32_t type = field->typeCode;
  // Pointer and tag fields are refused outright.
  if (type == kTypePointer || type == kTypeTag) {
    *error = At("a process-local field type is on the wire", base);
    return false;
  }
  const size_t itemSize = WireMessage::FixedItemSize(type);
  if (itemSize != 0) {
    // For example, 10 bytes of Int32 data leave 2 over, so the field fails.
    if (reader.Remaining() % itemSize != 0) {
      *error = At("field data is not a whole number of items", base);
      return false;
    }
    const uint8_t* bytes = nullptr;
    const size_t count = reader.Remaining();
    // All of the field's remaining bytes are its items.
    if (!reader.ReadBytes(count, &bytes)) return false;
    if (type == kTypeBool) {
      for (size_t i = 0; i < count; ++i) {
        // The error's offset points at the offending byte itself.
        if (bytes[i] > 1) {
          *error = At("boolean item is neither 0 nor 1", base + i);
          return false;
        }
      }
    }
    field->fixedBytes.assign(bytes, bytes + count);
    return true;
  }
  if (type == kTypeMessage) {
    // Message fields carry no count. Sub-messages follow one another until the field's data is
    // used up, each given as a size word and that many bytes.
    while (!reader.AtEnd()) {
      const size_t itemAt = base + reader.Position();
      uint32_t itemSize32 = 0;
      WireByteReader item(nullptr, 0);
      if (!reader.ReadU32(&itemSize32) || !reader.Split(itemSize32, &item)) {
        *error = At("sub-message size does not fit the field data", itemAt);
        return false;
      }
      WireMessage sub;
      std::string subError;
      // readMessage is UnflattenAt, passed in because it is defined after this function. depth + 1
      // lets it enforce the nesting cap, and offsets in subError are relative to the sub-message.
      if (!readMessage(item.Current(), item.Remaining(), depth + 1, &sub, &subError)) {
        *error = At(("in sub-message: " + subError).c_str(), itemAt + 4);
        return false;
      }
      field->messages.push_back(std::move(sub));
    }
    return true;
  }
  uint32_t count = 0;
  if (!reader.ReadU32(&count)) {
    *error = At("item count missing", base);
    return false;
  }
  // Each item takes at least its 4-byte length word: a larger count cannot be true.
  if (count > reader.Remaining() / 4) {
    *error = At("item count larger than the field data can hold", base);
    return false;
  }
  // Strings and blobs share the same layout: a count, then items that each begin with a length
  // word.
  for (uint32_t i = 0; i < count; ++i) {
    if (type == kTypeString) {
      std::string text;
      if (!ReadText(reader, base, "string", &text, error)) return false;
      field->strings.push_back(std::move(text));
    } else {
      const size_t itemAt = base + reader.Position();
      uint32_t length = 0;
      const uint8_t* bytes = nullptr;
      if (!reader.ReadU32(&length) || !reader.ReadBytes(length, &bytes)) {
        *error = At("item size does not fit the field data", itemAt);
        return false;
      }
      field->blobs.emplace_back(bytes, bytes + length);
    }
  }
  // Bytes after the counted items fail the field instead of being ignored.
  if (!reader.AtEnd()) {
    *error = At("bytes left over after the field's items", base + reader.Position());
    return false;
  }
  return true;
}

}  // namespace

bool WireMessage::UnflattenAt(const uint8_t* data, size_t size, int depth, WireMessage* out,
                              std::string* error) {
  // The top message has depth 0, so kMaxNestingDepth levels of sub-messages below it are allowed.
  if (depth > kMaxNestingDepth) {
    *error = "sub-messages nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    return false;
  }
  WireByteReader reader(data, size);
  uint32_t protocol = 0;
  uint32_t what = 0;
  uint32_t entries = 0;
  if (!reader.ReadU32(&protocol) || protocol != kMessageProtocolWord) {
    *error = "not a flattened Message (no 'PM00' word)";
    return false;
  }
  if (!reader.ReadU32(&what) || !reader.ReadU32(&entries)) {
    *error = "Message header shorter than 12 bytes";
    return false;
  }
  // Each entry takes at least kMinimumEntrySize bytes, so a count from corrupt input that is too
  // large fails before any entry is read.
  if (entries > reader.Remaining() / kMinimumEntrySize) {
    *error = "entry count " + std::to_string(entries) + " larger than the bytes can hold";
    return false;
  }
  out->what_ = what;
  // Clearing first keeps a reused message from keeping old fields.
  out->fields_.clear();
  std::set<std::string> names;
  for (uint32_t i = 0; i < entries; ++i) {
    Field field;
    // Base 0, because this reader starts at the message's first byte; offsets inside a sub-message
    // are therefore relative to that sub-message.
    if (!ReadText(reader, 0, "field name", &field.name, error)) return false;
    const size_t lengthAt = reader.Position();
    uint32_t dataLength = 0;
    WireByteReader fieldData(nullptr, 0);
    if (!reader.ReadU32(&field.typeCode) || !reader.ReadU32(&dataLength)) {
      *error = At("entry's type code or data length missing", lengthAt);
      return false;
    }
    // Split gives the field a reader over exactly dataLength bytes, so parsing one field can never
    // run into the next entry.
    if (!reader.Split(dataLength, &fieldData)) {
      *error =
          At(("data length of field [" + field.name + "] runs past the end").c_str(), lengthAt + 4);
      return false;
    }
    // A name may appear only once, the same rule FieldForAdding keeps when a message is built.
    if (!names.insert(field.name).second) {
      *error = At(("field [" + field.name + "] appears twice").c_str(), lengthAt);
      return false;
    }
    // lengthAt + 8 is where the data begins, after the type code and length words.
    if (!ReadFieldData(fieldData, lengthAt + 8, depth, &field, error, &UnflattenAt)) {
      *error = "field [" + field.name + "]: " + *error;
      return false;
    }
    out->fields_.push_back(std::move(field));
  }
  // Bytes after the last entry fail the whole message.
  if (!reader.AtEnd()) {
    *error = At("bytes left over after the last entry", reader.Position());
    return false;
  }
  return true;
}

// Gives one header line, then one line per field with its item count and, for a string field, its
// first string.
std::string WireMessage::ToString() const {
  std::string text =
      "Message '" + CodeText(what_) + "' (" + std::to_string(fields_.size()) + " fields)\n";
  for (const Field& field : fields_) {
    text += "  [" + field.name + "] " + CodeText(field.typeCode) + " x" +
            std::to_string(field.ItemCount());
    if (field.typeCode == kTypeString && !field.strings.empty())
      text += " \"" + field.strings.front() + "\"";
    text += "\n";
  }
  return text;
}

}  // namespace orvane::wire
