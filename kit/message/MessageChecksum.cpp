// Checksums of Messages, fields and data arrays. They never travel, but the node database builds
// its node checksums on them, so the arithmetic is fixed: 32-bit sums that wrap, and MurmurHash2
// (seed 0) over little-endian bytes, so that every platform gets the same values.

#include <cstring>
#include <type_traits>
#include <variant>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageField.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Hash.h"
#include "kit/support/LittleEndian.h"

namespace kit {

namespace {

using kit_private::ItemKind;
using kit_private::MessageField;

uint32_t HashLittleEndian(uint64_t value, uint32_t numBytes) {
  uint8_t bytes[8];
  StoreLittleEndian(bytes, value, numBytes);
  return HashBytes32(bytes, numBytes);
}

// Equal numbers must hash equally, and 0 == -0, so negative zero is hashed as zero.
uint32_t HashFloat(float value) {
  if (value == 0.0f) value = 0.0f;
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return HashLittleEndian(bits, 4);
}

uint32_t HashDouble(double value) {
  if (value == 0.0) value = 0.0;
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return HashLittleEndian(bits, 8);
}

// Every byte of the text, without a terminating NUL.
uint32_t HashText(const String& text) { return HashBytes32(text.Cstr(), text.Length()); }

// Items held as objects count by their bytes when they are byte buffers; other objects have
// no content the checksum could see.
uint32_t ObjectChecksum(const RefCountable* object) {
  const auto* buffer = dynamic_cast<const ByteBuffer*>(object);
  return buffer != nullptr ? HashBytes32(buffer->GetBuffer(), buffer->GetNumBytes()) : 0;
}

uint32_t MessageItemChecksum(const Message* message, bool countNonFlattenableFields) {
  return message != nullptr ? message->CalculateChecksum(countNonFlattenableFields) : 0;
}

// The checksum of one item, by item type.
uint32_t ItemChecksum(bool item, bool) { return item ? 1u : 0u; }
uint32_t ItemChecksum(int8_t item, bool) { return static_cast<uint32_t>(int32_t{item}); }
uint32_t ItemChecksum(int16_t item, bool) { return static_cast<uint32_t>(int32_t{item}); }
uint32_t ItemChecksum(int32_t item, bool) { return static_cast<uint32_t>(item); }
uint32_t ItemChecksum(int64_t item, bool) {
  return HashLittleEndian(static_cast<uint64_t>(item), 8);
}
uint32_t ItemChecksum(float item, bool) { return HashFloat(item); }
uint32_t ItemChecksum(double item, bool) { return HashDouble(item); }
uint32_t ItemChecksum(void* /*item*/, bool) { return 0; }
uint32_t ItemChecksum(const Point& item, bool) { return HashFloat(item.x) + 3 * HashFloat(item.y); }
uint32_t ItemChecksum(const Rect& item, bool) {
  return HashFloat(item.left) + 3 * HashFloat(item.top) + 5 * HashFloat(item.right) +
         7 * HashFloat(item.bottom);
}
uint32_t ItemChecksum(const String& item, bool) { return HashText(item); }
uint32_t ItemChecksum(const MessageRef& item, bool countNonFlattenableFields) {
  return MessageItemChecksum(item.get(), countNonFlattenableFields);
}
uint32_t ItemChecksum(const RefCountableRef& /*tag*/, bool) { return 0; }
uint32_t ItemChecksum(const FlatCountableRef& item, bool) { return ObjectChecksum(item.get()); }

template <class ItemType>
uint32_t ArrayChecksum(const FixedSizeDataArray<ItemType>& array, bool countNonFlattenableFields) {
  const uint32_t numItems = array.GetNumItems();
  uint32_t sum = array.TypeCode() + numItems;
  for (uint32_t i = 0; i < numItems; ++i) {
    sum += (i + 1) * ItemChecksum(*array.GetItemAt(i), countNonFlattenableFields);
  }
  return sum;
}

}  // namespace

uint32_t BoolDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t Int8DataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t Int16DataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t Int32DataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t Int64DataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t FloatDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t DoubleDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t PointerDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t TagDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t PointDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t RectDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t StringDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t MessageDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);
}
uint32_t ByteBufferDataArray::CalculateChecksum(bool countNonFlattenableFields) const {
  return ArrayChecksum(*this, countNonFlattenableFields);  // TypeCode() is the field's own code
}

namespace kit_private {

uint32_t MessageField::CalculateChecksum(bool countNonFlattenableFields) const {
  switch (state_) {
    case FIELD_STATE_INLINE:
      return SingleCalculateChecksum(countNonFlattenableFields);
    case FIELD_STATE_ARRAY:
      return GetArray()->CalculateChecksum(countNonFlattenableFields);
    default:
      return typeCode_;  // no items: the type code plus a count of 0
  }
}

uint32_t MessageField::SingleCalculateChecksum(bool countNonFlattenableFields) const {
  const ItemKind kind = Kind();
  const uint32_t itemChecksum = std::visit(
      [kind, countNonFlattenableFields](const auto& item) -> uint32_t {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, std::monostate>) {
          return 0;  // an object item set from nothing
        } else if constexpr (std::is_same_v<Item, RefCountableRef>) {
          // The reference alternative holds every kind of object item; its kind decides.
          if (kind == ItemKind::Message) {
            return MessageItemChecksum(dynamic_cast<const Message*>(item.get()),
                                       countNonFlattenableFields);
          }
          return kind == ItemKind::Object ? ObjectChecksum(item.get()) : 0;
        } else {
          return ItemChecksum(item, countNonFlattenableFields);
        }
      },
      value_);
  return typeCode_ + 1 + itemChecksum;
}

}  // namespace kit_private

uint32_t Message::CalculateChecksum(bool countNonFlattenableFields) const {
  uint32_t sum = what;
  for (auto entry : fields_) {
    const MessageField& field = entry.value;
    if (!countNonFlattenableFields && !field.IsFlattenable()) continue;
    const uint32_t nameHash = HashText(entry.key);
    // A name hashing to 0 still counts once, so that such a field cannot vanish from the sum.
    sum += nameHash + (nameHash == 0 ? 1u : 0u) +
           nameHash * field.CalculateChecksum(countNonFlattenableFields);
  }
  return sum;
}

}  // namespace kit
