// Writing the 'PM00' byte form of a Message: one exact size computation, then one pass into a
// buffer of that size. The entry count is filled in afterwards, as only the walk over the fields
// knows how many of them have a byte form.

#include "kit/message/Message.h"
#include "kit/message/detail/FlattenedItems.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"

namespace kit {

using kit_private::MessageField;

namespace {

// Protocol word, what code, entry count.
constexpr uint64_t kHeaderSize = 12;
// Per entry besides the name's bytes and the data: the name's NUL and the name-length, type-code
// and data-length words.
constexpr uint64_t kEntryOverhead = 13;

}  // namespace

uint64_t Message::FlattenedSize64() const {
  uint64_t size = kHeaderSize;
  fields_.ForEach([&size](const String& name, const MessageField& field) {
    if (field.IsFlattenable()) size += name.Length() + kEntryOverhead + field.FlattenedSize64();
  });
  return size;
}

uint32_t Message::FlattenedSize() const {
  return kit_private::SaturateFlattenedSize(FlattenedSize64());
}

void Message::Flatten(ByteWriter& writer) const {
  writer.WriteUint32(MESSAGE_PROTOCOL_VERSION);
  writer.WriteUint32(what);
  const uint32_t countPosition = writer.GetPosition();
  writer.Skip(4);

  uint32_t numEntries = 0;
  fields_.ForEach([&writer, &numEntries](const String& name, const MessageField& field) {
    if (!field.IsFlattenable()) return;
    kit_private::WriteFlattenedText(writer, name);  // a name is laid out like a text
    writer.WriteUint32(field.TypeCode());
    const uint64_t dataSize = field.FlattenedSize64();
    // Past this a size word would wrap: the caller had to refuse the Message (FlattenedSize64).
    KIT_ASSERT(dataSize <= MAX_FLATTENED_SIZE,
               "Message::Flatten():  field too large for the flattened format");
    const auto dataSize32 = static_cast<uint32_t>(dataSize);
    writer.WriteUint32(dataSize32);
    ByteWriter data = writer.BeginChild(dataSize32);
    field.FlattenSized(data, dataSize);
    writer.EndChild(data);
    ++numEntries;
  });
  writer.WriteUint32At(countPosition, numEntries);
}

ByteBufferRef Message::FlattenToByteBuffer() const {
  const uint64_t size = FlattenedSize64();
  if (size > MAX_FLATTENED_SIZE) return ByteBufferRef(BadArgument);
  ByteBufferRef buffer = GetPooledByteBuffer(static_cast<uint32_t>(size));
  if (!buffer) return buffer;
  FlattenToBytes(buffer->GetBuffer(), buffer->GetNumBytes());
  return buffer;
}

}  // namespace kit
