/*
 * Builds and copies data arrays through the per-class pools, and compares items held by reference.
 * CreateDataArray maps a type code to an empty array from the matching leaf's pool, and sends
 * every other code to a byte-buffer array that records that code. Clone takes a pooled array and
 * fills it with CopyItemsFrom, so references are shared rather than deep-copied. The two reference
 * arrays override IsEqualTo so that byte buffers compare by content and sub-Messages by Message
 * equality, where the generic version compares references by identity.
 */
#include "kit/message/DataArrays.h"

#include "kit/support/ByteBuffer.h"
#include "kit/support/Log.h"

namespace kit {

namespace kit_private {

// Identity comes first, so two empty references (two nulls) match here. Past that, only two byte
// buffers can be equal, by content; any other pair of distinct objects differs.
bool ObjectItemsEqual(const RefCountable* a, const RefCountable* b) {
  if (a == b) return true;
  const auto* bufferA = dynamic_cast<const ByteBuffer*>(a);
  const auto* bufferB = dynamic_cast<const ByteBuffer*>(b);
  return bufferA != nullptr && bufferB != nullptr && *bufferA == *bufferB;
}

bool MessageItemsEqual(const Message* a, const Message* b) {
  // When either is null, the pair is equal only if both are null; otherwise Message equality
  // decides.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

}  // namespace kit_private

namespace {

using kit_private::AbstractDataArrayRef;

// A pooled copy of the source holding the same items (references shared, not copied).
template <class Leaf>
Ref<Leaf> CloneFromPool(const Leaf& source) {
  // An empty reference from the pool goes straight back to the caller.
  Ref<Leaf> copy = GetDataArrayPool<Leaf>().ObtainRef();
  if (!copy) return copy;
  const Status status = copy->CopyItemsFrom(source);
  if (status.IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return Ref<Leaf>(status);  // the half-filled copy goes back to its pool
  }
  return copy;
}

template <class Leaf>
AbstractDataArrayRef ObtainEmpty() {
  return AbstractDataArrayRef(GetDataArrayPool<Leaf>().ObtainRef());
}

}  // namespace

AbstractDataArrayRef BoolDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef Int8DataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef Int16DataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef Int32DataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef Int64DataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef FloatDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef DoubleDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef PointerDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef TagDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef PointDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef RectDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef StringDataArray::Clone() const { return CloneFromPool(*this); }
AbstractDataArrayRef MessageDataArray::Clone() const { return CloneFromPool(*this); }

// CopyItemsFrom copies items only, and a pooled array's code is TYPE_RAW_DATA after ResetForPool,
// so the source field's own code is set again here.
AbstractDataArrayRef ByteBufferDataArray::Clone() const {
  Ref<ByteBufferDataArray> copy = CloneFromPool(*this);
  if (copy) copy->SetTypeCode(typeCode_);
  return copy;
}

// Equal when other is a byte-buffer array with at least as many items, and each of this array's
// items matches other's at the same index; extra items in other are ignored. Example: 2 items
// against 3 compares indices 1 and 0 only.
bool ByteBufferDataArray::IsEqualTo(const kit_private::AbstractDataArray* other) const {
  const auto* same = dynamic_cast<const ByteBufferDataArray*>(other);
  if (same == nullptr) return false;
  const uint32_t numItems = items_.GetNumItems();
  if (same->items_.GetNumItems() < numItems) return false;
  for (uint32_t i = numItems; i > 0; --i) {
    if (!kit_private::ObjectItemsEqual(items_[i - 1].get(), same->items_[i - 1].get()))
      return false;
  }
  return true;
}

// As the byte-buffer version, but items compare as sub-Messages, so two distinct Messages with
// equal contents match.
bool MessageDataArray::IsEqualTo(const kit_private::AbstractDataArray* other) const {
  const auto* same = dynamic_cast<const MessageDataArray*>(other);
  if (same == nullptr) return false;
  const uint32_t numItems = items_.GetNumItems();
  if (same->items_.GetNumItems() < numItems) return false;
  for (uint32_t i = numItems; i > 0; --i) {
    if (!kit_private::MessageItemsEqual(items_[i - 1].get(), same->items_[i - 1].get()))
      return false;
  }
  return true;
}

AbstractDataArrayRef CreateDataArray(uint32_t typeCode) {
  switch (typeCode) {
    case TYPE_BOOL:
      return ObtainEmpty<BoolDataArray>();
    case TYPE_POINT:
      return ObtainEmpty<PointDataArray>();
    case TYPE_INT8:
      return ObtainEmpty<Int8DataArray>();
    case TYPE_STRING:
      return ObtainEmpty<StringDataArray>();
    case TYPE_DOUBLE:
      return ObtainEmpty<DoubleDataArray>();
    case TYPE_FLOAT:
      return ObtainEmpty<FloatDataArray>();
    case TYPE_INT64:
      return ObtainEmpty<Int64DataArray>();
    case TYPE_INT32:
      return ObtainEmpty<Int32DataArray>();
    case TYPE_MESSAGE:
      return ObtainEmpty<MessageDataArray>();
    case TYPE_TAG:
      return ObtainEmpty<TagDataArray>();
    case TYPE_POINTER:
      return ObtainEmpty<PointerDataArray>();
    case TYPE_RECT:
      return ObtainEmpty<RectDataArray>();
    case TYPE_INT16:
      return ObtainEmpty<Int16DataArray>();
    default: {
      // A code not listed above; the array keeps it so that TypeCode reports the field's own code.
      // An empty reference from the pool is returned as is.
      Ref<ByteBufferDataArray> array = GetDataArrayPool<ByteBufferDataArray>().ObtainRef();
      if (array) array->SetTypeCode(typeCode);
      return AbstractDataArrayRef(array);
    }
  }
}

}  // namespace kit
