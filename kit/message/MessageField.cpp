/*
 * Stores the items of one Message field in one of three states: empty, a single item held inline
 * in a std::variant, or a pooled data array that copies of the field share. Additions go through
 * AddOrPrepend. The first item is built inline by MakeInlineValue. The second makes PromoteToArray
 * copy the inline item into a new array before adding the new one, and later items go straight to
 * that array. Reads and edits branch on state_ the same way, answering an INLINE field's index 0
 * from the variant and an ARRAY field's indexes from its array. Assignment, Clear and SetArray
 * release the old value only after state_ and value_ agree again, because that value may own the
 * object that holds this field.
 */
#include "kit/message/MessageField.h"

#include <type_traits>
#include <utility>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/support/Log.h"

namespace kit {
namespace kit_private {

namespace {

// Allocated once and never freed, so the address that FindDataItem hands out for an empty
// reference item stays valid for the whole run, with no destruction order to worry about.
const RefCountableRef& EmptyReference() {
  static const RefCountableRef* const empty = new RefCountableRef();  // used during exit too
  return *empty;
}

// The same never-freed pattern: GetItemAtAsString returns a reference to this when the field holds
// no String at the index, so that returned reference never dangles.
const String& EmptyString() {
  static const String* const empty = new String();
  return *empty;
}

// Returned by reference from GetItemAtAsPoint and GetItemAtAsRect when there is no such item; as
// namespace-scope constants they outlive every call.
const Point kDefaultPoint{};
const Rect kDefaultRect{};

// Gives item index as a T pointer, by way of FindDataItem so that inline and array fields read
// alike; null when the field is EMPTY or the index is out of range. The cast does no checking: the
// caller picks T to match the field's kind.
template <class T>
const T* TypedItem(const MessageField& field, uint32_t index) {
  const void* item = nullptr;
  if (field.FindDataItem(index, &item).IsError()) return nullptr;
  return static_cast<const T*>(item);
}

// Compares item 0 of both fields with T's operator==; a side without item 0 makes the result
// false. An inline 7 and a one-item array holding 7 are both read through FindDataItem, so they
// compare equal.
template <class T>
bool FirstValuesEqual(const MessageField& a, const MessageField& b) {
  const T* valueA = TypedItem<T>(a, 0);
  const T* valueB = TypedItem<T>(b, 0);
  return valueA != nullptr && valueB != nullptr && *valueA == *valueB;
}

// The same pointer on both sides, two empty references included, counts as equal without a deep
// comparison; otherwise both items must be Messages and are compared with Message's operator==.
bool FirstMessagesEqual(const MessageField& a, const MessageField& b) {
  const RefCountableRef itemA = a.GetItemAtAsRefCountableRef(0);
  const RefCountableRef itemB = b.GetItemAtAsRefCountableRef(0);
  if (itemA.get() == itemB.get()) return true;
  const auto* messageA = dynamic_cast<const Message*>(itemA.get());
  const auto* messageB = dynamic_cast<const Message*>(itemB.get());
  return messageA != nullptr && messageB != nullptr && *messageA == *messageB;
}

// Yields the inline value as T, asserting with text when the field is not INLINE or its variant
// holds another alternative.
template <class T>
const T& InlineAlternative(uint8_t state, const MessageField::InlineValue& value,
                           const char* text) {
  const T* item = state == MessageField::FIELD_STATE_INLINE ? std::get_if<T>(&value) : nullptr;
  KIT_ASSERT(item != nullptr, text);
  return *item;
}

}  // namespace

// The moved-from field is reset to EMPTY with std::monostate, so it reports no items and holds
// nothing rather than a moved-from variant alternative.
MessageField::MessageField(MessageField&& other) noexcept
    : typeCode_(other.typeCode_), kind_(other.kind_), state_(other.state_), value_(std::move(other.value_)) {
  other.state_ = FIELD_STATE_EMPTY;
  other.value_.emplace<std::monostate>();
}

// Goes through a temporary copy and the move assignment below, so the old value is released only
// once this field holds the new one.
MessageField& MessageField::operator=(const MessageField& other) {
  if (this != &other) {
    // Copied first: the other field may belong to an object that only our old value keeps alive.
    MessageField copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The old value is swapped into a local whose destructor runs at return, after every member has
// its new value; the source is left EMPTY as in the move constructor.
MessageField& MessageField::operator=(MessageField&& other) noexcept {
  if (this != &other) {
    InlineValue old;
    old.swap(value_);  // released at the end, when this field is consistent again
    typeCode_ = other.typeCode_;
    kind_ = other.kind_;
    state_ = other.state_;
    value_ = std::move(other.value_);
    other.state_ = FIELD_STATE_EMPTY;
    other.value_.emplace<std::monostate>();
  }
  return *this;
}

// An INLINE field always has exactly one item. An ARRAY field asks its array, which may hold zero
// or one items too. An EMPTY field, and any other state value, has none.
uint32_t MessageField::GetNumItems() const {
  switch (state_) {
    case FIELD_STATE_INLINE:
      return 1;
    case FIELD_STATE_ARRAY:
      return GetArray()->GetNumItems();
    default:
      return 0;
  }
}

// Null unless the state is ARRAY and the variant holds a reference. The static_cast checks
// nothing: it relies on the reference held in state ARRAY being a data array, as SetArray stores
// it.
const AbstractDataArray* MessageField::GetArray() const {
  if (state_ != FIELD_STATE_ARRAY) return nullptr;
  const RefCountableRef* array = std::get_if<RefCountableRef>(&value_);
  return array != nullptr ? static_cast<const AbstractDataArray*>(array->get()) : nullptr;
}

// Reuses the const lookup; casting the constness away is sound because this object is not const
// here.
AbstractDataArray* MessageField::GetArray() {
  return const_cast<AbstractDataArray*>(static_cast<const MessageField*>(this)->GetArray());
}

// A null array clears the field rather than leaving it ARRAY with no array behind it.
void MessageField::SetArray(const AbstractDataArrayRef& array) {
  if (!array) {
    Clear();
    return;
  }
  InlineValue fresh(std::in_place_type<RefCountableRef>, RefCountableRef(array));
  // After the swap the old value sits in fresh and is released when the function returns, once
  // state_ already says ARRAY.
  value_.swap(fresh);
  state_ = FIELD_STATE_ARRAY;
}

void MessageField::Clear() {
  state_ = FIELD_STATE_EMPTY;
  // Alternative 0 is std::monostate: nothing is held, so there is nothing to release.
  if (value_.index() == 0) return;
  // Released last, when this field is consistent again: the value may hold what owns the field.
  InlineValue old(std::move(value_));
  value_.emplace<std::monostate>();
}

// Yields the address of whichever alternative is active, a held RefCountableRef included, so
// reference kinds get a pointer to their reference; null only for std::monostate. The pointer is
// into value_ and goes stale when the value changes.
const void* MessageField::GetInlineValuePointer() const {
  return std::visit(
      [](const auto& value) -> const void* {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
          return nullptr;
        } else {
          return &value;
        }
      },
      value_);
}

// A copy of the held reference, or an empty reference when the variant holds a value alternative
// or nothing.
RefCountableRef MessageField::GetInlineReference() const {
  const RefCountableRef* reference = std::get_if<RefCountableRef>(&value_);
  return reference != nullptr ? *reference : RefCountableRef();
}

// Builds the variant alternative that the field's kind calls for. Value kinds are read through
// DataArrayItemTraits<T>::Read. Each reference kind reads its own handle type from item and stores
// it as a RefCountableRef.
MessageField::InlineValue MessageField::MakeInlineValue(const void* item) const {
  switch (Kind()) {
    case ItemKind::Bool:
      return InlineValue(std::in_place_type<bool>, DataArrayItemTraits<bool>::Read(item));
    case ItemKind::Int8:
      return InlineValue(std::in_place_type<int8_t>, DataArrayItemTraits<int8_t>::Read(item));
    case ItemKind::Int16:
      return InlineValue(std::in_place_type<int16_t>, DataArrayItemTraits<int16_t>::Read(item));
    case ItemKind::Int32:
      return InlineValue(std::in_place_type<int32_t>, DataArrayItemTraits<int32_t>::Read(item));
    case ItemKind::Int64:
      return InlineValue(std::in_place_type<int64_t>, DataArrayItemTraits<int64_t>::Read(item));
    case ItemKind::Float:
      return InlineValue(std::in_place_type<float>, DataArrayItemTraits<float>::Read(item));
    case ItemKind::Double:
      return InlineValue(std::in_place_type<double>, DataArrayItemTraits<double>::Read(item));
    case ItemKind::Pointer:
      return InlineValue(std::in_place_type<void*>, DataArrayItemTraits<void*>::Read(item));
    case ItemKind::Point:
      return InlineValue(std::in_place_type<Point>, DataArrayItemTraits<Point>::Read(item));
    case ItemKind::Rect:
      return InlineValue(std::in_place_type<Rect>, DataArrayItemTraits<Rect>::Read(item));
    case ItemKind::String:
      return InlineValue(std::in_place_type<String>, DataArrayItemTraits<String>::Read(item));
    case ItemKind::Message: {
      // A single sub-Message item never starts out as nothing: a null item is a new empty one.
      RefCountableRef message = item != nullptr
                                    ? RefCountableRef(*static_cast<const MessageRef*>(item))
                                    : RefCountableRef(GetMessageFromPool(0));
      return InlineValue(std::in_place_type<RefCountableRef>, std::move(message));
    }
    // A tag set from a null item stays std::monostate; FindDataItem then reads it as the empty
    // reference.
    case ItemKind::Tag:
      if (item == nullptr) return InlineValue();
      return InlineValue(std::in_place_type<RefCountableRef>,
                         *static_cast<const RefCountableRef*>(item));
    // Stored as a RefCountableRef like every reference kind; AddInlineItemTo casts it back to a
    // FlatCountableRef when the field becomes an array. A null item stays std::monostate, as for
    // tags.
    case ItemKind::Object:
      if (item == nullptr) return InlineValue();
      return InlineValue(std::in_place_type<RefCountableRef>,
                         RefCountableRef(*static_cast<const FlatCountableRef*>(item)));
  }
  // Reached only for an ItemKind value outside the cases above; the field then holds no value.
  return InlineValue();
}

// numBytes goes unused: the kind alone fixes how item is read.
void MessageField::SetInlineItem(const void* item, uint32_t /*numBytes*/) {
  // Built before the old value goes: the item may be the old value itself.
  SetInlineValue(MakeInlineValue(item));
}

void MessageField::SetInlineValue(InlineValue&& value) {
  value_.swap(value);  // the old value goes when the caller's temporary does
  state_ = FIELD_STATE_INLINE;
}

Status MessageField::AddDataItem(const void* item, uint32_t numBytes) {
  return AddOrPrepend(item, numBytes, false);
}

Status MessageField::PrependDataItem(const void* item, uint32_t numBytes) {
  return AddOrPrepend(item, numBytes, true);
}

// The prepend flag matters only from the second item on: an EMPTY field just takes the item
// inline. The default branch handles an ARRAY field.
Status MessageField::AddOrPrepend(const void* item, uint32_t numBytes, bool prepend) {
  switch (state_) {
    case FIELD_STATE_EMPTY:
      SetInlineItem(item, numBytes);
      return StatusOK;
    case FIELD_STATE_INLINE:
      return PromoteToArray(item, numBytes, prepend);
    default: {
      AbstractDataArray* array = GetArray();
      return prepend ? array->PrependDataItem(item, numBytes) : array->AddDataItem(item, numBytes);
    }
  }
}

Status MessageField::PromoteToArray(const void* item, uint32_t numBytes, bool prepend) {
  // Until the last step the field is untouched, so any failure leaves it with its one item (the
  // new array then goes back to its pool).
  AbstractDataArrayRef array = CreateDataArray(typeCode_);
  // Every failure below is reported as Out of Memory, whatever status the array gave.
  if (!array) return OutOfMemory;
  // The inline item goes in first, so an add gives [old, new]; a prepend then puts the new item
  // before it, giving [new, old].
  if (AddInlineItemTo(*array).IsError()) return OutOfMemory;
  const Status added =
      prepend ? array->PrependDataItem(item, numBytes) : array->AddDataItem(item, numBytes);
  if (added.IsError()) return OutOfMemory;
  // SetArray swaps the array in; the old inline value is released inside SetArray, after the state
  // is already ARRAY.
  SetArray(array);
  return StatusOK;
}

// Data arrays take each reference kind in its own handle type, so the stored RefCountableRef is
// cast back to a MessageRef or FlatCountableRef, and an empty inline reference becomes an empty
// handle. Value kinds pass the variant's own address, sized by the kind.
Status MessageField::AddInlineItemTo(AbstractDataArray& array) const {
  const uint32_t itemSize = GetItemSizeOfKind(Kind());
  switch (Kind()) {
    case ItemKind::Message: {
      const RefCountableRef reference = GetInlineReference();
      const MessageRef message = reference ? DynamicCastRef<Message>(reference) : MessageRef();
      return array.AddDataItem(&message, itemSize);
    }
    case ItemKind::Tag: {
      const RefCountableRef reference = GetInlineReference();
      return array.AddDataItem(&reference, itemSize);
    }
    case ItemKind::Object: {
      const RefCountableRef reference = GetInlineReference();
      const FlatCountableRef object =
          reference ? DynamicCastRef<FlatCountable>(reference) : FlatCountableRef();
      return array.AddDataItem(&object, itemSize);
    }
    default:
      return array.AddDataItem(GetInlineValuePointer(), itemSize);
  }
}

// Removing the inline item leaves the field EMPTY. An ARRAY field stays ARRAY even when its last
// item goes, so its count can reach zero.
Status MessageField::RemoveDataItem(uint32_t index) {
  switch (state_) {
    case FIELD_STATE_INLINE:
      if (index != 0) return BadArgument;
      Clear();
      return StatusOK;
    case FIELD_STATE_ARRAY:
      return GetArray()->RemoveDataItem(index);
    default:
      return BadArgument;
  }
}

// An EMPTY field has no item to replace. An inline one is rebuilt through SetInlineItem, which
// builds the new value before the old one is dropped.
Status MessageField::ReplaceDataItem(uint32_t index, const void* item, uint32_t numBytes) {
  switch (state_) {
    case FIELD_STATE_INLINE:
      if (index != 0) return BadArgument;
      SetInlineItem(item, numBytes);
      return StatusOK;
    case FIELD_STATE_ARRAY:
      return GetArray()->ReplaceDataItem(index, item, numBytes);
    default:
      return BadArgument;
  }
}

// The pointer is into value_ or into the array, and stays valid only until the field next changes.
Status MessageField::FindDataItem(uint32_t index, const void** outItem) const {
  switch (state_) {
    case FIELD_STATE_INLINE: {
      if (index != 0) return BadArgument;
      const void* value = GetInlineValuePointer();
      // A reference item set from nothing reads as the empty reference.
      *outItem = value != nullptr ? value : &EmptyReference();
      return StatusOK;
    }
    case FIELD_STATE_ARRAY:
      return GetArray()->FindDataItem(index, outItem);
    default:
      return BadArgument;
  }
}

// A String counts its NUL, so "abc" gives 4. A reference kind gives the FlattenedSize of its
// object, or 0 when the reference is empty or not a FlatCountable. Other kinds have the fixed size
// of their kind, and an index with no item gives 0.
uint32_t MessageField::GetItemSize(uint32_t index) const {
  if (state_ == FIELD_STATE_ARRAY) {
    const AbstractDataArray* array = GetArray();
    return index < array->GetNumItems() ? array->GetItemSize(index) : 0;
  }
  if (state_ != FIELD_STATE_INLINE || index != 0) return 0;
  const ItemKind kind = Kind();
  if (kind == ItemKind::String) return GetInlineItemAsString().Length() + 1;
  if (IsReferenceKind(kind)) {
    const RefCountableRef reference = GetInlineReference();
    const auto* object = dynamic_cast<const FlatCountable*>(reference.get());
    return object != nullptr ? object->FlattenedSize() : 0;
  }
  return GetItemSizeOfKind(kind);
}

// Empty for an out-of-range index and for an inline value item, since GetInlineReference copies
// only a held reference.
RefCountableRef MessageField::GetItemAtAsRefCountableRef(uint32_t index) const {
  if (state_ == FIELD_STATE_ARRAY) {
    const AbstractDataArray* array = GetArray();
    return index < array->GetNumItems() ? array->GetItemAtAsRefCountableRef(index)
                                        : RefCountableRef();
  }
  if (state_ == FIELD_STATE_INLINE && index == 0) return GetInlineReference();
  return RefCountableRef();
}

// The dynamic_cast yields null for an EMPTY field and for an array of another class, so a field of
// another type falls through to the default. An index past the array's end does the same when
// GetItemAt returns null. GetItemAtAsRect and GetItemAtAsString follow the same pattern.
const Point& MessageField::GetItemAtAsPoint(uint32_t index) const {
  if (state_ == FIELD_STATE_INLINE) {
    const Point* point = std::get_if<Point>(&value_);
    if (point != nullptr && index == 0) return *point;
  } else if (const auto* array = dynamic_cast<const PointDataArray*>(GetArray())) {
    if (const Point* point = array->GetItemAt(index)) return *point;
  }
  return kDefaultPoint;
}

const Rect& MessageField::GetItemAtAsRect(uint32_t index) const {
  if (state_ == FIELD_STATE_INLINE) {
    const Rect* rect = std::get_if<Rect>(&value_);
    if (rect != nullptr && index == 0) return *rect;
  } else if (const auto* array = dynamic_cast<const RectDataArray*>(GetArray())) {
    if (const Rect* rect = array->GetItemAt(index)) return *rect;
  }
  return kDefaultRect;
}

const String& MessageField::GetItemAtAsString(uint32_t index) const {
  if (state_ == FIELD_STATE_INLINE) {
    const String* text = std::get_if<String>(&value_);
    if (text != nullptr && index == 0) return *text;
  } else if (const auto* array = dynamic_cast<const StringDataArray*>(GetArray())) {
    if (const String* text = array->GetItemAt(index)) return *text;
  }
  return EmptyString();
}

// Outside state ARRAY the answer comes from the kind alone: strings and every reference kind vary
// in size, and value kinds do not.
bool MessageField::ElementsAreFixedSize() const {
  if (state_ == FIELD_STATE_ARRAY) return GetArray()->ElementsAreFixedSize();
  switch (Kind()) {
    case ItemKind::String:
    case ItemKind::Message:
    case ItemKind::Tag:
    case ItemKind::Object:
      return false;
    default:
      return true;
  }
}

// Pointer and Tag items have no byte form. Every other kind counts as flattenable, an EMPTY field
// included.
bool MessageField::IsFlattenable() const {
  if (state_ == FIELD_STATE_ARRAY) return GetArray()->IsFlattenable();
  const ItemKind kind = Kind();
  return kind != ItemKind::Pointer && kind != ItemKind::Tag;
}

Status MessageField::EnsurePrivate() {
  if (state_ != FIELD_STATE_ARRAY) return StatusOK;
  const AbstractDataArray* array = GetArray();
  // A count above one means another holder, such as a copy of this field, shares the array; at one
  // or less this field may change it directly.
  if (array->GetRefCount() <= 1) return StatusOK;
  const AbstractDataArrayRef copy = array->Clone();
  if (!copy) return OutOfMemory;
  // SetArray drops this field's hold on the shared array; the other holders keep it unchanged.
  SetArray(copy);
  return StatusOK;
}

// Equal type code and item count are checked first; with no items, or without compareContents,
// that is enough.
bool MessageField::IsEqualTo(const MessageField& other, bool compareContents) const {
  if (typeCode_ != other.typeCode_) return false;
  const uint32_t numItems = GetNumItems();
  if (numItems != other.GetNumItems()) return false;
  if (numItems == 0 || !compareContents) return true;

  // A nonzero count means both fields are INLINE or ARRAY; the asserts check that before any item
  // is read.
  const bool otherHoldsItems =
      other.state_ == FIELD_STATE_INLINE || other.state_ == FIELD_STATE_ARRAY;
  if (state_ == FIELD_STATE_INLINE) {
    KIT_ASSERT(otherHoldsItems, "MessageField::IsEqualTo():  Bad _state B!");
  } else {
    KIT_ASSERT(state_ == FIELD_STATE_ARRAY && otherHoldsItems,
               "MessageField::IsEqualTo():  Bad _state C!");
  }

  // Two arrays compare themselves. A single item on one side or both falls through to the per-kind
  // comparison below. For example, inline 5 against an array [5]: both counts are 1, and
  // FirstValuesEqual<int32_t> reads item 0 of each through FindDataItem.
  if (state_ == FIELD_STATE_ARRAY && other.state_ == FIELD_STATE_ARRAY) {
    const AbstractDataArray* mine = GetArray();
    const AbstractDataArray* theirs = other.GetArray();
    return mine->TypeCode() == theirs->TypeCode() && mine->GetNumItems() == theirs->GetNumItems() &&
           mine->IsEqualTo(theirs);
  }

  // One item on each side (inline, or a one-item array): compare item 0 by the type code.
  switch (Kind()) {
    case ItemKind::Bool:
      return FirstValuesEqual<bool>(*this, other);
    case ItemKind::Int8:
      return FirstValuesEqual<int8_t>(*this, other);
    case ItemKind::Int16:
      return FirstValuesEqual<int16_t>(*this, other);
    case ItemKind::Int32:
      return FirstValuesEqual<int32_t>(*this, other);
    case ItemKind::Int64:
      return FirstValuesEqual<int64_t>(*this, other);
    case ItemKind::Float:
      return FirstValuesEqual<float>(*this, other);
    case ItemKind::Double:
      return FirstValuesEqual<double>(*this, other);
    case ItemKind::Pointer:
      return FirstValuesEqual<void*>(*this, other);
    case ItemKind::Point:
      return FirstValuesEqual<Point>(*this, other);
    case ItemKind::Rect:
      return FirstValuesEqual<Rect>(*this, other);
    case ItemKind::String:
      return FirstValuesEqual<String>(*this, other);
    case ItemKind::Message:
      return FirstMessagesEqual(*this, other);
    // Handed to ObjectItemsEqual as raw pointers; the temporary references returned by
    // GetItemAtAsRefCountableRef keep both objects alive until that call ends.
    case ItemKind::Tag:
    case ItemKind::Object:
      return ObjectItemsEqual(GetItemAtAsRefCountableRef(0).get(),
                              other.GetItemAtAsRefCountableRef(0).get());
  }
  // Reached only for a kind outside the cases above.
  return false;
}

// Each GetInlineItemAs accessor goes through InlineAlternative. The Point, Rect and String ones
// return references into value_, which change or vanish when the field does.
bool MessageField::GetInlineItemAsBool() const {
  return InlineAlternative<bool>(state_, value_, "GetInlineItemAsBool:  invalid state!");
}
int8_t MessageField::GetInlineItemAsInt8() const {
  return InlineAlternative<int8_t>(state_, value_, "GetInlineItemAsInt8:  invalid state!");
}
int16_t MessageField::GetInlineItemAsInt16() const {
  return InlineAlternative<int16_t>(state_, value_, "GetInlineItemAsInt16:  invalid state!");
}
int32_t MessageField::GetInlineItemAsInt32() const {
  return InlineAlternative<int32_t>(state_, value_, "GetInlineItemAsInt32:  invalid state!");
}
int64_t MessageField::GetInlineItemAsInt64() const {
  return InlineAlternative<int64_t>(state_, value_, "GetInlineItemAsInt64:  invalid state!");
}
float MessageField::GetInlineItemAsFloat() const {
  return InlineAlternative<float>(state_, value_, "GetInlineItemAsFloat:  invalid state!");
}
double MessageField::GetInlineItemAsDouble() const {
  return InlineAlternative<double>(state_, value_, "GetInlineItemAsDouble:  invalid state!");
}
void* MessageField::GetInlineItemAsPointer() const {
  return InlineAlternative<void*>(state_, value_, "GetInlineItemAsPointer:  invalid state!");
}
const Point& MessageField::GetInlineItemAsPoint() const {
  return InlineAlternative<Point>(state_, value_, "GetInlineItemAsPoint:  invalid state!");
}
const Rect& MessageField::GetInlineItemAsRect() const {
  return InlineAlternative<Rect>(state_, value_, "GetInlineItemAsRect:  invalid state!");
}
const String& MessageField::GetInlineItemAsString() const {
  return InlineAlternative<String>(state_, value_, "GetInlineItemAsString:  invalid state!");
}

}  // namespace kit_private
}  // namespace kit
