// The item operations of Message: add, prepend, replace, find and remove by type, raw bytes,
// flattenable objects and tags.

#include <cstring>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/support/ByteBuffer.h"

namespace kit {

using kit_private::GetItemKind;
using kit_private::GetItemSizeOfKind;
using kit_private::ItemKind;
using kit_private::MessageField;

namespace {

// The one text held by up to numBytes bytes: it ends at the first NUL, or after numBytes bytes
// when they hold none (peer and caller bytes need not be terminated).
String TextFromBytes(const void* data, uint32_t numBytes) {
  // Null data gives an empty String. Example: the 5 bytes a b NUL c d give "ab"; the 3 bytes a b c
  // with no NUL give "abc", with all three kept.
  if (data == nullptr) return String();
  const char* text = static_cast<const char*>(data);
  const void* nul = std::memchr(text, 0, numBytes);
  const uint32_t length =
      nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : numBytes;
  return String(text, length);
}

// Raw bytes are cut into value items or copied into byte buffers; they never become references
// (a sub-Message or tag made from bytes would be a forged object pointer), and TYPE_ANY names
// no type to cut them by.
bool RawDataAllowed(uint32_t typeCode) {
  const ItemKind kind = GetItemKind(typeCode);
  return typeCode != TYPE_ANY && kind != ItemKind::Message && kind != ItemKind::Tag;
}

// The item size by which raw bytes are cut: the element size, or all bytes for object kinds.
uint32_t RawItemSize(uint32_t typeCode, uint32_t numBytes) {
  // For a type whose element size is 4, 12 bytes are cut into 3 items. An object kind, with
  // element size 0, takes all numBytes as a single item.
  const uint32_t elementSize = GetElementSize(typeCode);
  return elementSize != 0 ? elementSize : numBytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Generic add, replace and find

template <class T>
Status Message::AddItem(const String& name, uint32_t typeCode, const T& item, bool prepend) {
  // A null result from GetOrCreateMessageField is reported as Type Mismatch. The item size comes
  // from the kind, not sizeof(T), so T must be the type the kind stores: a MessageRef for
  // TYPE_MESSAGE, a RefCountableRef for TYPE_TAG, a FlatCountableRef for object codes.
  MessageField* field = GetOrCreateMessageField(name, typeCode);
  if (field == nullptr) return TypeMismatch;
  const uint32_t itemSize = GetItemSizeOfKind(GetItemKind(typeCode));
  return prepend ? field->PrependDataItem(&item, itemSize) : field->AddDataItem(&item, itemSize);
}

template <class T>
Status Message::ReplaceItem(bool okayToAdd, const String& name, uint32_t typeCode, uint32_t index,
                            const T& item) {
  // With okayToAdd, a missing field or an index past the end appends instead: a field of 2 items
  // given index 5 gets the item as its index 2. Without okayToAdd, a missing field gives Data not
  // Found, and a bad index gets whatever the field's ReplaceDataItem returns.
  MessageField* field = GetMessageField(name, typeCode);
  if (okayToAdd && (field == nullptr || index >= field->GetNumItems())) {
    // Appended whatever the index was; a name held by another type gives "Type Mismatch".
    return AddItem(name, typeCode, item, false);
  }
  if (field == nullptr) return DataNotFound;
  return field->ReplaceDataItem(index, &item, GetItemSizeOfKind(GetItemKind(typeCode)));
}

// Copies itemSize raw bytes from the found item into out, and memcpy needs no alignment. Callers
// pass sizeof(out), which must match the stored item's size. out is written only on success.
Status Message::FindDataItemAux(const String& name, uint32_t index, uint32_t typeCode, void* out,
                                uint32_t itemSize) const {
  const MessageField* field = GetMessageField(name, typeCode);
  if (field == nullptr) return DataNotFound;
  const void* item = nullptr;
  const Status status = field->FindDataItem(index, &item);
  if (status.IsError()) return status;
  std::memcpy(out, item, itemSize);
  return StatusOK;
}

// Null when GetMessageField finds no field for the name and type code, or when index is past the
// field's last item.
const MessageField* Message::GetFieldWithItem(const String& name, uint32_t typeCode,
                                              uint32_t index) const {
  const MessageField* field = GetMessageField(name, typeCode);
  return (field != nullptr && index < field->GetNumItems()) ? field : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Add and prepend

Status Message::AddBool(const String& name, bool value) {
  // Each Add passes the value's address with prepend false; AddItem sizes it by the type code's
  // kind.
  return AddItem(name, TYPE_BOOL, value, false);
}
Status Message::AddInt8(const String& name, int8_t value) {
  return AddItem(name, TYPE_INT8, value, false);
}
Status Message::AddInt16(const String& name, int16_t value) {
  return AddItem(name, TYPE_INT16, value, false);
}
Status Message::AddInt32(const String& name, int32_t value) {
  return AddItem(name, TYPE_INT32, value, false);
}
Status Message::AddInt64(const String& name, int64_t value) {
  return AddItem(name, TYPE_INT64, value, false);
}
Status Message::AddFloat(const String& name, float value) {
  return AddItem(name, TYPE_FLOAT, value, false);
}
Status Message::AddDouble(const String& name, double value) {
  return AddItem(name, TYPE_DOUBLE, value, false);
}
Status Message::AddPointer(const String& name, void* value) {
  return AddItem(name, TYPE_POINTER, value, false);
}
Status Message::AddPoint(const String& name, const Point& value) {
  return AddItem(name, TYPE_POINT, value, false);
}
Status Message::AddRect(const String& name, const Rect& value) {
  return AddItem(name, TYPE_RECT, value, false);
}
// The String object itself is passed, and the field reads it as a String item.
Status Message::AddString(const String& name, const String& value) {
  return AddItem(name, TYPE_STRING, value, false);
}

// A null reference is refused before any field is created for the name, so this call never stores
// an empty sub-Message.
Status Message::AddMessage(const String& name, const MessageRef& value) {
  if (!value) return BadArgument;
  return AddItem(name, TYPE_MESSAGE, value, false);
}

// A null tag is likewise refused before a field is made.
Status Message::AddTag(const String& name, const RefCountableRef& value) {
  if (!value) return BadArgument;
  return AddItem(name, TYPE_TAG, value, false);
}

// The Prepend methods differ from the Adds only in passing prepend true; on an empty or new field
// the item simply becomes the field's one item.
Status Message::PrependBool(const String& name, bool value) {
  return AddItem(name, TYPE_BOOL, value, true);
}
Status Message::PrependInt8(const String& name, int8_t value) {
  return AddItem(name, TYPE_INT8, value, true);
}
Status Message::PrependInt16(const String& name, int16_t value) {
  return AddItem(name, TYPE_INT16, value, true);
}
Status Message::PrependInt32(const String& name, int32_t value) {
  return AddItem(name, TYPE_INT32, value, true);
}
Status Message::PrependInt64(const String& name, int64_t value) {
  return AddItem(name, TYPE_INT64, value, true);
}
Status Message::PrependFloat(const String& name, float value) {
  return AddItem(name, TYPE_FLOAT, value, true);
}
Status Message::PrependDouble(const String& name, double value) {
  return AddItem(name, TYPE_DOUBLE, value, true);
}
Status Message::PrependPointer(const String& name, void* value) {
  return AddItem(name, TYPE_POINTER, value, true);
}
Status Message::PrependPoint(const String& name, const Point& value) {
  return AddItem(name, TYPE_POINT, value, true);
}
Status Message::PrependRect(const String& name, const Rect& value) {
  return AddItem(name, TYPE_RECT, value, true);
}
Status Message::PrependString(const String& name, const String& value) {
  return AddItem(name, TYPE_STRING, value, true);
}

Status Message::PrependMessage(const String& name, const MessageRef& value) {
  if (!value) return BadArgument;
  return AddItem(name, TYPE_MESSAGE, value, true);
}

Status Message::PrependTag(const String& name, const RefCountableRef& value) {
  if (!value) return BadArgument;
  return AddItem(name, TYPE_TAG, value, true);
}

// ---------------------------------------------------------------------------------------------
// Replace

Status Message::ReplaceBool(bool okayToAdd, const String& name, uint32_t index, bool value) {
  // Each Replace hands its type code and index to ReplaceItem, which may append instead when
  // okayToAdd is set.
  return ReplaceItem(okayToAdd, name, TYPE_BOOL, index, value);
}
Status Message::ReplaceInt8(bool okayToAdd, const String& name, uint32_t index, int8_t value) {
  return ReplaceItem(okayToAdd, name, TYPE_INT8, index, value);
}
Status Message::ReplaceInt16(bool okayToAdd, const String& name, uint32_t index, int16_t value) {
  return ReplaceItem(okayToAdd, name, TYPE_INT16, index, value);
}
Status Message::ReplaceInt32(bool okayToAdd, const String& name, uint32_t index, int32_t value) {
  return ReplaceItem(okayToAdd, name, TYPE_INT32, index, value);
}
Status Message::ReplaceInt64(bool okayToAdd, const String& name, uint32_t index, int64_t value) {
  return ReplaceItem(okayToAdd, name, TYPE_INT64, index, value);
}
Status Message::ReplaceFloat(bool okayToAdd, const String& name, uint32_t index, float value) {
  return ReplaceItem(okayToAdd, name, TYPE_FLOAT, index, value);
}
Status Message::ReplaceDouble(bool okayToAdd, const String& name, uint32_t index, double value) {
  return ReplaceItem(okayToAdd, name, TYPE_DOUBLE, index, value);
}
Status Message::ReplacePointer(bool okayToAdd, const String& name, uint32_t index, void* value) {
  return ReplaceItem(okayToAdd, name, TYPE_POINTER, index, value);
}
Status Message::ReplacePoint(bool okayToAdd, const String& name, uint32_t index,
                             const Point& value) {
  return ReplaceItem(okayToAdd, name, TYPE_POINT, index, value);
}
Status Message::ReplaceRect(bool okayToAdd, const String& name, uint32_t index, const Rect& value) {
  return ReplaceItem(okayToAdd, name, TYPE_RECT, index, value);
}
Status Message::ReplaceString(bool okayToAdd, const String& name, uint32_t index,
                              const String& value) {
  return ReplaceItem(okayToAdd, name, TYPE_STRING, index, value);
}
// A null reference is refused even with okayToAdd, before the field is looked up.
Status Message::ReplaceMessage(bool okayToAdd, const String& name, uint32_t index,
                               const MessageRef& value) {
  if (!value) return BadArgument;
  return ReplaceItem(okayToAdd, name, TYPE_MESSAGE, index, value);
}
Status Message::ReplaceTag(bool okayToAdd, const String& name, uint32_t index,
                           const RefCountableRef& value) {
  if (!value) return BadArgument;
  return ReplaceItem(okayToAdd, name, TYPE_TAG, index, value);
}

// ---------------------------------------------------------------------------------------------
// Find

Status Message::FindBool(const String& name, uint32_t index, bool& out) const {
  // Copies the stored item's bytes into out; out stays as it was on any error.
  return FindDataItemAux(name, index, TYPE_BOOL, &out, sizeof(out));
}
Status Message::FindInt8(const String& name, uint32_t index, int8_t& out) const {
  return FindDataItemAux(name, index, TYPE_INT8, &out, sizeof(out));
}
Status Message::FindInt16(const String& name, uint32_t index, int16_t& out) const {
  return FindDataItemAux(name, index, TYPE_INT16, &out, sizeof(out));
}
Status Message::FindInt32(const String& name, uint32_t index, int32_t& out) const {
  return FindDataItemAux(name, index, TYPE_INT32, &out, sizeof(out));
}
Status Message::FindInt64(const String& name, uint32_t index, int64_t& out) const {
  return FindDataItemAux(name, index, TYPE_INT64, &out, sizeof(out));
}
Status Message::FindFloat(const String& name, uint32_t index, float& out) const {
  return FindDataItemAux(name, index, TYPE_FLOAT, &out, sizeof(out));
}
Status Message::FindDouble(const String& name, uint32_t index, double& out) const {
  return FindDataItemAux(name, index, TYPE_DOUBLE, &out, sizeof(out));
}
// Copies the stored pointer value itself, not what it points at.
Status Message::FindPointer(const String& name, uint32_t index, void*& out) const {
  return FindDataItemAux(name, index, TYPE_POINTER, &out, sizeof(out));
}

// Gives Data not Found for a missing name or an index past the end, since GetFieldWithItem checks
// both before the Point is copied out.
Status Message::FindPoint(const String& name, uint32_t index, Point& out) const {
  const MessageField* field = GetFieldWithItem(name, TYPE_POINT, index);
  if (field == nullptr) return DataNotFound;
  out = field->GetItemAtAsPoint(index);
  return StatusOK;
}

Status Message::FindRect(const String& name, uint32_t index, Rect& out) const {
  const MessageField* field = GetFieldWithItem(name, TYPE_RECT, index);
  if (field == nullptr) return DataNotFound;
  out = field->GetItemAtAsRect(index);
  return StatusOK;
}

// out points at the String inside the field and is valid only until that field changes or is
// removed.
Status Message::FindString(const String& name, uint32_t index, const String*& out) const {
  const MessageField* field = GetFieldWithItem(name, TYPE_STRING, index);
  if (field == nullptr) return DataNotFound;
  out = &field->GetItemAtAsString(index);
  return StatusOK;
}

// The char pointer comes from the same String and has the same lifetime; out is untouched on
// error.
Status Message::FindString(const String& name, uint32_t index, const char*& out) const {
  const String* text = nullptr;
  const Status status = FindString(name, index, text);
  if (status.IsOK()) out = text->Cstr();
  return status;
}

// Copies the text, so the result outlives the field.
Status Message::FindString(const String& name, uint32_t index, String& out) const {
  const String* text = nullptr;
  const Status status = FindString(name, index, text);
  if (status.IsOK()) out = *text;
  return status;
}

// An empty reference item gives Bad Object, and an item that is not a Message gives Type Mismatch.
// out changes only on success.
Status Message::FindMessage(const String& name, uint32_t index, MessageRef& out) const {
  const MessageField* field = GetFieldWithItem(name, TYPE_MESSAGE, index);
  if (field == nullptr) return DataNotFound;
  const RefCountableRef item = field->GetItemAtAsRefCountableRef(index);
  if (!item) return BadObject;
  MessageRef message = DynamicCastRef<Message>(item);
  if (!message) return TypeMismatch;
  out = std::move(message);
  return StatusOK;
}

// Converts the result of the MessageRef overload; out is untouched on error.
Status Message::FindMessage(const String& name, uint32_t index, ConstMessageRef& out) const {
  MessageRef message;
  const Status status = FindMessage(name, index, message);
  if (status.IsOK()) out = std::move(message);
  return status;
}

// The reference may be empty, for instance for an inline tag set from a null item, and the call
// still reports success.
Status Message::FindTag(const String& name, uint32_t index, RefCountableRef& out) const {
  const MessageField* field = GetFieldWithItem(name, TYPE_TAG, index);
  if (field == nullptr) return DataNotFound;
  out = field->GetItemAtAsRefCountableRef(index);
  return StatusOK;
}

// ---------------------------------------------------------------------------------------------
// Get with default

bool Message::GetBool(const String& name, bool defaultValue, uint32_t index) const {
  // Each Get yields defaultValue whenever its Find fails: a missing name, a field of another type,
  // or an index past the end.
  bool value = defaultValue;
  return FindBool(name, index, value).IsOK() ? value : defaultValue;
}
int8_t Message::GetInt8(const String& name, int8_t defaultValue, uint32_t index) const {
  int8_t value = defaultValue;
  return FindInt8(name, index, value).IsOK() ? value : defaultValue;
}
int16_t Message::GetInt16(const String& name, int16_t defaultValue, uint32_t index) const {
  int16_t value = defaultValue;
  return FindInt16(name, index, value).IsOK() ? value : defaultValue;
}
int32_t Message::GetInt32(const String& name, int32_t defaultValue, uint32_t index) const {
  int32_t value = defaultValue;
  return FindInt32(name, index, value).IsOK() ? value : defaultValue;
}
int64_t Message::GetInt64(const String& name, int64_t defaultValue, uint32_t index) const {
  int64_t value = defaultValue;
  return FindInt64(name, index, value).IsOK() ? value : defaultValue;
}
float Message::GetFloat(const String& name, float defaultValue, uint32_t index) const {
  float value = defaultValue;
  return FindFloat(name, index, value).IsOK() ? value : defaultValue;
}
double Message::GetDouble(const String& name, double defaultValue, uint32_t index) const {
  double value = defaultValue;
  return FindDouble(name, index, value).IsOK() ? value : defaultValue;
}

// ---------------------------------------------------------------------------------------------
// Remove one item

Status Message::RemoveData(const String& name, uint32_t index) {
  // Looked up with TYPE_ANY, so an item can be removed by name whatever the field's type.
  MessageField* field = GetMessageField(name, TYPE_ANY);
  if (field == nullptr) return DataNotFound;
  const Status status = field->RemoveDataItem(index);
  // A field without items has no business in the table (it would flatten as an empty entry).
  if (field->GetNumItems() == 0) (void)RemoveName(name);
  // The removal's own status is returned, even when the name was dropped as well.
  return status;
}

// ---------------------------------------------------------------------------------------------
// Raw bytes

Status Message::AddData(const String& name, uint32_t typeCode, const void* data,
                        uint32_t numBytes) {
  // AddData and PrependData share AddOrPrependData and differ only in the prepend flag.
  return AddOrPrependData(name, typeCode, data, numBytes, false);
}

Status Message::PrependData(const String& name, uint32_t typeCode, const void* data,
                            uint32_t numBytes) {
  return AddOrPrependData(name, typeCode, data, numBytes, true);
}

Status Message::AddOrPrependData(const String& name, uint32_t typeCode, const void* data,
                                 uint32_t numBytes, bool prepend) {
  // Zero bytes, TYPE_ANY, and sub-Message or tag codes are refused before any field is created.
  if (numBytes == 0 || !RawDataAllowed(typeCode)) return BadArgument;
  // A String is one item: the text up to the first NUL. Bytes a b NUL c d therefore add just "ab",
  // and the rest is dropped.
  if (typeCode == TYPE_STRING)
    return AddItem(name, TYPE_STRING, TextFromBytes(data, numBytes), prepend);

  const uint32_t itemSize = RawItemSize(typeCode, numBytes);
  // A length that is not a whole number of items is refused: 10 bytes at element size 4 give Bad
  // Argument before the field exists. For an object kind itemSize equals numBytes, so this check
  // always passes.
  if (numBytes % itemSize != 0) return BadArgument;
  MessageField* field = GetOrCreateMessageField(name, typeCode);
  if (field == nullptr) return TypeMismatch;

  // An object kind gets each item as a pooled ByteBuffer made from its bytes, held through a
  // FlatCountableRef. Value kinds pass their bytes to the field directly.
  const bool objectKind = GetElementSize(typeCode) == 0;
  const uint32_t numItems = numBytes / itemSize;
  // Items are added one at a time; on an error the loop stops, and items already added stay in the
  // field.
  for (uint32_t i = 0; i < numItems; ++i) {
    const uint8_t* bytes =
        data != nullptr ? static_cast<const uint8_t*>(data) + i * itemSize : nullptr;
    Status status;
    if (objectKind) {
      const ByteBufferRef buffer = GetPooledByteBuffer(itemSize, bytes);
      // A failed buffer returns its own status; items added in earlier rounds stay.
      if (!buffer) return buffer.GetStatus();
      // Sized by the Object kind rather than itemSize, because the field stores the reference to
      // the buffer, not the bytes.
      const FlatCountableRef object(buffer);
      status = prepend ? field->PrependDataItem(&object, GetItemSizeOfKind(ItemKind::Object))
                       : field->AddDataItem(&object, GetItemSizeOfKind(ItemKind::Object));
    } else {
      status =
          prepend ? field->PrependDataItem(bytes, itemSize) : field->AddDataItem(bytes, itemSize);
    }
    if (status.IsError()) return status;
  }
  return StatusOK;
}

// Replaces consecutive items from index on: the k-th item cut from data goes to index + k, so 3
// items at index 1 replace indexes 1, 2 and 3. An error stops the loop and leaves the earlier
// replacements in place.
Status Message::ReplaceData(bool okayToAdd, const String& name, uint32_t typeCode, uint32_t index,
                            const void* data, uint32_t numBytes) {
  if (!RawDataAllowed(typeCode)) return BadArgument;
  if (typeCode == TYPE_STRING) {
    // A String replaces one item with the text up to the first NUL. It goes through ReplaceString,
    // so okayToAdd is honoured the same way.
    return ReplaceString(okayToAdd, name, index, TextFromBytes(data, numBytes));
  }
  MessageField* field = GetMessageField(name, typeCode);
  if (okayToAdd && (field == nullptr || index >= field->GetNumItems())) {
    // With okayToAdd and no item at index, every item cut from data is appended instead, whatever
    // index was.
    return AddData(name, typeCode, data, numBytes);
  }
  if (field == nullptr) return DataNotFound;

  const bool objectKind = GetElementSize(typeCode) == 0;
  // Zero bytes for an object kind would give itemSize 0 and a modulo by zero below, so the call is
  // refused first. For a value kind, zero bytes give zero items and success without a change.
  if (objectKind && numBytes == 0) return TypeMismatch;
  const uint32_t itemSize = RawItemSize(typeCode, numBytes);
  if (numBytes % itemSize != 0) return BadArgument;

  const uint32_t numItems = numBytes / itemSize;
  for (uint32_t k = 0; k < numItems; ++k) {
    const uint8_t* bytes =
        data != nullptr ? static_cast<const uint8_t*>(data) + k * itemSize : nullptr;
    Status status;
    if (objectKind) {
      // The same per-item wrapping as in AddOrPrependData, with a failed buffer's status returned.
      const ByteBufferRef buffer = GetPooledByteBuffer(itemSize, bytes);
      if (!buffer) return buffer.GetStatus();
      const FlatCountableRef object(buffer);
      status = field->ReplaceDataItem(index + k, &object, GetItemSizeOfKind(ItemKind::Object));
    } else {
      status = field->ReplaceDataItem(index + k, bytes, itemSize);
    }
    if (status.IsError()) return status;
  }
  return StatusOK;
}

Status Message::FindData(const String& name, uint32_t typeCode, uint32_t index,
                         const void*& outData, uint32_t* optOutNumBytes) const {
  // outData points into the field, or into a byte buffer the field holds, and is valid until the
  // field changes.
  const MessageField* field = GetMessageField(name, typeCode);
  if (field == nullptr) return DataNotFound;
  const void* item = nullptr;
  const Status status = field->FindDataItem(index, &item);
  if (status.IsError()) return status;

  uint32_t itemTypeCode = typeCode;
  if (typeCode == TYPE_ANY) {
    // The item in the form of the field's own type. A field restored under the code TYPE_ANY
    // itself holds objects; asking again by that code would only repeat this lookup forever.
    itemTypeCode = field->TypeCode();
  }

  // A String yields its characters and counts the NUL: "abc" gives 4 bytes.
  if (itemTypeCode == TYPE_STRING) {
    const String& text = field->GetItemAtAsString(index);
    outData = text.Cstr();
    if (optOutNumBytes != nullptr) *optOutNumBytes = text.Length() + 1;
    return StatusOK;
  }
  const uint32_t elementSize = GetElementSize(itemTypeCode);
  // Object kinds give bytes only when the item is a ByteBuffer with a buffer. Any other object, or
  // an empty reference, gives Type Mismatch.
  if (elementSize == 0) {
    const RefCountableRef object = field->GetItemAtAsRefCountableRef(index);
    const auto* buffer = dynamic_cast<const ByteBuffer*>(object.get());
    if (buffer == nullptr || buffer->GetBuffer() == nullptr) return TypeMismatch;
    outData = buffer->GetBuffer();
    if (optOutNumBytes != nullptr) *optOutNumBytes = buffer->GetNumBytes();
    return StatusOK;
  }
  // A value item is returned in place, sized by its element size.
  outData = item;
  if (optOutNumBytes != nullptr) *optOutNumBytes = elementSize;
  return StatusOK;
}

const uint8_t* Message::GetFieldItemBytes(const MessageField& field, uint32_t index,
                                          uint32_t& outNumBytes,
                                          ConstFlatCountableRef* optOutObject) {
  // Both outputs are reset first, so every early return leaves them empty.
  if (optOutObject != nullptr) optOutObject->Reset();
  outNumBytes = 0;
  // An index past the end gives null with 0 bytes.
  if (index >= field.GetNumItems()) return nullptr;

  const ItemKind kind = GetItemKind(field.TypeCode());
  if (kind == ItemKind::String) {
    // The characters and their NUL, never the String object that holds them.
    const String& text = field.GetItemAtAsString(index);
    outNumBytes = text.Length() + 1;
    return reinterpret_cast<const uint8_t*>(text.Cstr());
  }
  if (kit_private::IsReferenceKind(kind)) {
    const RefCountableRef item = field.GetItemAtAsRefCountableRef(index);
    // A byte buffer gives its own bytes and their count.
    if (const auto* buffer = dynamic_cast<const ByteBuffer*>(item.get())) {
      outNumBytes = buffer->GetNumBytes();
      return buffer->GetBuffer();
    }
    // Any other object: the reference to it is no byte data of its own.
    if (optOutObject != nullptr) {
      // Any other FlatCountable is handed back through optOutObject, while the result stays null.
      const FlatCountableRef object = DynamicCastRef<FlatCountable>(item);
      if (object) *optOutObject = object;
    }
    return nullptr;
  }
  const void* item = nullptr;
  // Value kinds give the item in place, sized by GetItemSize.
  if (field.FindDataItem(index, &item).IsError()) return nullptr;
  outNumBytes = field.GetItemSize(index);
  return static_cast<const uint8_t*>(item);
}

// ---------------------------------------------------------------------------------------------
// Flattenable objects

Status Message::AddFlat(const String& name, const FlatCountableRef& object) {
  // The object's own TypeCode picks the field it is added to. A Message goes through AddMessage,
  // which refuses a failed cast as Bad Argument; every other code goes on to AddFlatAux.
  if (!object) return BadArgument;
  const uint32_t typeCode = object->TypeCode();
  switch (typeCode) {
    case TYPE_POINT:
    case TYPE_STRING:
    case TYPE_RECT:
      return TypeMismatch;  // fields of these codes hold values, not objects
    case TYPE_MESSAGE:
      return AddMessage(name, DynamicCastRef<Message>(object));
    default:
      return AddFlatAux(name, object, typeCode);
  }
}

// Mirrors AddFlat, using the prepend versions.
Status Message::PrependFlat(const String& name, const FlatCountableRef& object) {
  if (!object) return BadArgument;
  const uint32_t typeCode = object->TypeCode();
  switch (typeCode) {
    case TYPE_POINT:
    case TYPE_STRING:
    case TYPE_RECT:
      return TypeMismatch;
    case TYPE_MESSAGE:
      return PrependMessage(name, DynamicCastRef<Message>(object));
    default:
      return PrependFlatAux(name, object, typeCode);
  }
}

// AddFlatAux and PrependFlatAux share AddOrPrependFlatAux and differ only in the prepend flag.
Status Message::AddFlatAux(const String& name, const FlatCountableRef& object, uint32_t typeCode) {
  return AddOrPrependFlatAux(name, object, typeCode, false);
}

Status Message::PrependFlatAux(const String& name, const FlatCountableRef& object,
                               uint32_t typeCode) {
  return AddOrPrependFlatAux(name, object, typeCode, true);
}

Status Message::AddOrPrependFlatAux(const String& name, const FlatCountableRef& object,
                                    uint32_t typeCode, bool prepend) {
  // A null object and TYPE_ANY are both refused as Type Mismatch.
  if (!object || typeCode == TYPE_ANY) return TypeMismatch;
  // Each reference kind stores its own reference type; value fields take no objects at all.
  switch (GetItemKind(typeCode)) {
    case ItemKind::Object:
      // Object kinds store the FlatCountableRef as given.
      return AddItem(name, typeCode, object, prepend);
    case ItemKind::Tag:
      // A tag field stores a RefCountableRef, so the object is converted to one.
      return AddItem(name, typeCode, RefCountableRef(object), prepend);
    case ItemKind::Message: {
      // A Message-kind code needs an object that really is a Message.
      const MessageRef message = DynamicCastRef<Message>(object);
      if (!message) return TypeMismatch;
      return AddItem(name, typeCode, message, prepend);
    }
    default:
      return TypeMismatch;
  }
}

Status Message::ReplaceFlatItem(MessageField& field, uint32_t index,
                                const FlatCountableRef& object) {
  // Converts object to the handle type the field's kind stores, as AddOrPrependFlatAux does, so a
  // replaced item looks like an added one. Value kinds give Type Mismatch.
  const uint32_t itemSize = GetItemSizeOfKind(GetItemKind(field.TypeCode()));
  switch (GetItemKind(field.TypeCode())) {
    case ItemKind::Object:
      return field.ReplaceDataItem(index, &object, itemSize);
    case ItemKind::Tag: {
      const RefCountableRef tag(object);
      return field.ReplaceDataItem(index, &tag, itemSize);
    }
    case ItemKind::Message: {
      const MessageRef message = DynamicCastRef<Message>(object);
      if (!message) return TypeMismatch;
      return field.ReplaceDataItem(index, &message, itemSize);
    }
    default:
      return TypeMismatch;
  }
}

// With okayToAdd, a missing field or an index past the end appends through AddFlatAux; otherwise a
// missing field gives Data not Found.
Status Message::ReplaceFlatAux(bool okayToAdd, const String& name, uint32_t index,
                               const FlatCountableRef& object, uint32_t typeCode) {
  if (!object || typeCode == TYPE_ANY) return TypeMismatch;
  MessageField* field = GetMessageField(name, typeCode);
  if (okayToAdd && (field == nullptr || index >= field->GetNumItems())) {
    return AddFlatAux(name, object, typeCode);
  }
  if (field == nullptr) return DataNotFound;
  return ReplaceFlatItem(*field, index, object);
}

// Looked up by name with TYPE_ANY. An item with no reference, or whose object is not a
// FlatCountable, gives Type Mismatch; out changes only on success.
Status Message::FindFlat(const String& name, uint32_t index, ConstFlatCountableRef& out) const {
  const MessageField* field = GetFieldWithItem(name, TYPE_ANY, index);
  if (field == nullptr) return DataNotFound;
  const RefCountableRef item = field->GetItemAtAsRefCountableRef(index);
  ConstFlatCountableRef object = DynamicCastRef<FlatCountable>(ConstRefCountableRef(item));
  if (!object) return TypeMismatch;
  out = std::move(object);
  return StatusOK;
}

}  // namespace kit
