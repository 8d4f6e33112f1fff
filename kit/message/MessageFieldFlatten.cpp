// The byte form of one field: its data in a flattened Message, written from and read into the
// field's three states.

#include <cstdint>
#include <utility>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageField.h"
#include "kit/message/UnflattenAllocationLimit.h"
#include "kit/message/detail/FlattenedItems.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"

namespace kit {

namespace kit_private {

namespace {

// The layouts of TYPE_STRING and of the object codes start with an item count; the others are
// just their items, so no items is no bytes.
bool LayoutStartsWithItemCount(ItemKind kind) {
  return kind == ItemKind::String || kind == ItemKind::Object;
}

}  // namespace

template <class T>
Status MessageField::ReadInlineValue(ByteReader& reader) {
  const T value = ReadFlattenedItem<T>(reader);
  if (!reader.IsOK()) return BadData;
  EmplaceInlineValue<T>(value);
  return StatusOK;
}

const FlatCountable* MessageField::GetInlineFlatObject() const {
  if (state_ != FIELD_STATE_INLINE) return nullptr;
  const ItemKind kind = Kind();
  if (kind != ItemKind::Message && kind != ItemKind::Object) return nullptr;
  const RefCountableRef* reference = std::get_if<RefCountableRef>(&value_);
  if (reference == nullptr || reference->get() == nullptr) return nullptr;
  // MakeInlineValue stores only a MessageRef or a FlatCountableRef for these two kinds, so the
  // object is known to be flattenable: no run-time type lookup on the flatten path.
  return static_cast<const FlatCountable*>(reference->get());
}

namespace {

// The inline sub-Message of a TYPE_MESSAGE field (see GetInlineFlatObject for why the cast holds).
const Message* AsMessage(const FlatCountable* object) { return static_cast<const Message*>(object); }

}  // namespace

// ---- Writing ----

uint64_t MessageField::SingleFlattenedSize64() const {
  switch (Kind()) {
    case ItemKind::Bool:
    case ItemKind::Int8:
    case ItemKind::Int16:
    case ItemKind::Int32:
    case ItemKind::Float:
    case ItemKind::Int64:
    case ItemKind::Double:
    case ItemKind::Point:
    case ItemKind::Rect:
      return GetFlattenedItemSize(typeCode_);
    case ItemKind::String:
      return 4 + GetFlattenedTextSize(GetInlineItemAsString());
    case ItemKind::Message: {
      // An empty reference is skipped, as in a sub-Message array: no size word, no bytes.
      const auto* message = AsMessage(GetInlineFlatObject());
      return message != nullptr ? 4 + message->FlattenedSize64() : 0;
    }
    case ItemKind::Object: {
      // An empty reference is skipped as in an object array: the item count 0 and nothing else.
      const FlatCountable* object = GetInlineFlatObject();
      return object != nullptr ? 8 + static_cast<uint64_t>(object->FlattenedSize()) : 4;
    }
    case ItemKind::Pointer:
    case ItemKind::Tag:
      return 0;  // process-local: never written
  }
  return 0;
}

uint32_t MessageField::SingleFlattenedSize() const {
  KIT_ASSERT(state_ == FIELD_STATE_INLINE, "SingleFlattenedSize() called on empty field");
  return SaturateFlattenedSize(SingleFlattenedSize64());
}

void MessageField::SingleFlatten(ByteWriter& writer) const {
  KIT_ASSERT(state_ == FIELD_STATE_INLINE, "SingleFlatten() called on empty field");
  switch (Kind()) {
    case ItemKind::Bool:
      WriteFlattenedItem(writer, GetInlineItemAsBool());
      return;
    case ItemKind::Int8:
      WriteFlattenedItem(writer, GetInlineItemAsInt8());
      return;
    case ItemKind::Int16:
      WriteFlattenedItem(writer, GetInlineItemAsInt16());
      return;
    case ItemKind::Int32:
      WriteFlattenedItem(writer, GetInlineItemAsInt32());
      return;
    case ItemKind::Int64:
      WriteFlattenedItem(writer, GetInlineItemAsInt64());
      return;
    case ItemKind::Float:
      WriteFlattenedItem(writer, GetInlineItemAsFloat());
      return;
    case ItemKind::Double:
      WriteFlattenedItem(writer, GetInlineItemAsDouble());
      return;
    case ItemKind::Point:
      WriteFlattenedItem(writer, GetInlineItemAsPoint());
      return;
    case ItemKind::Rect:
      WriteFlattenedItem(writer, GetInlineItemAsRect());
      return;
    case ItemKind::String:
      writer.WriteUint32(1);
      WriteFlattenedText(writer, GetInlineItemAsString());
      return;
    case ItemKind::Message:
      if (const auto* message = AsMessage(GetInlineFlatObject())) {
        WriteSizedFlattenable(writer, *message, message->FlattenedSize64());
      }
      return;
    case ItemKind::Object:
      if (const FlatCountable* object = GetInlineFlatObject()) {
        writer.WriteUint32(1);
        WriteSizedFlattenable(writer, *object, object->FlattenedSize());
      } else {
        writer.WriteUint32(0);
      }
      return;
    case ItemKind::Pointer:
    case ItemKind::Tag:
      return;
  }
}

uint64_t MessageField::FlattenedSize64() const {
  switch (state_) {
    case FIELD_STATE_INLINE:
      return SingleFlattenedSize64();
    case FIELD_STATE_ARRAY:
      return GetArray()->FlattenedSize64();
    default:
      return LayoutStartsWithItemCount(Kind()) ? 4 : 0;
  }
}

uint32_t MessageField::FlattenedSize() const { return SaturateFlattenedSize(FlattenedSize64()); }

void MessageField::Flatten(ByteWriter& writer, uint32_t maxItems) const {
  switch (state_) {
    case FIELD_STATE_INLINE:
      SingleFlatten(writer);
      return;
    case FIELD_STATE_ARRAY:
      GetArray()->FlattenAux(writer, maxItems);
      return;
    default:
      if (LayoutStartsWithItemCount(Kind())) writer.WriteUint32(0);
      return;
  }
}

void MessageField::FlattenSized(ByteWriter& writer, uint64_t dataSize) const {
  if (state_ == FIELD_STATE_INLINE) {
    // dataSize is SingleFlattenedSize64(): the object's size plus its size word (and, for an
    // object, the item count).
    switch (Kind()) {
      case ItemKind::Message:
        if (const auto* message = AsMessage(GetInlineFlatObject())) {
          WriteSizedFlattenable(writer, *message, dataSize - 4);
        }
        return;
      case ItemKind::Object:
        if (const FlatCountable* object = GetInlineFlatObject()) {
          writer.WriteUint32(1);
          WriteSizedFlattenable(writer, *object, dataSize - 8);
        } else {
          writer.WriteUint32(0);
        }
        return;
      default:
        break;
    }
  }
  Flatten(writer, UINT32_MAX);
}

// ---- Reading ----

uint32_t MessageField::GetNumItemsInFlattenedBuffer(const uint8_t* bytes, uint32_t numBytes) const {
  const uint32_t itemSize = GetFlattenedItemSize(typeCode_);
  if (itemSize != 0) return numBytes / itemSize;
  if (numBytes < 4) return 0;
  const uint32_t firstWord = LoadLittleEndian32(bytes);
  if (typeCode_ == TYPE_MESSAGE) {
    // No count word: one sub-Message exactly fills the data, anything else is an array.
    if (firstWord > numBytes - 4) return 0;
    return firstWord == numBytes - 4 ? 1 : 2;
  }
  return firstWord;
}

Status MessageField::Unflatten(ByteReader& reader) {
  Clear();
  const uint32_t numBytes = reader.GetNumBytesAvailable();
  if (GetNumItemsInFlattenedBuffer(reader.PeekPointer(), numBytes) == 1) {
    Status status = SingleUnflatten(reader);
    status |= reader.GetStatus();
    if (status.IsError()) Clear();
    return status;
  }
  const AbstractDataArrayRef array = CreateDataArray(typeCode_);
  if (!array) return OutOfMemory;
  ByteReader data = reader.Narrow(numBytes);
  Status status = array->Unflatten(data);
  status |= data.GetStatus();
  reader.AdvancePast(data);
  if (status.IsError()) return status;  // the half-read array goes back to its pool
  SetArray(array);
  return StatusOK;
}

Status MessageField::SingleUnflatten(ByteReader& reader) {
  const uint32_t numBytes = reader.GetNumBytesAvailable();
  switch (Kind()) {
    case ItemKind::Bool:
      return ReadInlineValue<bool>(reader);
    case ItemKind::Int8:
      return ReadInlineValue<int8_t>(reader);
    case ItemKind::Int16:
      return ReadInlineValue<int16_t>(reader);
    case ItemKind::Int32:
      return ReadInlineValue<int32_t>(reader);
    case ItemKind::Int64:
      return ReadInlineValue<int64_t>(reader);
    case ItemKind::Float:
      return ReadInlineValue<float>(reader);
    case ItemKind::Double:
      return ReadInlineValue<double>(reader);
    case ItemKind::Point:
      return ReadInlineValue<Point>(reader);
    case ItemKind::Rect:
      return ReadInlineValue<Rect>(reader);
    case ItemKind::String: {
      (void)reader.ReadUint32();  // the item count, 1 (or the field would not be read as one item)
      String text;
      if (ReadFlattenedText(reader, text).IsError()) return BadData;
      EmplaceInlineValue<String>(std::move(text));
      return StatusOK;
    }
    case ItemKind::Message: {
      const uint32_t messageSize = reader.ReadUint32();
      if (!reader.IsOK() || messageSize > reader.GetNumBytesAvailable()) return BadData;
      // The sub-Message's own error stays behind its own log line; here it is bad data.
      MessageRef message = GetMessageFromPool(reader.PeekPointer(), messageSize);
      if (!message) return BadData;
      (void)reader.SkipBytes(messageSize);  // present: checked above
      EmplaceInlineValue<RefCountableRef>(std::move(message));
      return StatusOK;
    }
    case ItemKind::Pointer:
    case ItemKind::Tag:
      return Unimplemented;
    case ItemKind::Object: {
      const uint32_t numItems = reader.ReadUint32();
      const uint32_t itemSize = reader.ReadUint32();
      // The one item must fill the data exactly.
      if (!reader.IsOK() || numItems != 1 || static_cast<uint64_t>(itemSize) + 8 != numBytes) {
        return BadData;
      }
      const Status charged = UnflattenAllocationLimit::ChargeObject(sizeof(ByteBuffer));
      if (charged.IsError()) return charged;
      ByteBufferRef buffer = GetPooledByteBuffer(itemSize, reader.PeekPointer());
      if (!buffer) return OutOfMemory;
      (void)reader.SkipBytes(itemSize);  // present: the item fills the rest of the data
      EmplaceInlineValue<RefCountableRef>(std::move(buffer));
      return StatusOK;
    }
  }
  return BadData;
}

}  // namespace kit_private
}  // namespace kit
