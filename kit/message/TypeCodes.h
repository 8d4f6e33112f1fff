#ifndef KIT_MESSAGE_TYPECODES_H
#define KIT_MESSAGE_TYPECODES_H

#include <cstdint>

#include "kit/support/Flattenable.h"
#include "kit/support/IPAddress.h"

namespace kit {

// Item type codes of Message fields: four ASCII characters, the first in the most significant
// byte. TYPE_IP_ADDRESS ('IP__') and TYPE_IP_ADDRESS_AND_PORT ('IPaP') come from IPAddress.h;
// like every code not named here, their fields hold flattenable objects (as TYPE_RAW_DATA).
inline constexpr uint32_t TYPE_ANY = 0x414E5954;    // 'ANYT': lookup wildcard, never a field's type
inline constexpr uint32_t TYPE_BOOL = 0x424F4F4C;   // 'BOOL'
inline constexpr uint32_t TYPE_INT8 = 0x42595445;   // 'BYTE'
inline constexpr uint32_t TYPE_INT16 = 0x53485254;  // 'SHRT'
inline constexpr uint32_t TYPE_INT32 = 0x4C4F4E47;  // 'LONG'
inline constexpr uint32_t TYPE_INT64 = 0x4C4C4E47;  // 'LLNG'
inline constexpr uint32_t TYPE_FLOAT = 0x464C4F54;  // 'FLOT'
inline constexpr uint32_t TYPE_DOUBLE = 0x44424C45;   // 'DBLE'
inline constexpr uint32_t TYPE_POINT = 0x42504E54;    // 'BPNT'
inline constexpr uint32_t TYPE_RECT = 0x52454354;     // 'RECT'
inline constexpr uint32_t TYPE_STRING = 0x43535452;   // 'CSTR'
inline constexpr uint32_t TYPE_MESSAGE = 0x4D534747;  // 'MSGG'
inline constexpr uint32_t TYPE_POINTER = 0x504E5452;  // 'PNTR': process-local, never flattened
inline constexpr uint32_t TYPE_TAG = 0x4D544147;      // 'MTAG': process-local, never flattened
inline constexpr uint32_t TYPE_RAW_DATA = TYPE_RAW_DATA_CODE;  // 'RAWT'

// The in-memory element size by which the raw-data operations cut byte ranges into items:
// 1 for BOOL and INT8, 2 for INT16, 4 for INT32 and FLOAT, 8 for INT64, DOUBLE, POINT, MESSAGE
// and POINTER, 16 for STRING and RECT, and 0 for every code whose items are objects held by
// reference (TAG, RAW_DATA and all other codes). These are the sizes the wire format's peers
// and the rest of the kit agree on, not necessarily sizeof() of our item classes.
// (Inline: asked for every field that is read or sized.)
inline uint32_t GetElementSize(uint32_t typeCode) {
  switch (typeCode) {
    case TYPE_BOOL:
    case TYPE_INT8:
      return 1;
    case TYPE_INT16:
      return 2;
    case TYPE_INT32:
    case TYPE_FLOAT:
      return 4;
    case TYPE_INT64:
    case TYPE_DOUBLE:
    case TYPE_POINT:
    case TYPE_MESSAGE:
    case TYPE_POINTER:
      return 8;
    case TYPE_STRING:
    case TYPE_RECT:
      return 16;
    default:
      return 0;
  }
}

// The size of one item in the byte form of a field: 1 for BOOL and INT8, 2 for INT16, 4 for INT32
// and FLOAT, 8 for INT64, DOUBLE, POINT and POINTER, 16 for RECT, and 0 for every code whose
// items vary in size (STRING and MESSAGE included, unlike GetElementSize).
inline uint32_t GetFlattenedItemSize(uint32_t typeCode) {
  // Strings and sub-Messages have a fixed size in memory but a variable one in the byte form.
  if (typeCode == TYPE_STRING || typeCode == TYPE_MESSAGE) return 0;
  return GetElementSize(typeCode);
}

namespace kit_private {

// How the items of a field of a given type code are stored.
enum class ItemKind : uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Float,
  Double,
  Pointer,
  Point,
  Rect,
  String,
  Message,  // MessageRef
  Tag,      // RefCountableRef
  Object,   // FlatCountableRef: TYPE_RAW_DATA and every code not named above
};

inline ItemKind GetItemKind(uint32_t typeCode) {
  switch (typeCode) {
    case TYPE_BOOL:
      return ItemKind::Bool;
    case TYPE_INT8:
      return ItemKind::Int8;
    case TYPE_INT16:
      return ItemKind::Int16;
    case TYPE_INT32:
      return ItemKind::Int32;
    case TYPE_INT64:
      return ItemKind::Int64;
    case TYPE_FLOAT:
      return ItemKind::Float;
    case TYPE_DOUBLE:
      return ItemKind::Double;
    case TYPE_POINTER:
      return ItemKind::Pointer;
    case TYPE_POINT:
      return ItemKind::Point;
    case TYPE_RECT:
      return ItemKind::Rect;
    case TYPE_STRING:
      return ItemKind::String;
    case TYPE_MESSAGE:
      return ItemKind::Message;
    case TYPE_TAG:
      return ItemKind::Tag;
    default:
      return ItemKind::Object;
  }
}

// Items held by reference (sub-Messages, tags, flattenable objects).
inline bool IsReferenceKind(ItemKind kind) {
  return kind == ItemKind::Message || kind == ItemKind::Tag || kind == ItemKind::Object;
}

// The item size that every add, prepend and replace passes as numBytes for a field of this kind
// (a reference counts as 8 bytes, a String as 16).
uint32_t GetItemSizeOfKind(ItemKind kind);

}  // namespace kit_private
}  // namespace kit

#endif
