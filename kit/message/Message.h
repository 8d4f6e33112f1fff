#ifndef KIT_MESSAGE_MESSAGE_H
#define KIT_MESSAGE_MESSAGE_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "kit/message/MessageField.h"
#include "kit/message/Point.h"
#include "kit/message/Rect.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Flattenable.h"
#include "kit/support/Hashtable.h"
#include "kit/support/ObjectPool.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class Message;
using MessageRef = Ref<Message>;
using ConstMessageRef = ConstRef<Message>;

// The first word of every flattened Message ('PM00'); no other value is accepted.
inline constexpr uint32_t MESSAGE_PROTOCOL_VERSION = 0x504D3030;

// The record in which commands, replies, events and payloads travel: a 32-bit `what` code and
// named, typed fields kept in insertion order. Each field holds items of one type code (fixed when
// the field is created); one item lives inline in the field, more share a pooled data array.
//
// Copies: assignment, the copy constructor, Clone and GetMessageFromPool(const Message&) are deep
// copies (sub-Messages, buffers and tags are shared objects, but no data array is shared with the
// source). GetLightweightCopyOfMessageFromPool shares every multi-item field's array with the
// source, so item changes to such a field show in both.
//
// A Message has no lock: one thread uses it at a time; pass it on as a MessageRef.
class Message : public FlatCountable, public Cloneable {
 public:
  explicit Message(uint32_t whatCode = 0) : what(whatCode) {}
  Message(const Message& other);
  ~Message() override;

  // Deep copy. When memory runs out while the copy's arrays are made private, this Message is
  // left as it was (CopyFrom reports the failure).
  Message& operator=(const Message& other);

  // Same what code and fields of the same names with equal items; field order does not matter.
  bool operator==(const Message& other) const;
  bool operator!=(const Message& other) const { return !(*this == other); }

  // ---- Checksum and dump (diagnostics; neither goes on the wire) ----

  // A 32-bit checksum of the what code and the fields (names, type codes, items); the field
  // order does not matter, the item order does. Pointer and tag fields count only with
  // countNonFlattenableFields, and then only by their type code and item count.
  uint32_t CalculateChecksum(bool countNonFlattenableFields) const;
  // Appends a multi-line dump: a header line, then per field an entry line and one line per item,
  // all indented by indentLevel spaces. Sub-Messages are dumped below their item line, indented
  // by three more spaces, while maxRecurseLevel is above 0.
  void AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const;
  String ToString(uint32_t maxRecurseLevel, uint32_t indentLevel) const;
  // Writes the dump to file, or to standard output when file is null.
  void PrintToStream(std::FILE* file, uint32_t maxRecurseLevel, uint32_t indentLevel) const;

  // ---- Field table ----

  // With TYPE_ANY the number of fields; otherwise the number of fields of exactly that type.
  uint32_t GetNumNames(uint32_t typeCode = TYPE_ANY) const;
  // The field of that name when its type code is typeCode (any type with TYPE_ANY); else null.
  const kit_private::MessageField* GetMessageField(const String& name, uint32_t typeCode) const;
  kit_private::MessageField* GetMessageField(const String& name, uint32_t typeCode);
  bool HasName(const String& name, uint32_t typeCode = TYPE_ANY) const {
    return GetMessageField(name, typeCode) != nullptr;
  }
  // The field of that name and type; a new empty field appended at the end when the name is
  // free; null when the name is held by a field of another type.
  kit_private::MessageField* GetOrCreateMessageField(const String& name, uint32_t typeCode);
  // The field of that name (any type) when it has an item at index, with its type code.
  const kit_private::MessageField* GetMessageFieldAndTypeCode(const String& name, uint32_t index,
                                                              uint32_t* optOutTypeCode) const;
  // Removes the whole field, whatever its type; "Data not Found" (and no change) when absent.
  Status RemoveName(const String& name);
  // Removes every field; with releaseCachedBuffers the table's storage is released as well.
  void Clear(bool releaseCachedBuffers = false);

  // Put the field oldName into destination (which may be this Message) under newName: in place
  // when destination already has newName, else appended last. "Data not Found" when oldName is
  // absent; the same Message and name succeed at once without change.
  // CopyName: a private copy (its status: "Out of Memory" leaves the destination unchanged).
  Status CopyName(const String& oldName, Message& destination, const String& newName) const;
  // ShareName: a multi-item field shares its array with the new field; one item is copied.
  Status ShareName(const String& oldName, Message& destination, const String& newName) const;
  // MoveName: the field itself; within one Message a rename that places the field last.
  Status MoveName(const String& oldName, Message& destination, const String& newName);

  // ---- Items by type ----
  // Add appends, Prepend puts the item first. "Type Mismatch" when the name is held by a field of
  // another type; "Out of Memory" when a second item cannot get its array (the field keeps its
  // item). AddMessage/AddTag and their prepends refuse an empty reference with "Bad Argument".
  Status AddBool(const String& name, bool value);
  Status AddInt8(const String& name, int8_t value);
  Status AddInt16(const String& name, int16_t value);
  Status AddInt32(const String& name, int32_t value);
  Status AddInt64(const String& name, int64_t value);
  Status AddFloat(const String& name, float value);
  Status AddDouble(const String& name, double value);
  Status AddPointer(const String& name, void* value);
  Status AddPoint(const String& name, const Point& value);
  Status AddRect(const String& name, const Rect& value);
  Status AddString(const String& name, const String& value);
  Status AddMessage(const String& name, const MessageRef& value);
  Status AddTag(const String& name, const RefCountableRef& value);

  Status PrependBool(const String& name, bool value);
  Status PrependInt8(const String& name, int8_t value);
  Status PrependInt16(const String& name, int16_t value);
  Status PrependInt32(const String& name, int32_t value);
  Status PrependInt64(const String& name, int64_t value);
  Status PrependFloat(const String& name, float value);
  Status PrependDouble(const String& name, double value);
  Status PrependPointer(const String& name, void* value);
  Status PrependPoint(const String& name, const Point& value);
  Status PrependRect(const String& name, const Rect& value);
  Status PrependString(const String& name, const String& value);
  Status PrependMessage(const String& name, const MessageRef& value);
  Status PrependTag(const String& name, const RefCountableRef& value);

  // Replace item index. With okayToAdd, a missing field or an index at or past the end appends
  // one item instead. Without it: "Data not Found" for a missing field, "Bad Argument" for an
  // index past the end (any index but 0 in a one-item field).
  Status ReplaceBool(bool okayToAdd, const String& name, uint32_t index, bool value);
  Status ReplaceInt8(bool okayToAdd, const String& name, uint32_t index, int8_t value);
  Status ReplaceInt16(bool okayToAdd, const String& name, uint32_t index, int16_t value);
  Status ReplaceInt32(bool okayToAdd, const String& name, uint32_t index, int32_t value);
  Status ReplaceInt64(bool okayToAdd, const String& name, uint32_t index, int64_t value);
  Status ReplaceFloat(bool okayToAdd, const String& name, uint32_t index, float value);
  Status ReplaceDouble(bool okayToAdd, const String& name, uint32_t index, double value);
  Status ReplacePointer(bool okayToAdd, const String& name, uint32_t index, void* value);
  Status ReplacePoint(bool okayToAdd, const String& name, uint32_t index, const Point& value);
  Status ReplaceRect(bool okayToAdd, const String& name, uint32_t index, const Rect& value);
  Status ReplaceString(bool okayToAdd, const String& name, uint32_t index, const String& value);
  Status ReplaceMessage(bool okayToAdd, const String& name, uint32_t index,
                        const MessageRef& value);
  Status ReplaceTag(bool okayToAdd, const String& name, uint32_t index,
                    const RefCountableRef& value);

  // "Data not Found" when no field of that name has that type, or the index is past the end of
  // an array; "Bad Argument" for an index other than 0 in a one-item field. out is untouched on
  // failure.
  Status FindBool(const String& name, uint32_t index, bool& out) const;
  Status FindInt8(const String& name, uint32_t index, int8_t& out) const;
  Status FindInt16(const String& name, uint32_t index, int16_t& out) const;
  Status FindInt32(const String& name, uint32_t index, int32_t& out) const;
  Status FindInt64(const String& name, uint32_t index, int64_t& out) const;
  Status FindFloat(const String& name, uint32_t index, float& out) const;
  Status FindDouble(const String& name, uint32_t index, double& out) const;
  Status FindPointer(const String& name, uint32_t index, void*& out) const;
  // These give "Data not Found" for any index past the end, also in a one-item field.
  Status FindPoint(const String& name, uint32_t index, Point& out) const;
  Status FindRect(const String& name, uint32_t index, Rect& out) const;
  // The stored characters (valid while the field is unchanged), a copy, or the stored String.
  Status FindString(const String& name, uint32_t index, const char*& out) const;
  Status FindString(const String& name, uint32_t index, String& out) const;
  Status FindString(const String& name, uint32_t index, const String*& out) const;
  // The stored sub-Message itself; "Bad Object" for a stored empty reference.
  Status FindMessage(const String& name, uint32_t index, MessageRef& out) const;
  Status FindMessage(const String& name, uint32_t index, ConstMessageRef& out) const;
  Status FindTag(const String& name, uint32_t index, RefCountableRef& out) const;

  // The item, or defaultValue when the find fails.
  bool GetBool(const String& name, bool defaultValue = false, uint32_t index = 0) const;
  int8_t GetInt8(const String& name, int8_t defaultValue = 0, uint32_t index = 0) const;
  int16_t GetInt16(const String& name, int16_t defaultValue = 0, uint32_t index = 0) const;
  int32_t GetInt32(const String& name, int32_t defaultValue = 0, uint32_t index = 0) const;
  int64_t GetInt64(const String& name, int64_t defaultValue = 0, uint32_t index = 0) const;
  float GetFloat(const String& name, float defaultValue = 0.0f, uint32_t index = 0) const;
  double GetDouble(const String& name, double defaultValue = 0.0, uint32_t index = 0) const;

  // Removes one item of the field (any type); later items move down, and a field left without
  // items is removed. "Data not Found" without such a field, "Bad Argument" for a bad index.
  Status RemoveData(const String& name, uint32_t index);

  // ---- Raw bytes ----
  // numBytes is cut into items of GetElementSize(typeCode) bytes; the object kinds (element size
  // 0) take all bytes as one new pooled ByteBuffer. TYPE_STRING takes the bytes as one text that
  // ends at the first NUL or after numBytes bytes. Reference kinds (TYPE_MESSAGE, TYPE_TAG) and
  // TYPE_ANY give "Bad Argument": bytes never become references. Items added before a failing
  // one stay.
  Status AddData(const String& name, uint32_t typeCode, const void* data, uint32_t numBytes);
  Status PrependData(const String& name, uint32_t typeCode, const void* data, uint32_t numBytes);
  Status ReplaceData(bool okayToAdd, const String& name, uint32_t typeCode, uint32_t index,
                     const void* data, uint32_t numBytes);
  // The bytes of one item: a string's characters with their NUL, a byte buffer's bytes, a fixed-
  // size item itself. With TYPE_ANY the item comes back in the form of the field's type.
  Status FindData(const String& name, uint32_t typeCode, uint32_t index, const void*& outData,
                  uint32_t* optOutNumBytes) const;
  // The bytes of item index of a field, whatever its type: a byte buffer's bytes, a string's
  // characters (length + 1), a value's bytes. Null when there is no such item; null as well for
  // any other object, which is handed out through optOutObject when it is flattenable.
  static const uint8_t* GetFieldItemBytes(const kit_private::MessageField& field, uint32_t index,
                                          uint32_t& outNumBytes,
                                          ConstFlatCountableRef* optOutObject = nullptr);

  // ---- Flattenable objects, stored by reference ----
  // AddFlat: "Bad Argument" for an empty reference; objects of TYPE_POINT, TYPE_STRING and
  // TYPE_RECT give "Type Mismatch"; a TYPE_MESSAGE object goes through AddMessage; any other
  // object is added under its own type code.
  Status AddFlat(const String& name, const FlatCountableRef& object);
  Status PrependFlat(const String& name, const FlatCountableRef& object);
  // Under the given type code. "Type Mismatch" for an empty reference, a name held by another
  // type, or a code whose fields do not hold objects.
  Status AddFlatAux(const String& name, const FlatCountableRef& object, uint32_t typeCode);
  Status PrependFlatAux(const String& name, const FlatCountableRef& object, uint32_t typeCode);
  Status ReplaceFlatAux(bool okayToAdd, const String& name, uint32_t index,
                        const FlatCountableRef& object, uint32_t typeCode);
  // Any field of that name; "Data not Found" without such an item, "Type Mismatch" when the item
  // is not a flattenable object.
  Status FindFlat(const String& name, uint32_t index, ConstFlatCountableRef& out) const;

  template <class T, class = std::enable_if_t<std::is_base_of<FlatCountable, T>::value>>
  Status AddFlat(const String& name, const Ref<T>& object) {
    return AddFlat(name, FlatCountableRef(object));
  }
  // The object when it is a T; "Type Mismatch" when it is of another class.
  template <class T>
  Status FindFlat(const String& name, uint32_t index, ConstRef<T>& out) const;
  template <class T>
  Status FindFlat(const String& name, uint32_t index, Ref<T>& out) const;

  // Tags of a class: "Type Mismatch" when the stored object is of another class.
  template <class T>
  Status FindTag(const String& name, uint32_t index, Ref<T>& out) const;
  // Item 0 when it is a T; the empty reference otherwise.
  template <class T>
  Ref<T> GetTag(const String& name) const {
    Ref<T> tag;
    return FindTag(name, 0, tag).IsOK() ? tag : Ref<T>();
  }

  // ---- Flattened values (fixed-size value types such as IPAddress) ----
  // Stored as a pooled byte buffer holding the flattened value, under the value's type code.
  template <class T, class = std::enable_if_t<std::is_base_of<Flattenable, T>::value &&
                                              !std::is_base_of<RefCountable, T>::value>>
  Status AddFlat(const String& name, const T& value) {
    return AddFlatAux(name, FlattenToPooledBuffer(value), value.TypeCode());
  }
  template <class T, class = std::enable_if_t<std::is_base_of<Flattenable, T>::value &&
                                              !std::is_base_of<RefCountable, T>::value>>
  Status ReplaceFlat(bool okayToAdd, const String& name, uint32_t index, const T& value) {
    return ReplaceFlatAux(okayToAdd, name, index, FlattenToPooledBuffer(value), value.TypeCode());
  }
  // The value in item 0 of a field of the value's type code (or TYPE_RAW_DATA); a default T
  // (for IPAddress the invalid address) when there is none or its bytes do not read as one.
  template <class T>
  T GetFlat(const String& name) const;

  // ---- Flattenable: the 'PM00' byte form ----

  // Every size in the byte form is a 32-bit word, so only a Message whose whole byte form stays
  // within this many bytes has one.
  static constexpr uint64_t MAX_FLATTENED_SIZE = UINT32_MAX;
  // The most Messages that bytes being read may nest one inside another, the outermost included.
  // Deeper input is refused with "Bad Data": each level costs the reader a level of recursion,
  // and a peer could otherwise buy one with a few bytes.
  static constexpr uint32_t MAX_UNFLATTEN_NESTING_DEPTH = 64;

  bool IsFixedSize() const override { return false; }
  uint32_t TypeCode() const override { return TYPE_MESSAGE; }
  // The exact length of the byte form, summed in 64 bits so that it cannot wrap. Whoever wants
  // the bytes checks it against MAX_FLATTENED_SIZE (and against room for any header of its own)
  // before sizing a buffer; FlattenToByteBuffer does.
  uint64_t FlattenedSize64() const;
  // FlattenedSize64 when it is at most MAX_FLATTENED_SIZE; otherwise UINT32_MAX (never a wrapped,
  // smaller number), for a Message that has no byte form.
  uint32_t FlattenedSize() const override;
  // Writes exactly FlattenedSize() bytes into a writer sized for them. A Message beyond
  // MAX_FLATTENED_SIZE is a programming error here: it stops the process (assertion) rather
  // than leave a short or garbled byte form behind.
  void Flatten(ByteWriter& writer) const override;
  // The byte form in a pooled buffer of exactly its length; the empty reference with "Bad
  // Argument" for a Message beyond MAX_FLATTENED_SIZE, or with "Out of Memory".
  ByteBufferRef FlattenToByteBuffer() const;
  // Replaces the what code and the fields with those read (bytes from peers: every length and
  // count in them is checked against the bytes present). Failures give "Bad Data", "Bad
  // Argument", "Unimplemented" or "Out of Memory", with a debug-level log line where the failing
  // step has one; the Message then holds what the read had reached (unchanged when the header is
  // refused, the fields read so far after a bad entry header, no fields after bad field data).
  Status Unflatten(ByteReader& reader) override;

  // ---- Cloneable ----
  // A deep copy outside the pools; null when memory runs out.
  Message* Clone() const override;

  // Called by the Message pool when the last reference goes: what 0, no fields.
  void ResetForPool();

  // The command or event code; by convention four ASCII characters, the first most significant.
  uint32_t what;

 protected:
  // A Message source is deep-copied ("Out of Memory" when its arrays cannot be made private,
  // this Message unchanged); other objects through their byte form.
  Status CopyFromImplementation(const Flattenable& source) override;

 private:
  friend class MessageFieldNameIterator;
  friend MessageRef GetMessageFromPool(const Message& copy);
  friend MessageRef GetLightweightCopyOfMessageFromPool(const Message& copy);

  using FieldTable = Hashtable<String, kit_private::MessageField>;

  Status DeepCopyFrom(const Message& source);
  void LightweightCopyFrom(const Message& source);

  template <class T>
  Status AddItem(const String& name, uint32_t typeCode, const T& item, bool prepend);
  template <class T>
  Status ReplaceItem(bool okayToAdd, const String& name, uint32_t typeCode, uint32_t index,
                     const T& item);
  Status FindDataItemAux(const String& name, uint32_t index, uint32_t typeCode, void* out,
                         uint32_t itemSize) const;
  const kit_private::MessageField* GetFieldWithItem(const String& name, uint32_t typeCode,
                                                    uint32_t index) const;
  Status AddOrPrependData(const String& name, uint32_t typeCode, const void* data,
                          uint32_t numBytes, bool prepend);
  Status AddOrPrependFlatAux(const String& name, const FlatCountableRef& object, uint32_t typeCode,
                             bool prepend);
  Status ReplaceFlatItem(kit_private::MessageField& field, uint32_t index,
                         const FlatCountableRef& object);
  Status PutFieldCopy(Message& destination, const String& newName,
                      const kit_private::MessageField& field) const;

  template <class T>
  static FlatCountableRef FlattenToPooledBuffer(const T& value) {
    ByteBufferRef buffer = GetPooledByteBuffer(value.FlattenedSize());
    if (!buffer) return FlatCountableRef(buffer.GetStatus());
    value.FlattenToBytes(buffer->GetBuffer(), buffer->GetNumBytes());
    return FlatCountableRef(buffer);
  }

  FieldTable fields_;
};

// A pooled Message with that code and no fields; empty ("Out of Memory") when the pool has none.
MessageRef GetMessageFromPool(uint32_t what = 0);
// A pooled deep copy; empty ("Out of Memory") when no Message or no private array can be had.
MessageRef GetMessageFromPool(const Message& copy);
// A pooled Message restored from its byte form; empty with the reader's status when it fails.
MessageRef GetMessageFromPool(const uint8_t* bytes, uint32_t numBytes);
// A pooled lightweight copy: its own field table, multi-item arrays shared with the source.
MessageRef GetLightweightCopyOfMessageFromPool(const Message& copy);
// The one process-wide empty Message (what 0, no fields); an uncounted, read-only reference.
const ConstMessageRef& GetEmptyMessageRef();
// The pool behind GetMessageFromPool (for statistics).
ObjectPool<Message>& GetMessagePool();

template <class T>
Status Message::FindFlat(const String& name, uint32_t index, ConstRef<T>& out) const {
  ConstFlatCountableRef object;
  const Status status = FindFlat(name, index, object);
  if (status.IsError()) return status;
  ConstRef<T> typed = DynamicCastRef<T>(object);
  if (!typed) return TypeMismatch;
  out = typed;
  return StatusOK;
}

template <class T>
Status Message::FindFlat(const String& name, uint32_t index, Ref<T>& out) const {
  ConstRef<T> typed;
  const Status status = FindFlat(name, index, typed);
  if (status.IsError()) return status;
  // Fields store their objects writable; the const view came only from the lookup.
  out = Ref<T>(const_cast<T*>(typed.get()), typed.IsRefCounting());
  return StatusOK;
}

template <class T>
Status Message::FindTag(const String& name, uint32_t index, Ref<T>& out) const {
  RefCountableRef tag;
  const Status status = FindTag(name, index, tag);
  if (status.IsError()) return status;
  if (!tag) return BadObject;
  Ref<T> typed = DynamicCastRef<T>(tag);
  if (!typed) return TypeMismatch;
  out = typed;
  return StatusOK;
}

template <class T>
T Message::GetFlat(const String& name) const {
  uint32_t typeCode = 0;
  const kit_private::MessageField* field = GetMessageFieldAndTypeCode(name, 0, &typeCode);
  T value;
  if (field == nullptr || (typeCode != TYPE_RAW_DATA && typeCode != value.TypeCode())) return T();
  const Ref<ByteBuffer> buffer = DynamicCastRef<ByteBuffer>(field->GetItemAtAsRefCountableRef(0));
  if (!buffer) return T();
  if (value.UnflattenFromBytes(buffer->GetBuffer(), buffer->GetNumBytes()).IsError()) return T();
  return value;
}

}  // namespace kit

#endif
