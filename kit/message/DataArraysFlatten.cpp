// The byte form of the data arrays: the layouts of a field's data in a flattened Message, and
// their reading from bytes that came from a peer. Reads never size storage beyond what the bytes
// present can hold, and name their function as the location of their debug lines.

#include <algorithm>
#include <cstdint>

#include "kit/message/DataArrays.h"
#include "kit/message/UnflattenAllocationLimit.h"
#include "kit/message/detail/FlattenedItems.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"

namespace kit {

using kit_private::ReadFlattenedItem;
using kit_private::WriteFlattenedItem;

namespace {

// The location of each reading function's log lines.
template <class T>
struct UnflattenLocation;
// Each kName is the location ReadFixedSizeItems gives LogMessage for its item type; an item type
// without a specialization fails to compile there, since the primary template is only declared.
template <>
struct UnflattenLocation<bool> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<bool>::Unflatten";
};
template <>
struct UnflattenLocation<int8_t> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<char>::Unflatten";
};
template <>
struct UnflattenLocation<int16_t> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<short>::Unflatten";
};
template <>
struct UnflattenLocation<int32_t> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<int>::Unflatten";
};
template <>
struct UnflattenLocation<int64_t> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<__int64>::Unflatten";
};
template <>
struct UnflattenLocation<float> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<float>::Unflatten";
};
template <>
struct UnflattenLocation<double> {
  static constexpr const char* kName = "kit::PrimitiveTypeDataArray<double>::Unflatten";
};
template <>
struct UnflattenLocation<Point> {
  static constexpr const char* kName =
      "kit::FixedSizeFlatObjectArray<class kit::Point,8,1112559188>::Unflatten";
};
template <>
struct UnflattenLocation<Rect> {
  static constexpr const char* kName =
      "kit::FixedSizeFlatObjectArray<class kit::Rect,16,1380270932>::Unflatten";
};

// Log locations of the two reference-array readers below.
constexpr const char* kByteBufferArrayLocation = "kit::ByteBufferDataArray::Unflatten";
constexpr const char* kMessageArrayLocation = "kit::MessageDataArray::Unflatten";

template <class T>
void WriteFixedSizeItems(ByteWriter& writer, const Queue<T>& items, uint32_t maxItems) {
  // No count or size is written: the reader takes the item count from the field's byte count.
  // Example: 5 items with maxItems 3 writes items 0 to 2; Flatten's UINT32_MAX writes them all.
  const uint32_t numItems = std::min(items.GetNumItems(), maxItems);
  for (uint32_t i = 0; i < numItems; ++i) WriteFlattenedItem(writer, items[i]);
}

// Replaces the items with all the items in the reader: its bytes must be a whole number of
// items ("Bad Argument" after the line naming className otherwise).
template <class T>
Status ReadFixedSizeItems(ByteReader& reader, Queue<T>& items, uint32_t itemSize,
                          const void* array, const char* className) {
  // Cleared first so that items of a reused array never stay in front of the ones read.
  items.Clear();
  const uint32_t numBytes = reader.GetNumBytesAvailable();
  // Example for 4-byte items: 12 bytes give 3 items, while 10 bytes leave 2 over and are refused.
  if (numBytes % itemSize != 0) {
    LogMessage(LogLevel::Debug, UnflattenLocation<T>::kName, __LINE__,
               "%s %p:  Unexpected numBytes %u/%u\n", className, array, numBytes, itemSize);
    return BadArgument;
  }
  const uint32_t numItems = numBytes / itemSize;
  // Storage is sized from the bytes present, never from a number inside them, so it can hold no
  // more items than the bytes can fill.
  if (items.EnsureSize(numItems).IsError()) {
    // The reported size is multiplied in size_t so that it does not wrap in 32 bits.
    WarnOutOfMemory(__FILE__, __LINE__, static_cast<size_t>(numItems) * sizeof(T));
    return OutOfMemory;
  }
  for (uint32_t i = 0; i < numItems; ++i) {
    (void)items.AddTail(ReadFlattenedItem<T>(reader));  // room ensured above
  }
  // Whatever the item reads did to the reader's status becomes the result.
  return reader.GetStatus();
}

// The overload is chosen by the array's RefType: flattenable objects report a 32-bit size,
// sub-Messages a 64-bit one. Callers pass only non-empty references.
uint64_t GetItemFlattenedSize64(const FlatCountableRef& item) { return item->FlattenedSize(); }
uint64_t GetItemFlattenedSize64(const MessageRef& item) { return item->FlattenedSize64(); }

}  // namespace

namespace kit_private {

uint32_t AbstractDataArray::FlattenedSize() const {
  return SaturateFlattenedSize(FlattenedSize64());
}

}  // namespace kit_private

// ---- Numbers and booleans ----

template <class NumberType>
uint64_t PrimitiveTypeDataArray<NumberType>::FlattenedSize64() const {
  constexpr uint32_t kItemSize = kit_private::DataArrayItemTraits<NumberType>::kItemSize;
  // Multiplied in 64 bits: 3 int16 items give 6 bytes, and no count times 8 can wrap.
  return static_cast<uint64_t>(this->items_.GetNumItems()) * kItemSize;
}

template <class NumberType>
void PrimitiveTypeDataArray<NumberType>::FlattenAux(ByteWriter& writer, uint32_t maxItems) const {
  WriteFixedSizeItems(writer, this->items_, maxItems);
}

template <class NumberType>
Status PrimitiveTypeDataArray<NumberType>::Unflatten(ByteReader& reader) {
  constexpr uint32_t kItemSize = kit_private::DataArrayItemTraits<NumberType>::kItemSize;
  // The item size comes from the traits, matching what FlattenedSize64 counts per item.
  return ReadFixedSizeItems(reader, this->items_, kItemSize, this, "PrimitiveTypeDataArray");
}

// The member definitions live only in this file, so each number type used by a leaf class is
// instantiated here explicitly.
template uint64_t PrimitiveTypeDataArray<bool>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<bool>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<bool>::Unflatten(ByteReader&);
template uint64_t PrimitiveTypeDataArray<int8_t>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<int8_t>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<int8_t>::Unflatten(ByteReader&);
template uint64_t PrimitiveTypeDataArray<int16_t>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<int16_t>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<int16_t>::Unflatten(ByteReader&);
template uint64_t PrimitiveTypeDataArray<int32_t>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<int32_t>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<int32_t>::Unflatten(ByteReader&);
template uint64_t PrimitiveTypeDataArray<int64_t>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<int64_t>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<int64_t>::Unflatten(ByteReader&);
template uint64_t PrimitiveTypeDataArray<float>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<float>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<float>::Unflatten(ByteReader&);
template uint64_t PrimitiveTypeDataArray<double>::FlattenedSize64() const;
template void PrimitiveTypeDataArray<double>::FlattenAux(ByteWriter&, uint32_t) const;
template Status PrimitiveTypeDataArray<double>::Unflatten(ByteReader&);

// ---- Points and rectangles ----

template <class ItemClass, uint32_t kFlattenedItemSize, uint32_t kTypeCode>
uint64_t FixedSizeFlatObjectArray<ItemClass, kFlattenedItemSize, kTypeCode>::FlattenedSize64()
    const {
  // Example: 2 rectangles take 2 * 16 = 32 bytes; 3 points take 24.
  return static_cast<uint64_t>(this->items_.GetNumItems()) * kFlattenedItemSize;
}

template <class ItemClass, uint32_t kFlattenedItemSize, uint32_t kTypeCode>
void FixedSizeFlatObjectArray<ItemClass, kFlattenedItemSize, kTypeCode>::FlattenAux(
    ByteWriter& writer, uint32_t maxItems) const {
  WriteFixedSizeItems(writer, this->items_, maxItems);
}

template <class ItemClass, uint32_t kFlattenedItemSize, uint32_t kTypeCode>
Status FixedSizeFlatObjectArray<ItemClass, kFlattenedItemSize, kTypeCode>::Unflatten(
    ByteReader& reader) {
  // Bytes that are not a whole number of points or rectangles are refused by the shared reader.
  return ReadFixedSizeItems(reader, this->items_, kFlattenedItemSize, this, "FixedSizeDataArray");
}

// Explicit instantiations for the two leaf classes, whose members are defined only here.
template uint64_t FixedSizeFlatObjectArray<Point, 8, TYPE_POINT>::FlattenedSize64() const;
template void FixedSizeFlatObjectArray<Point, 8, TYPE_POINT>::FlattenAux(ByteWriter&,
                                                                         uint32_t) const;
template Status FixedSizeFlatObjectArray<Point, 8, TYPE_POINT>::Unflatten(ByteReader&);
template uint64_t FixedSizeFlatObjectArray<Rect, 16, TYPE_RECT>::FlattenedSize64() const;
template void FixedSizeFlatObjectArray<Rect, 16, TYPE_RECT>::FlattenAux(ByteWriter&,
                                                                        uint32_t) const;
template Status FixedSizeFlatObjectArray<Rect, 16, TYPE_RECT>::Unflatten(ByteReader&);

// ---- Process-local items: no byte form ----

void PointerDataArray::FlattenAux(ByteWriter& /*writer*/, uint32_t /*maxItems*/) const {
  // Reached only when a caller ignores IsFlattenable; nothing is written.
  KIT_ASSERT(false, "Message::PointerDataArray:FlattenAux()  This method should never be called!");
}

// Pointers from another process would mean nothing here, so pointer-field bytes are never read.
Status PointerDataArray::Unflatten(ByteReader& /*reader*/) { return Unimplemented; }

void TagDataArray::FlattenAux(ByteWriter& /*writer*/, uint32_t /*maxItems*/) const {
  KIT_ASSERT(false, "Message::TagDataArray:FlattenAux()  This method should never be called!");
}

// As for pointers: tag references cannot be rebuilt from bytes.
Status TagDataArray::Unflatten(ByteReader& /*reader*/) { return Unimplemented; }

// ---- Items held by reference: flattenable objects and sub-Messages ----

template <class RefType, uint32_t kTypeCode>
uint64_t FlatCountableRefDataArray<RefType, kTypeCode>::FlattenedSize64() const {
  // Example with byte buffers of 10 and 0 bytes and one empty reference: 4 + (4 + 10) + (4 + 0) =
  // 22. The size covers every item, whatever maxItems a later FlattenAux gets.
  uint64_t size = ShouldWriteNumItems() ? 4 : 0;
  for (const RefType& item : this->items_) {
    if (item) size += 4 + GetItemFlattenedSize64(item);
  }
  return size;
}

template <class RefType, uint32_t kTypeCode>
void FlatCountableRefDataArray<RefType, kTypeCode>::FlattenAux(ByteWriter& writer,
                                                               uint32_t maxItems) const {
  // The count says how many items were written, which only the walk below finds out.
  const bool writeCount = ShouldWriteNumItems();
  // Four bytes are reserved at the current position and filled at the end with the number of items
  // written.
  const uint32_t countPosition = writer.GetPosition();
  if (writeCount) writer.Skip(4);
  const uint32_t numItems = std::min(this->items_.GetNumItems(), maxItems);
  uint32_t numWritten = 0;
  for (uint32_t i = 0; i < numItems; ++i) {
    const RefType& item = this->items_[i];
    // Empty references are skipped and not counted. Example: items a, empty, b, c with maxItems 3
    // write a and b with a count of 2.
    if (!item) continue;
    // The size handed over is the one FlattenedSize64 adds up for this item.
    kit_private::WriteSizedFlattenable(writer, *item, GetItemFlattenedSize64(item));
    ++numWritten;
  }
  if (writeCount) writer.WriteUint32At(countPosition, numWritten);
}

// Instantiations for ByteBufferDataArray and MessageDataArray, the two leaves of this template.
template uint64_t FlatCountableRefDataArray<FlatCountableRef, TYPE_RAW_DATA>::FlattenedSize64()
    const;
template void FlatCountableRefDataArray<FlatCountableRef, TYPE_RAW_DATA>::FlattenAux(
    ByteWriter&, uint32_t) const;
template uint64_t FlatCountableRefDataArray<MessageRef, TYPE_MESSAGE>::FlattenedSize64() const;
template void FlatCountableRefDataArray<MessageRef, TYPE_MESSAGE>::FlattenAux(ByteWriter&,
                                                                             uint32_t) const;

Status ByteBufferDataArray::Unflatten(ByteReader& reader) {
  items_.Clear();
  // Fewer than four bytes for the count gives BadData, with the array still empty.
  const uint32_t numItems = reader.ReadUint32();
  if (!reader.IsOK()) return BadData;
  // No storage is sized for numItems: the array grows with items that really arrived, and each
  // of them takes at least its size word, so the loop ends with the bytes.
  for (uint32_t i = 0; i < numItems; ++i) {
    const uint32_t itemSize = reader.ReadUint32();
    if (!reader.IsOK()) return BadData;
    // Example: with 6 bytes left, a size word of 10 is BadData; a size word of 0 passes the check.
    const uint32_t available = reader.GetNumBytesAvailable();
    if (itemSize > available) {
      LogMessage(LogLevel::Debug, kByteBufferArrayLocation, __LINE__,
                 "ByteBufferDataArray %p:  Item #%u/%u size too large (numBytesAvailable=%u, "
                 "readFs=%u)\n",
                 static_cast<const void*>(this), i, numItems, available, itemSize);
      return BadData;
    }
    // Each buffer is charged to UnflattenAllocationLimit before it is made; a refused charge ends
    // the read with that error, and the items read so far are kept.
    const Status charged = UnflattenAllocationLimit::ChargeObject(sizeof(ByteBuffer));
    if (charged.IsError()) return charged;
    // PeekPointer is taken before SkipBytes moves past the item, so the buffer is given this
    // item's bytes.
    const ByteBufferRef buffer = GetPooledByteBuffer(itemSize, reader.PeekPointer());
    if (!buffer) return OutOfMemory;
    (void)reader.SkipBytes(itemSize);  // present: checked above
    if (items_.AddTail(FlatCountableRef(buffer)).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return OutOfMemory;
    }
  }
  return StatusOK;
}

Status MessageDataArray::Unflatten(ByteReader& reader) {
  items_.Clear();
  // There is no count word: sub-Messages are read until the bytes run out.
  while (reader.GetNumBytesAvailable() > 0) {
    const uint32_t messageSize = reader.ReadUint32();
    if (!reader.IsOK()) return BadData;
    const uint32_t available = reader.GetNumBytesAvailable();
    // Example: with 20 bytes left after the size word, a size of 30 is BadData before any Message
    // is taken from the pool.
    if (messageSize > available) {
      LogMessage(LogLevel::Debug, kMessageArrayLocation, __LINE__,
                 "MessageDataArray %p:  Sub-message size too large (numBytesAvailable=%u, "
                 "readFS=%u)\n",
                 static_cast<const void*>(this), available, messageSize);
      return BadData;
    }
    // A fresh pooled Message per item; if the pool has none, the read ends with OutOfMemory.
    MessageRef message = GetMessageFromPool(0);
    if (!message) return OutOfMemory;
    // The reader moves on by what the sub-Message read, which for well-formed bytes is all
    // messageSize of them; any rest is read as the next size word.
    ByteReader part = reader.Narrow(messageSize);
    Status status = message->Unflatten(part);
    // Reads past the narrowed part fail in part's status, so that status is merged with the
    // Message's own result.
    status |= part.GetStatus();
    reader.AdvancePast(part);
    // A failed sub-Message is not added; the ones before it stay.
    if (status.IsError()) return status;
    if (items_.AddTail(std::move(message)).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return OutOfMemory;
    }
  }
  return StatusOK;
}

// ---- Texts ----

uint64_t StringDataArray::FlattenedSize64() const {
  // The count word plus each text's size. By the header's layout, items "ab" and "" give 4 + (4 +
  // 2 + 1) + (4 + 0 + 1) = 16. Every item counts, whatever maxItems a later write gets.
  uint64_t size = 4;
  for (const String& text : items_) size += kit_private::GetFlattenedTextSize(text);
  return size;
}

void StringDataArray::FlattenAux(ByteWriter& writer, uint32_t maxItems) const {
  const uint32_t numItems = std::min(items_.GetNumItems(), maxItems);
  // The count is the limited number, and unlike the reference arrays it includes every written
  // item, empty texts too.
  writer.WriteUint32(numItems);
  for (uint32_t i = 0; i < numItems; ++i) kit_private::WriteFlattenedText(writer, items_[i]);
}

Status StringDataArray::Unflatten(ByteReader& reader) {
  // Cleared first, as in every reader here.
  items_.Clear();
  const uint32_t numItems = reader.ReadUint32();
  if (!reader.IsOK()) return BadData;
  // Every string takes at least its length word: a larger count cannot be true, and storage
  // sized for it would let four bytes of input ask for gigabytes.
  if (numItems > reader.GetNumBytesAvailable() / 4) return BadData;
  // Charged against UnflattenAllocationLimit in 64 bits, before any storage is sized.
  const Status charged = UnflattenAllocationLimit::Charge(static_cast<uint64_t>(numItems) * sizeof(String));
  if (charged.IsError()) return charged;
  if (items_.EnsureSize(numItems).IsError()) {
    WarnOutOfMemory(__FILE__, __LINE__, static_cast<size_t>(numItems) * sizeof(String));
    return OutOfMemory;
  }
  for (uint32_t i = 0; i < numItems; ++i) {
    String text;
    // A bad text ends the read with BadData; the texts read before it stay.
    if (kit_private::ReadFlattenedText(reader, text).IsError()) return BadData;
    (void)items_.AddTail(std::move(text));  // room ensured above
  }
  return StatusOK;
}

}  // namespace kit
