#ifndef KIT_MESSAGE_ABSTRACTDATAARRAY_H
#define KIT_MESSAGE_ABSTRACTDATAARRAY_H

#include <cstdint>

#include "kit/support/Flattenable.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace kit {

class ByteWriter;
class String;

namespace kit_private {

class AbstractDataArray;
using AbstractDataArrayRef = Ref<AbstractDataArray>;

// The items of a Message field that holds more than one (or, restored from bytes, zero) items:
// a reference-counted, pooled array of one item type, shareable between fields until a field
// asks for a private copy (MessageField::EnsurePrivate). One leaf class per item type
// (DataArrays.h); the pools empty an array when it comes back.
//
// Item pointers: every add, prepend and replace takes a pointer to one item of the class's item
// type (a null pointer stands for the default item) and numBytes, which must equal the class's
// item size (DataArrays.h). For the reference classes the pointer is to a reference object
// (MessageRef, RefCountableRef or FlatCountableRef), never to raw bytes. Indices count from 0.
class AbstractDataArray : public FlatCountable {
 public:
  ~AbstractDataArray() override = default;

  // "Bad Argument" for a wrong numBytes, "Out of Memory" when the storage cannot grow; the array
  // is unchanged on failure.
  virtual Status AddDataItem(const void* item, uint32_t numBytes) = 0;
  // "Bad Argument" for an index not below the count; later items move down.
  virtual Status RemoveDataItem(uint32_t index) = 0;
  // As AddDataItem, but the item goes to index 0.
  virtual Status PrependDataItem(const void* item, uint32_t numBytes) = 0;
  // Removes every item; with releaseCachedBuffers the storage is freed too.
  virtual void Clear(bool releaseCachedBuffers) = 0;
  // Lays the items out contiguously in index order, so that the address of item 0 is a plain
  // array of all items.
  virtual void Normalize() = 0;
  // Sorts the items in [from, min(to, count)) by the class's order; nothing when from is not
  // below that bound.
  virtual void Sort(uint32_t from, uint32_t to) = 0;
  // "Data not Found" (outItem untouched) for an index not below the count; otherwise outItem
  // points at the stored item until the array changes.
  virtual Status FindDataItem(uint32_t index, const void** outItem) const = 0;
  // "Bad Argument" for a wrong numBytes or an index not below the count.
  virtual Status ReplaceDataItem(uint32_t index, const void* item, uint32_t numBytes) = 0;
  // The size of item index (callers pass an index below the count).
  virtual uint32_t GetItemSize(uint32_t index) const = 0;
  virtual uint32_t GetNumItems() const = 0;
  // The checksum of a field holding these items: TypeCode() + count + the sum over the items of
  // (index + 1) * the item's checksum, wrapping in 32 bits. countNonFlattenableFields is passed
  // on to sub-Messages (Message::CalculateChecksum).
  virtual uint32_t CalculateChecksum(bool countNonFlattenableFields) const = 0;
  virtual bool ElementsAreFixedSize() const = 0;
  // A copy from the class's pool holding the same items: values copied, references shared.
  // The empty reference ("Out of Memory", after the out-of-memory line) when none can be had.
  virtual AbstractDataArrayRef Clone() const = 0;
  // False for the process-local kinds (pointers and tags), whose fields are never flattened.
  virtual bool IsFlattenable() const = 0;
  // Appends one dump line per item (Message::AddToString gives the layout).
  virtual void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const = 0;
  // The item as a reference for the classes that hold references; the empty reference otherwise.
  virtual RefCountableRef GetItemAtAsRefCountableRef(uint32_t index) const;
  // Writes the first min(count, maxItems) items in the field layout of the byte form.
  virtual void FlattenAux(ByteWriter& writer, uint32_t maxItems) const = 0;
  // The exact number of bytes FlattenAux writes without an item limit, summed in 64 bits so that
  // no count of items can wrap it.
  virtual uint64_t FlattenedSize64() const = 0;
  // Item-wise equality with an array of the same class that holds at least as many items.
  virtual bool IsEqualTo(const AbstractDataArray* other) const = 0;

  // Flattenable: arrays never have a fixed size; Flatten writes every item. FlattenedSize is
  // FlattenedSize64, or UINT32_MAX for items too big for the 32-bit sizes of the byte form.
  bool IsFixedSize() const override { return false; }
  uint32_t FlattenedSize() const override;
  void Flatten(ByteWriter& writer) const override;
};

}  // namespace kit_private
}  // namespace kit

#endif
