#ifndef KIT_MESSAGE_MESSAGEFIELD_H
#define KIT_MESSAGE_MESSAGEFIELD_H

#include <cstdint>
#include <utility>
#include <variant>

#include "kit/message/AbstractDataArray.h"
#include "kit/message/Point.h"
#include "kit/message/Rect.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {
namespace kit_private {

// The storage of one Message field: its type code and its items. One item lives inline in the
// field (no allocation); a second item moves both into a pooled data array, which copies of the
// field share until EnsurePrivate gives a field its own.
//
// States: EMPTY (no item), INLINE (one item in the field), ARRAY (a data array with any number
// of items, zero and one included). A field never drops from ARRAY back to INLINE by itself.
//
// Item pointers (add, prepend, replace, set, find) point at one item of the field's kind: bool,
// int8_t, int16_t, int32_t, int64_t, float, double, void*, Point, Rect, String, or for the
// reference kinds a MessageRef (TYPE_MESSAGE), a RefCountableRef (TYPE_TAG) or a FlatCountableRef
// (every other code). A null item pointer stands for the kind's default item. Value items are
// read by copying their bytes, so they need no alignment.
//
// FindDataItem on an INLINE field of a reference kind points at the RefCountableRef held inline;
// use GetItemAtAsRefCountableRef to read reference items the same way in every state.
class MessageField {
 public:
  enum : uint8_t { FIELD_STATE_EMPTY = 0, FIELD_STATE_INLINE = 1, FIELD_STATE_ARRAY = 2 };

  // The inline alternatives, in this order: none, bool, double, float, int8, int16, int32, int64,
  // pointer, Point, Rect, String, reference (items held by reference, or the data array).
  using InlineValue = std::variant<std::monostate, bool, double, float, int8_t, int16_t, int32_t,
                                   int64_t, void*, Point, Rect, String, RefCountableRef>;

  explicit MessageField(uint32_t typeCode) : typeCode_(typeCode), kind_(GetItemKind(typeCode)) {}
  // A copy holds the same type code and state: the inline item copied (a reference item refers
  // to the same object), a data array shared.
  MessageField(const MessageField& other) = default;
  MessageField(MessageField&& other) noexcept;
  MessageField& operator=(const MessageField& other);
  MessageField& operator=(MessageField&& other) noexcept;
  ~MessageField() = default;

  uint32_t TypeCode() const { return typeCode_; }
  uint8_t GetState() const { return state_; }
  uint32_t GetNumItems() const;

  // EMPTY: the item becomes the inline item (cannot fail). INLINE: both items move into a new
  // data array, the old one first (a prepend puts the new one first); "Out of Memory" when that
  // cannot be done, and the field keeps its one item. ARRAY: the array's operation.
  Status AddDataItem(const void* item, uint32_t numBytes);
  Status PrependDataItem(const void* item, uint32_t numBytes);
  // Sets the single inline item by the type code (state INLINE); only on an EMPTY or INLINE field.
  // A null item gives the default; for TYPE_MESSAGE a new empty pooled Message, and for the other
  // reference codes an item that reads as the empty reference.
  void SetInlineItem(const void* item, uint32_t numBytes);
  // EMPTY/INLINE: only index 0 of an inline item ("Bad Argument" otherwise).
  Status RemoveDataItem(uint32_t index);
  Status ReplaceDataItem(uint32_t index, const void* item, uint32_t numBytes);
  // EMPTY/INLINE: "Bad Argument" for anything but index 0 of an inline item; ARRAY: "Data not
  // Found" past the end. outItem is untouched on failure.
  Status FindDataItem(uint32_t index, const void** outItem) const;

  uint32_t GetItemSize(uint32_t index) const;
  RefCountableRef GetItemAtAsRefCountableRef(uint32_t index) const;
  // The item, or the default value when there is no such item of that type.
  const Point& GetItemAtAsPoint(uint32_t index) const;
  const Rect& GetItemAtAsRect(uint32_t index) const;
  const String& GetItemAtAsString(uint32_t index) const;

  bool ElementsAreFixedSize() const;
  bool IsFlattenable() const;

  // ---- Byte form (the data of the field's entry in a flattened Message) ----
  // An inline item is written as a one-item array of its type. An EMPTY field (left behind by an
  // add that failed for want of memory) is written as an array of its type with no items, so
  // that the size and the bytes always agree.

  // The exact data length Flatten writes without an item limit, summed in 64 bits.
  uint64_t FlattenedSize64() const;
  // FlattenedSize64, or UINT32_MAX when the data would not fit the 32-bit sizes of the byte form.
  uint32_t FlattenedSize() const;
  // Writes the items: an inline item through SingleFlatten, an array's first min(count,
  // maxItems) items through its FlattenAux.
  void Flatten(ByteWriter& writer, uint32_t maxItems) const;
  // Flatten without an item limit for a caller that has the field's FlattenedSize64() already
  // (dataSize): an inline sub-Message or object is not sized a second time, so nested Messages
  // cost one size walk per level instead of several.
  void FlattenSized(ByteWriter& writer, uint64_t dataSize) const;
  // Size and bytes of the one inline item; only for an INLINE field (asserted).
  uint32_t SingleFlattenedSize() const;
  void SingleFlatten(ByteWriter& writer) const;

  // Replaces the items with those read from reader, which holds exactly the field's data: one
  // item is kept inline, any other count (zero included) in a new data array. On failure the
  // field is left EMPTY.
  Status Unflatten(ByteReader& reader);
  // Reads one item of the field's type into the inline slot.
  Status SingleUnflatten(ByteReader& reader);
  // The item count that numBytes of field data imply (for TYPE_MESSAGE 2 stands for "more than
  // one"); only the first word is looked at, so a count may promise more than the bytes hold.
  uint32_t GetNumItemsInFlattenedBuffer(const uint8_t* bytes, uint32_t numBytes) const;

  // Gives the field its own copy of a shared data array ("Out of Memory" when none can be had:
  // the field keeps the shared array). Inline items, also references, are left as they are.
  Status EnsurePrivate();

  // Same type code and item count, and, with compareContents, equal items (an inline item equals
  // a one-item array holding an equal item).
  bool IsEqualTo(const MessageField& other, bool compareContents) const;

  // The field checksum: type code + item count + the sum over the items of (index + 1) * the
  // item's checksum, wrapping in 32 bits (the array's CalculateChecksum in state ARRAY).
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const;
  // The same for the one inline item (count 1); only for an INLINE field.
  uint32_t SingleCalculateChecksum(bool countNonFlattenableFields) const;
  // Appends one dump line per item (Message::AddToString gives the layout).
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const;

  // The inline item; only for an INLINE field holding that alternative (asserted).
  bool GetInlineItemAsBool() const;
  int8_t GetInlineItemAsInt8() const;
  int16_t GetInlineItemAsInt16() const;
  int32_t GetInlineItemAsInt32() const;
  int64_t GetInlineItemAsInt64() const;
  float GetInlineItemAsFloat() const;
  double GetInlineItemAsDouble() const;
  void* GetInlineItemAsPointer() const;
  const Point& GetInlineItemAsPoint() const;
  const Rect& GetInlineItemAsRect() const;
  const String& GetInlineItemAsString() const;

  // The data array of an ARRAY field; null in the other states.
  const AbstractDataArray* GetArray() const;
  AbstractDataArray* GetArray();
  // Makes the field hold the given array (state ARRAY); the array must be of the class that
  // CreateDataArray gives for the field's type code. For restoring a field from its byte form.
  void SetArray(const AbstractDataArrayRef& array);
  // Releases the items; the field becomes EMPTY.
  void Clear();

 private:
  ItemKind Kind() const { return kind_; }
  // The address of the inline value (null when it holds none).
  const void* GetInlineValuePointer() const;
  RefCountableRef GetInlineReference() const;
  Status AddOrPrepend(const void* item, uint32_t numBytes, bool prepend);
  Status PromoteToArray(const void* item, uint32_t numBytes, bool prepend);
  Status AddInlineItemTo(AbstractDataArray& array) const;
  InlineValue MakeInlineValue(const void* item) const;
  uint64_t SingleFlattenedSize64() const;
  // The inline object of a reference kind when it has a byte form; null for the empty reference.
  const FlatCountable* GetInlineFlatObject() const;
  // Makes value the single inline item; the caller built it for the field's kind. Reading a
  // field moves what it read in here, sparing a copy (and, for references, two atomic counts).
  void SetInlineValue(InlineValue&& value);
  // SetInlineValue for a value built from args. A field without a value (an EMPTY one, as
  // reading a field leaves it before its item comes) builds it in place, sparing the temporary.
  template <class T, class... Args>
  void EmplaceInlineValue(Args&&... args) {
    if (value_.index() == 0) {
      value_.template emplace<T>(std::forward<Args>(args)...);
      state_ = FIELD_STATE_INLINE;
      return;
    }
    SetInlineValue(InlineValue(std::in_place_type<T>, std::forward<Args>(args)...));
  }
  // Reads one value item of type T into the inline slot; "Bad Data" when it is missing.
  template <class T>
  Status ReadInlineValue(ByteReader& reader);

  uint32_t typeCode_;
  ItemKind kind_;  // GetItemKind(typeCode_), asked on every item operation, found once
  uint8_t state_ = FIELD_STATE_EMPTY;
  InlineValue value_;
};

}  // namespace kit_private
}  // namespace kit

#endif
