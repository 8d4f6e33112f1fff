#ifndef KIT_MESSAGE_DATAARRAYS_H
#define KIT_MESSAGE_DATAARRAYS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "kit/message/AbstractDataArray.h"
#include "kit/message/Message.h"
#include "kit/message/Point.h"
#include "kit/message/Rect.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ObjectPool.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

// The data-array classes: one leaf class per item type, each with its own object pool.
//
//   AbstractDataArray
//   +- FixedSizeDataArray<item>                  the items in a kit::Queue; all generic operations
//      +- PrimitiveTypeDataArray<number>         Bool, Int8, Int16, Int32, Int64, Float, Double
//      +- PointerDataArray                       untyped pointers (never flattened)
//      +- TagDataArray                           RefCountableRef (never flattened)
//      +- FixedSizeFlatObjectArray<class, size, code>   PointDataArray, RectDataArray
//      +- FlatCountableRefDataArray<ref, code>   ByteBufferDataArray (any object code),
//      |                                         MessageDataArray
//      +- VariableSizeFlatObjectArray<class>     StringDataArray
//
// Byte form (the field layouts of a flattened Message): FlattenedSize64, FlattenAux and
// Unflatten live in the middle templates and the leaves, and are defined in
// DataArraysFlatten.cpp. Unflatten reads bytes from peers: it empties the array first, never
// sizes storage beyond what the bytes present can hold, and leaves the array as far as it got
// on failure (the field that reads it then drops it).

namespace kit {
namespace kit_private {

// Per item type: the item size every add passes as numBytes, how an item is read from an item
// pointer (null: the default item), item equality and the sort order.
template <class T>
struct DataArrayItemTraits;

// Values that raw-data adds hand over as bytes at any alignment: read by copying.
template <class T, uint32_t kSize>
struct PlainValueItemTraits {
  static_assert(sizeof(T) == kSize, "the item size is the wire-level element size");
  static constexpr uint32_t kItemSize = kSize;
  static T Read(const void* item) {
    T value{};
    if (item != nullptr) std::memcpy(&value, item, sizeof(T));
    return value;
  }
  static bool Equal(const T& a, const T& b) { return a == b; }
  static bool Less(const T& a, const T& b) { return a < b; }
};

// A NaN is neither less nor greater than anything under IEEE rules, which is no ordering at all
// for a sort; NaNs go after every number instead (and are equivalent to each other).
template <class F>
bool FloatSortLess(F a, F b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

template <>
struct DataArrayItemTraits<bool> {
  static constexpr uint32_t kItemSize = 1;
  // Raw bytes may hold any value; a bool object may only hold 0 or 1.
  static bool Read(const void* item) {
    uint8_t byte = 0;
    if (item != nullptr) std::memcpy(&byte, item, 1);
    return byte != 0;
  }
  static bool Equal(bool a, bool b) { return a == b; }
  static bool Less(bool a, bool b) { return !a && b; }
};

template <>
struct DataArrayItemTraits<int8_t> : PlainValueItemTraits<int8_t, 1> {};
template <>
struct DataArrayItemTraits<int16_t> : PlainValueItemTraits<int16_t, 2> {};
template <>
struct DataArrayItemTraits<int32_t> : PlainValueItemTraits<int32_t, 4> {};
template <>
struct DataArrayItemTraits<int64_t> : PlainValueItemTraits<int64_t, 8> {};

template <>
struct DataArrayItemTraits<float> : PlainValueItemTraits<float, 4> {
  static bool Less(float a, float b) { return FloatSortLess(a, b); }
};
template <>
struct DataArrayItemTraits<double> : PlainValueItemTraits<double, 8> {
  static bool Less(double a, double b) { return FloatSortLess(a, b); }
};

template <>
struct DataArrayItemTraits<void*> : PlainValueItemTraits<void*, 8> {
  static bool Less(void* a, void* b) { return std::less<void*>()(a, b); }
};

template <>
struct DataArrayItemTraits<Point> : PlainValueItemTraits<Point, 8> {
  static bool Less(const Point& a, const Point& b) {
    if (FloatSortLess(a.x, b.x)) return true;
    if (FloatSortLess(b.x, a.x)) return false;
    return FloatSortLess(a.y, b.y);
  }
};

template <>
struct DataArrayItemTraits<Rect> : PlainValueItemTraits<Rect, 16> {
  static bool Less(const Rect& a, const Rect& b) {
    const float left[4] = {a.left, a.top, a.right, a.bottom};
    const float right[4] = {b.left, b.top, b.right, b.bottom};
    for (int i = 0; i < 4; ++i) {
      if (FloatSortLess(left[i], right[i])) return true;
      if (FloatSortLess(right[i], left[i])) return false;
    }
    return false;
  }
};

template <>
struct DataArrayItemTraits<String> {
  static constexpr uint32_t kItemSize = 16;
  static String Read(const void* item) {
    return item != nullptr ? *static_cast<const String*>(item) : String();
  }
  static bool Equal(const String& a, const String& b) { return a == b; }
  // Unsigned byte order up to the first NUL: upper case before lower case, a text before every
  // longer text that starts with it.
  static bool Less(const String& a, const String& b) { return std::strcmp(a.Cstr(), b.Cstr()) < 0; }
};

// References: the item pointer always points at a reference object of this type.
template <class RefType>
struct ReferenceItemTraits {
  static constexpr uint32_t kItemSize = 8;
  static RefType Read(const void* item) {
    return item != nullptr ? *static_cast<const RefType*>(item) : RefType();
  }
  static bool Equal(const RefType& a, const RefType& b) { return a.get() == b.get(); }
  static bool Less(const RefType& a, const RefType& b) {
    return std::less<const void*>()(static_cast<const void*>(a.get()),
                                    static_cast<const void*>(b.get()));
  }
};

template <>
struct DataArrayItemTraits<RefCountableRef> : ReferenceItemTraits<RefCountableRef> {};
template <>
struct DataArrayItemTraits<FlatCountableRef> : ReferenceItemTraits<FlatCountableRef> {};
template <>
struct DataArrayItemTraits<MessageRef> : ReferenceItemTraits<MessageRef> {};

// Equality of two items held by reference outside TYPE_MESSAGE: the same object (two empty
// references included), or two byte buffers with the same bytes.
bool ObjectItemsEqual(const RefCountable* a, const RefCountable* b);
// Equality of two sub-Message items: both empty, or both present and equal Messages.
bool MessageItemsEqual(const Message* a, const Message* b);

}  // namespace kit_private

// The generic array: every item operation over a kit::Queue of the item type.
template <class ItemType>
class FixedSizeDataArray : public kit_private::AbstractDataArray {
 public:
  using Traits = kit_private::DataArrayItemTraits<ItemType>;

  // An array coming back to its pool keeps storage up to this many items for reuse.
  static constexpr uint32_t kMaxItemsKeptWhenPooled = 256;

  Status AddDataItem(const void* item, uint32_t numBytes) override {
    if (numBytes != Traits::kItemSize) return BadArgument;
    return items_.AddTail(Traits::Read(item));
  }
  Status RemoveDataItem(uint32_t index) override {
    if (index >= items_.GetNumItems()) return BadArgument;
    return items_.RemoveItemAt(index);
  }
  Status PrependDataItem(const void* item, uint32_t numBytes) override {
    if (numBytes != Traits::kItemSize) return BadArgument;
    return items_.AddHead(Traits::Read(item));
  }
  void Clear(bool releaseCachedBuffers) override { items_.Clear(releaseCachedBuffers); }
  void Normalize() override { items_.Normalize(); }
  void Sort(uint32_t from, uint32_t to) override {
    items_.Sort(from, to, [](const ItemType& a, const ItemType& b) { return Traits::Less(a, b); });
  }
  Status FindDataItem(uint32_t index, const void** outItem) const override {
    const ItemType* item = items_.GetItemAt(index);
    if (item == nullptr) return DataNotFound;
    *outItem = item;
    return StatusOK;
  }
  Status ReplaceDataItem(uint32_t index, const void* item, uint32_t numBytes) override {
    if (numBytes != Traits::kItemSize) return BadArgument;
    if (index >= items_.GetNumItems()) return BadArgument;
    // Read first: the item may be one of ours.
    ItemType value = Traits::Read(item);
    items_[index] = std::move(value);
    return StatusOK;
  }
  uint32_t GetItemSize(uint32_t /*index*/) const override { return Traits::kItemSize; }
  uint32_t GetNumItems() const override { return items_.GetNumItems(); }
  bool ElementsAreFixedSize() const override { return true; }
  bool IsFlattenable() const override { return true; }
  bool IsEqualTo(const kit_private::AbstractDataArray* other) const override {
    const auto* same = dynamic_cast<const FixedSizeDataArray*>(other);
    if (same == nullptr) return false;
    const uint32_t numItems = items_.GetNumItems();
    if (same->items_.GetNumItems() < numItems) return false;
    for (uint32_t i = numItems; i > 0; --i) {
      if (!Traits::Equal(items_[i - 1], same->items_[i - 1])) return false;
    }
    return true;
  }

  // Typed read access: the item at index, or null past the end.
  const ItemType* GetItemAt(uint32_t index) const { return items_.GetItemAt(index); }

  // Replaces the items with copies of the source's (references shared); "Out of Memory" when the
  // storage cannot be had, leaving this array empty.
  Status CopyItemsFrom(const FixedSizeDataArray& source) {
    if (&source == this) return StatusOK;
    items_.Clear();
    const Status status = items_.EnsureSize(source.items_.GetNumItems());
    if (status.IsError()) return status;
    for (const ItemType& item : source.items_) (void)items_.AddTail(item);  // room ensured above
    return StatusOK;
  }

  // Called by the pool when the last reference goes: no items, big storage released.
  void ResetForPool() { items_.Clear(items_.GetCapacity() > kMaxItemsKeptWhenPooled); }


 protected:
  Queue<ItemType> items_;
};

template <class NumberType>
class PrimitiveTypeDataArray : public FixedSizeDataArray<NumberType> {
 public:
  // The items back to back, little-endian (a boolean as 1 or 0). Unflatten: "Bad Argument" when
  // the bytes are not a whole number of items; any non-zero byte reads as true.
  uint64_t FlattenedSize64() const override;
  void FlattenAux(ByteWriter& writer, uint32_t maxItems) const override;
  Status Unflatten(ByteReader& reader) override;
  // The printf format of one item in the dump (for the value as printf promotes it).
  virtual const char* GetFormatString() const = 0;
};

class BoolDataArray final : public PrimitiveTypeDataArray<bool> {
 public:
  uint32_t TypeCode() const override { return TYPE_BOOL; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%i"; }
};

class Int8DataArray final : public PrimitiveTypeDataArray<int8_t> {
 public:
  uint32_t TypeCode() const override { return TYPE_INT8; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%i"; }
};

class Int16DataArray final : public PrimitiveTypeDataArray<int16_t> {
 public:
  uint32_t TypeCode() const override { return TYPE_INT16; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%i"; }
};

class Int32DataArray final : public PrimitiveTypeDataArray<int32_t> {
 public:
  uint32_t TypeCode() const override { return TYPE_INT32; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%i"; }
};

class Int64DataArray final : public PrimitiveTypeDataArray<int64_t> {
 public:
  uint32_t TypeCode() const override { return TYPE_INT64; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%lli"; }
};

class FloatDataArray final : public PrimitiveTypeDataArray<float> {
 public:
  uint32_t TypeCode() const override { return TYPE_FLOAT; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%f"; }
};

class DoubleDataArray final : public PrimitiveTypeDataArray<double> {
 public:
  uint32_t TypeCode() const override { return TYPE_DOUBLE; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  const char* GetFormatString() const override { return "%lf"; }
};

class PointerDataArray final : public FixedSizeDataArray<void*> {
 public:
  uint32_t TypeCode() const override { return TYPE_POINTER; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  virtual const char* GetFormatString() const { return "%p"; }
  bool IsFlattenable() const override { return false; }
  // Process-local: no byte form. FlattenAux is never called (asserted), Unflatten refuses.
  uint64_t FlattenedSize64() const override { return 0; }
  void FlattenAux(ByteWriter& writer, uint32_t maxItems) const override;
  Status Unflatten(ByteReader& reader) override;
};

class TagDataArray final : public FixedSizeDataArray<RefCountableRef> {
 public:
  uint32_t TypeCode() const override { return TYPE_TAG; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  bool IsFlattenable() const override { return false; }
  RefCountableRef GetItemAtAsRefCountableRef(uint32_t index) const override {
    const RefCountableRef* item = items_.GetItemAt(index);
    return item != nullptr ? *item : RefCountableRef();
  }
  // Process-local: no byte form. FlattenAux is never called (asserted), Unflatten refuses.
  uint64_t FlattenedSize64() const override { return 0; }
  void FlattenAux(ByteWriter& writer, uint32_t maxItems) const override;
  Status Unflatten(ByteReader& reader) override;
};

template <class ItemClass, uint32_t kFlattenedItemSize, uint32_t kTypeCode>
class FixedSizeFlatObjectArray : public FixedSizeDataArray<ItemClass> {
 public:
  static constexpr uint32_t FLATTENED_ITEM_SIZE = kFlattenedItemSize;
  uint32_t TypeCode() const override { return kTypeCode; }
  // The items back to back as their little-endian floats. Unflatten: "Bad Argument" when the
  // bytes are not a whole number of items.
  uint64_t FlattenedSize64() const override;
  void FlattenAux(ByteWriter& writer, uint32_t maxItems) const override;
  Status Unflatten(ByteReader& reader) override;
  // The dump text of one item.
  virtual String GetItemText(const ItemClass& item) const = 0;
};

class PointDataArray final : public FixedSizeFlatObjectArray<Point, 8, TYPE_POINT> {
 public:
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  String GetItemText(const Point& item) const override;
};

class RectDataArray final : public FixedSizeFlatObjectArray<Rect, 16, TYPE_RECT> {
 public:
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  String GetItemText(const Rect& item) const override;
};

// Items held by reference to flattenable objects; an empty reference has size 0 and is skipped
// when written.
template <class RefType, uint32_t kTypeCode>
class FlatCountableRefDataArray : public FixedSizeDataArray<RefType> {
 public:
  uint32_t TypeCode() const override { return kTypeCode; }
  uint32_t GetItemSize(uint32_t index) const override {
    const RefType* item = this->items_.GetItemAt(index);
    return (item != nullptr && *item) ? (*item)->FlattenedSize() : 0;
  }
  bool ElementsAreFixedSize() const override { return false; }
  RefCountableRef GetItemAtAsRefCountableRef(uint32_t index) const override {
    const RefType* item = this->items_.GetItemAt(index);
    return item != nullptr ? RefCountableRef(*item) : RefCountableRef();
  }
  // Whether the byte form starts with an item count.
  virtual bool ShouldWriteNumItems() const = 0;
  // Per item its size word and its own byte form; empty references are skipped (and not
  // counted in the item count).
  uint64_t FlattenedSize64() const override;
  void FlattenAux(ByteWriter& writer, uint32_t maxItems) const override;
};

// Flattenable objects of any type code other than the value and Message codes; byte buffers
// mostly. The array keeps the field's own code ('IP__', 'RAWT', ...).
class ByteBufferDataArray final
    : public FlatCountableRefDataArray<FlatCountableRef, TYPE_RAW_DATA> {
 public:
  uint32_t TypeCode() const override { return typeCode_; }
  void SetTypeCode(uint32_t typeCode) { typeCode_ = typeCode; }
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  bool ShouldWriteNumItems() const override { return true; }
  bool IsEqualTo(const kit_private::AbstractDataArray* other) const override;
  // Each item becomes a pooled ByteBuffer holding its bytes.
  Status Unflatten(ByteReader& reader) override;

  void ResetForPool() {
    FixedSizeDataArray::ResetForPool();
    typeCode_ = TYPE_RAW_DATA;
  }

 private:
  uint32_t typeCode_ = TYPE_RAW_DATA;
};

class MessageDataArray final : public FlatCountableRefDataArray<MessageRef, TYPE_MESSAGE> {
 public:
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
  bool ShouldWriteNumItems() const override { return false; }
  bool IsEqualTo(const kit_private::AbstractDataArray* other) const override;
  // Sub-Messages as long as bytes are left, each a new pooled Message.
  Status Unflatten(ByteReader& reader) override;
};

template <class ItemClass>
class VariableSizeFlatObjectArray : public FixedSizeDataArray<ItemClass> {
 public:
  // A text item's size counts its terminating NUL.
  uint32_t GetItemSize(uint32_t index) const override {
    const ItemClass* item = this->items_.GetItemAt(index);
    return item != nullptr ? item->Length() + 1 : 0;
  }
  bool ElementsAreFixedSize() const override { return false; }
};

class StringDataArray final : public VariableSizeFlatObjectArray<String> {
 public:
  uint32_t TypeCode() const override { return TYPE_STRING; }
  // The item count, then per string its length word (length + 1), its bytes and a NUL.
  uint64_t FlattenedSize64() const override;
  void FlattenAux(ByteWriter& writer, uint32_t maxItems) const override;
  Status Unflatten(ByteReader& reader) override;
  kit_private::AbstractDataArrayRef Clone() const override;
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const override;
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const override;
};

// The process-wide pool of one leaf class (4096-byte slabs, a mutex of its own).
template <class Leaf>
ObjectPool<Leaf>& GetDataArrayPool() {
  static ObjectPool<Leaf> pool;
  return pool;
}

// A new, empty array from the pool of the class that serves the type code (every code without
// a class of its own gets a ByteBufferDataArray keeping that code). The empty reference ("Out of
// Memory", after the out-of-memory line) when the pool has none.
kit_private::AbstractDataArrayRef CreateDataArray(uint32_t typeCode);

}  // namespace kit

#endif
