/*
 * Maps each item storage kind to the byte count that every add, prepend and replace must pass as
 * numBytes, so that a reference counts as 8 bytes and a String as 16.
 */
#include "kit/message/TypeCodes.h"

namespace kit {

namespace kit_private {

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
  // Reached only for a value outside the enum's named kinds.
  return 0;
}

}  // namespace kit_private
}  // namespace kit
