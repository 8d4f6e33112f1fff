/*
 * Writes and reads the sized objects and the texts of a Message's byte form. A sized object goes
 * out as a size word, then exactly that many bytes through a child writer. A text goes out as a
 * length word of its length plus one, its bytes and a NUL. Both text readers check the length word
 * against the bytes left before they look at them, and keep only the bytes before the first NUL.
 */
#include "kit/message/detail/FlattenedItems.h"

#include <cstring>

#include "kit/support/Log.h"

namespace kit {
namespace kit_private {

void WriteSizedFlattenable(ByteWriter& writer, const Flattenable& object, uint64_t size) {
  KIT_ASSERT(size <= UINT32_MAX, "Message::Flatten():  item too large for the flattened format");
  const auto size32 = static_cast<uint32_t>(size);
  writer.WriteUint32(size32);
  ByteWriter child = writer.BeginChild(size32);
  object.Flatten(child);
  writer.EndChild(child);
}

void WriteFlattenedText(ByteWriter& writer, const String& text) {
  // The plus one counts the NUL that WriteCString writes after the bytes; "abc" goes out as 4,
  // 'a', 'b', 'c', 0.
  writer.WriteUint32(text.Length() + 1);
  writer.WriteCString(text.StdString().data(), text.Length());
}

Status ReadFlattenedText(ByteReader& reader, String& outText) {
  const uint32_t length = reader.ReadUint32();
  if (!reader.IsOK()) return BadData;
  if (length > reader.GetNumBytesAvailable()) {
    reader.SetStatus(BadData);
    return BadData;
  }
  const uint8_t* bytes = reader.PeekPointer();
  // With a length of 0 there are no bytes to search, and the text is empty.
  const void* nul = length > 0 ? std::memchr(bytes, 0, length) : nullptr;
  if (nul != nullptr) {
    const auto textLength = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes);
    outText = String(reinterpret_cast<const char*>(bytes), textLength);
  } else {
    outText.Clear();
  }
  return reader.SkipBytes(length);  // present: checked above
}

String ReadFlattenedText(ByteReader& reader, Status& outStatus) {
  outStatus = StatusOK;
  const uint32_t length = reader.ReadUint32();
  if (!reader.IsOK()) {
    outStatus = BadData;
    return String();
  }
  if (length > reader.GetNumBytesAvailable()) {
    reader.SetStatus(BadData);
    outStatus = BadData;
    return String();
  }
  const uint8_t* bytes = reader.PeekPointer();
  const void* nul = length > 0 ? std::memchr(bytes, 0, length) : nullptr;
  (void)reader.SkipBytes(length);  // present: checked above
  // Bytes without a NUL give the empty text, but all L of them have already been skipped.
  if (nul == nullptr) return String();
  const auto textLength = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes);
  return String(reinterpret_cast<const char*>(bytes), textLength);
}

}  // namespace kit_private
}  // namespace kit
