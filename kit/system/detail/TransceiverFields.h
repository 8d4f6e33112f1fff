#ifndef KIT_SYSTEM_DETAIL_TRANSCEIVERFIELDS_H
#define KIT_SYSTEM_DETAIL_TRANSCEIVERFIELDS_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/String.h"

// Reading the transceiver's command and event fields, for use inside kit/system only.
namespace kit {
namespace kit_private {

// Item 0 of the field `name` unflattened into out, when the field has T's type code or is raw
// data and its bytes read as a T; false (out untouched) otherwise. Unlike Message::GetFlat this
// tells a stored default value from a missing or unreadable one.
template <class T>
bool ReadFlattenedField(const Message& msg, const char* name, T& out) {
  uint32_t typeCode = 0;
  const MessageField* field = msg.GetMessageFieldAndTypeCode(name, 0, &typeCode);
  T value;
  if (field == nullptr || (typeCode != TYPE_RAW_DATA && typeCode != value.TypeCode())) {
    return false;
  }
  uint32_t numBytes = 0;
  const uint8_t* bytes = Message::GetFieldItemBytes(*field, 0, numBytes);
  if (bytes == nullptr || value.UnflattenFromBytes(bytes, numBytes).IsError()) return false;
  out = value;
  return true;
}

}  // namespace kit_private
}  // namespace kit

#endif
