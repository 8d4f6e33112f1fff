#include "kit/message/TypeCodes.h"

namespace kit {

uint32_t GetElementSize(uint32_t typeCode) {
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

uint32_t GetFlattenedItemSize(uint32_t typeCode) {
  // Strings and sub-Messages have a fixed size in memory but a variable one in the byte form.
  if (typeCode == TYPE_STRING || typeCode == TYPE_MESSAGE) return 0;
  return GetElementSize(typeCode);
}

namespace kit_private {

ItemKind GetItemKind(uint32_t typeCode) {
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

uint32_t GetItemSizeOfKind(ItemKind kind) {
  switch (kind) {
    case ItemKind::Bool:
    case ItemKind::Int8:
      return 1;
    case ItemKind::Int16:
      return 2;
    case ItemKind::Int32:
    case ItemKind::Float:
      return 4;
    case ItemKind::Rect:
    case ItemKind::String:
      return 16;
    case ItemKind::Int64:
    case ItemKind::Double:
    case ItemKind::Pointer:
    case ItemKind::Point:
    case ItemKind::Message:
    case ItemKind::Tag:
    case ItemKind::Object:
      return 8;
  }
  return 0;
}

}  // namespace kit_private
}  // namespace kit
