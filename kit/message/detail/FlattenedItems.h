#ifndef KIT_MESSAGE_DETAIL_FLATTENEDITEMS_H
#define KIT_MESSAGE_DETAIL_FLATTENEDITEMS_H

// How single items look in the byte form of a Message, shared by the field's inline item, the
// data arrays and the Message's own entry names: values little-endian without padding, texts as
// a length word (length + 1), the bytes and a NUL.

#include <cstdint>

#include "kit/message/Point.h"
#include "kit/message/Rect.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Flattenable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {
namespace kit_private {

// A boolean goes out as 1 or 0; any non-zero byte comes back as true.
inline void WriteFlattenedItem(ByteWriter& writer, bool value) { writer.WriteUint8(value ? 1 : 0); }
inline void WriteFlattenedItem(ByteWriter& writer, int8_t value) { writer.WriteInt8(value); }
inline void WriteFlattenedItem(ByteWriter& writer, int16_t value) { writer.WriteInt16(value); }
inline void WriteFlattenedItem(ByteWriter& writer, int32_t value) { writer.WriteInt32(value); }
inline void WriteFlattenedItem(ByteWriter& writer, int64_t value) { writer.WriteInt64(value); }
inline void WriteFlattenedItem(ByteWriter& writer, float value) { writer.WriteFloat(value); }
inline void WriteFlattenedItem(ByteWriter& writer, double value) { writer.WriteDouble(value); }
inline void WriteFlattenedItem(ByteWriter& writer, const Point& value) {
  writer.WriteFloat(value.x);
  writer.WriteFloat(value.y);
}
inline void WriteFlattenedItem(ByteWriter& writer, const Rect& value) {
  writer.WriteFloat(value.left);
  writer.WriteFloat(value.top);
  writer.WriteFloat(value.right);
  writer.WriteFloat(value.bottom);
}

// One value read at the reader's position (0 and "Bad Data" in the reader when it is missing).
template <class T>
T ReadFlattenedItem(ByteReader& reader);

template <>
inline bool ReadFlattenedItem<bool>(ByteReader& reader) {
  return reader.ReadUint8() != 0;
}
template <>
inline int8_t ReadFlattenedItem<int8_t>(ByteReader& reader) {
  return reader.ReadInt8();
}
template <>
inline int16_t ReadFlattenedItem<int16_t>(ByteReader& reader) {
  return reader.ReadInt16();
}
template <>
inline int32_t ReadFlattenedItem<int32_t>(ByteReader& reader) {
  return reader.ReadInt32();
}
template <>
inline int64_t ReadFlattenedItem<int64_t>(ByteReader& reader) {
  return reader.ReadInt64();
}
template <>
inline float ReadFlattenedItem<float>(ByteReader& reader) {
  return reader.ReadFloat();
}
template <>
inline double ReadFlattenedItem<double>(ByteReader& reader) {
  return reader.ReadDouble();
}
template <>
inline Point ReadFlattenedItem<Point>(ByteReader& reader) {
  const float x = reader.ReadFloat();
  const float y = reader.ReadFloat();
  return Point(x, y);
}
template <>
inline Rect ReadFlattenedItem<Rect>(ByteReader& reader) {
  const float left = reader.ReadFloat();
  const float top = reader.ReadFloat();
  const float right = reader.ReadFloat();
  const float bottom = reader.ReadFloat();
  return Rect(left, top, right, bottom);
}

// A 64-bit size as the 32-bit size of the Flattenable interface: UINT32_MAX stands for every
// size too big for the byte form, so that a sum never wraps to a small, wrong number.
inline uint32_t SaturateFlattenedSize(uint64_t size) {
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Writes the size word S of an object followed by its S bytes, written through a child writer
// of exactly S bytes. size is the object's byte count; one beyond 32 bits is a programming
// error (the caller sized its buffer with a 64-bit size it had to check first).
void WriteSizedFlattenable(ByteWriter& writer, const Flattenable& object, uint64_t size);

// The bytes a text takes: its length word, its bytes and the NUL.
inline uint64_t GetFlattenedTextSize(const String& text) {
  return 4u + static_cast<uint64_t>(text.Length()) + 1u;
}

// Writes the length word (length + 1), the bytes (an embedded NUL included) and a NUL.
void WriteFlattenedText(ByteWriter& writer, const String& text);

// Reads a length word L and moves on by L bytes. The text is the L bytes up to their first NUL;
// it is empty when L is 0 or the bytes hold no NUL. "Bad Data" when the length word is missing or
// L is larger than the bytes left after it (nothing is allocated from L before that check).
Status ReadFlattenedText(ByteReader& reader, String& outText);
// The same, the text built where the caller keeps it (no temporary String); on failure the
// empty text, with the status in outStatus.
String ReadFlattenedText(ByteReader& reader, Status& outStatus);

}  // namespace kit_private
}  // namespace kit

#endif
