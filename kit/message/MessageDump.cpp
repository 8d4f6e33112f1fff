// The text dump of Messages, fields and data arrays. Nothing parses it, but people and tools grep
// its lines, so the layout is fixed. Every formatted piece goes through a buffer of fixed size
// and is cut at the buffer's end, never written past it; strings and names are appended whole.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageField.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/FormatAttribute.h"
#include "kit/support/String.h"

namespace kit {

namespace {

using kit_private::ItemKind;
using kit_private::MessageField;

// Capacities of the formatted texts, terminating NUL included.
constexpr size_t kSingleItemTextSize = 64;  // the item of a one-item field
constexpr size_t kArrayItemTextSize = 100;  // an item of a data array
constexpr size_t kLineTextSize = 128;       // header and entry lines, sub-Message summaries
constexpr size_t kPointTextSize = 128;
constexpr size_t kRectTextSize = 256;
// A prefix is at most 16 characters: four spaces, up to 10 digits of a 32-bit index, a period and
// a space. A capacity of 32 therefore never cuts it.
constexpr size_t kItemPrefixSize = 32;
// A raw item shows at most this many of its leading bytes.
constexpr uint32_t kMaxRawBytesShown = 10;
// A sub-Message's dump is indented this much more than the Message holding it.
constexpr uint32_t kSubMessageIndent = 3;

// The data arrays name their item format at run time (GetFormatString), so these calls cannot be
// checked by the compiler; each takes the type printf promotes the item to, which is the type the
// formats of the array classes expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int FormatItemValue(char* buffer, size_t size, const char* format, int value) {
  // Bool, int8, int16 and int32 items all reach this overload as int, so "%i" formats get exactly
  // the type they read.
  return std::snprintf(buffer, size, format, value);
}
int FormatItemValue(char* buffer, size_t size, const char* format, long long value) {
  return std::snprintf(buffer, size, format, value);
}
int FormatItemValue(char* buffer, size_t size, const char* format, double value) {
  return std::snprintf(buffer, size, format, value);
}
int FormatItemValue(char* buffer, size_t size, const char* format, const void* value) {
  return std::snprintf(buffer, size, format, value);
}
#pragma GCC diagnostic pop

// A text of at most kSize - 1 characters: whatever does not fit is cut off (and noted).
template <size_t kSize>
class BoundedText {
 public:
  // Each call writes after the text so far, into the room that is left. The size passed is never
  // below 1, because length_ stays at most kSize - 1, so vsnprintf always ends the buffer with a
  // NUL.
  void Append(const char* format, ...) KIT_FORMAT_PRINTF(2, 3) {
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole piece would have had, not the length it wrote.
    // Advance uses that to tell whether the piece was cut.
    const int numWritten = std::vsnprintf(buffer_ + length_, kSize - length_, format, args);
    va_end(args);
    Advance(numWritten);
  }
  template <class Value>
  void AppendItemValue(const char* format, Value value) {
    // This works the same way as Append, but the format is chosen at run time and the value
    // already has its printf-promoted type.
    Advance(FormatItemValue(buffer_ + length_, kSize - length_, format, value));
  }

  bool WasCut() const { return cut_; }
  const char* Cstr() const { return buffer_; }

 private:
  // Keeps length_ equal to the length of the text actually held. A negative result means
  // formatting failed; the terminator is put back at the old length, so any partial output is
  // dropped and the text stays as it was.
  void Advance(int numWritten) {
    if (numWritten < 0) {
      buffer_[length_] = '\0';
      cut_ = true;
      return;
    }
    // The room does not count the NUL. Example: kSize 32 and length_ 10 give a room of 21. A
    // 25-character piece sets length_ to 31 and marks the text as cut. A 21-character piece fits
    // exactly.
    const size_t room = kSize - 1 - length_;
    if (static_cast<size_t>(numWritten) > room) {
      length_ = kSize - 1;
      cut_ = true;
    } else {
      length_ += static_cast<size_t>(numWritten);
    }
  }

  // The buffer starts zeroed, so a text that was never appended to reads as an empty C string.
  char buffer_[kSize] = {};
  size_t length_ = 0;
  bool cut_ = false;
};

// A four-character code from its most significant byte down; '?' for unprintable bytes.
struct CodeText {
  // Holds four characters and a terminating NUL. The NUL comes from the zero-initialised result in
  // MakeCodeText.
  char text[5];
};

CodeText MakeCodeText(uint32_t code) {
  CodeText result{};
  for (uint32_t i = 0; i < 4; ++i) {
    // The loop starts at shift 24, so the first character is the top byte. Example: 0x41424344
    // gives "ABCD", and 0x41420044 gives "AB?D".
    const auto byte = static_cast<uint8_t>(code >> (24 - 8 * i));
    result.text[i] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '?';
  }
  return result;
}

void AppendIndent(String& out, uint32_t indentLevel) {
  for (uint32_t i = 0; i < indentLevel; ++i) out += ' ';
}

// Writes indentLevel spaces and then a line such as "    3. ", so item lines sit four spaces
// deeper than their Message's header.
void AppendItemPrefix(String& out, uint32_t indentLevel, uint32_t index) {
  AppendIndent(out, indentLevel);
  BoundedText<kItemPrefixSize> prefix;
  prefix.Append("    %u. ", index);
  out += prefix.Cstr();
}

void AppendItemLine(String& out, uint32_t indentLevel, uint32_t index, const char* text) {
  AppendItemPrefix(out, indentLevel, index);
  out += text;
  out += '\n';
}

// The string is appended whole inside brackets and never goes through a bounded buffer, so long
// strings are not cut.
void AppendStringItem(String& out, uint32_t indentLevel, uint32_t index, const String& item) {
  AppendItemPrefix(out, indentLevel, index);
  out += '[';
  out += item;
  out += "]\n";
}

// The brackets share one bounded buffer with the value. If a value is cut, the closing bracket may
// be lost too, but WasCut still reports the cut.
template <size_t kSize, class Value>
BoundedText<kSize> BracketedValueText(const char* format, Value value) {
  BoundedText<kSize> text;
  text.Append("[");
  text.AppendItemValue(format, value);
  text.Append("]");
  return text;
}

// "%f" writes every integer digit, over 300 of them for the largest doubles. A number whose text
// does not fit its buffer is shown in exponent form rather than cut to a wrong-looking value.
template <size_t kSize>
BoundedText<kSize> RealValueText(const char* format, double value) {
  // Only the cut case falls back. The fallback ignores the array's format and uses "%e", whose
  // longest double text, such as "[-1.797693e+308]", fits both item buffers.
  BoundedText<kSize> text = BracketedValueText<kSize>(format, value);
  if (!text.WasCut()) return text;
  BoundedText<kSize> exponentForm;
  exponentForm.Append("[%e]", value);
  return exponentForm;
}

// The item text of a number or pointer by its print format, the value promoted as printf does.
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, bool value) {
  // A bool is printed as 0 or 1 through the int overload.
  return BracketedValueText<kSize>(format, value ? 1 : 0);
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, int8_t value) {
  return BracketedValueText<kSize>(format, int{value});
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, int16_t value) {
  return BracketedValueText<kSize>(format, int{value});
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, int32_t value) {
  return BracketedValueText<kSize>(format, int{value});
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, int64_t value) {
  // The item is widened to long long to match the "%lli" format of 64-bit items.
  return BracketedValueText<kSize>(format, static_cast<long long>(value));
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, float value) {
  return RealValueText<kSize>(format, static_cast<double>(value));
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, double value) {
  return RealValueText<kSize>(format, value);
}
template <size_t kSize>
BoundedText<kSize> ValueText(const char* format, void* value) {
  // The pointer is converted to const void* so that the "%p" overload of FormatItemValue is
  // chosen.
  return BracketedValueText<kSize>(format, static_cast<const void*>(value));
}

BoundedText<kPointTextSize> PointText(const Point& point) {
  BoundedText<kPointTextSize> text;
  // A float passes through a variadic call as a double. The casts make that conversion explicit.
  text.Append("Point: x=%f y=%f", static_cast<double>(point.x), static_cast<double>(point.y));
  return text;
}

BoundedText<kRectTextSize> RectText(const Rect& rect) {
  BoundedText<kRectTextSize> text;
  text.Append("Rect: leftTop=(%f,%f) rightBottom=(%f,%f)", static_cast<double>(rect.left),
              static_cast<double>(rect.top), static_cast<double>(rect.right),
              static_cast<double>(rect.bottom));
  return text;
}

template <size_t kSize>
BoundedText<kSize> TagText(const RefCountable* tag) {
  BoundedText<kSize> text;
  // A tag is shown only by its address, without brackets, because its content is never read.
  text.Append("%p", static_cast<const void*>(tag));
  return text;
}

// An object item by its size and first bytes: a byte buffer's own bytes, any other object's
// flattened bytes.
template <size_t kSize>
BoundedText<kSize> RawItemText(const RefCountable* item) {
  BoundedText<kSize> text;
  // A null object yields only "[NULL]", with no size.
  if (item == nullptr) {
    text.Append("[NULL]");
    return text;
  }
  const uint8_t* bytes = nullptr;
  uint32_t numBytes = 0;
  // scratch keeps the flattened bytes alive until the text is built. It is released when the
  // function returns.
  ByteBufferRef scratch;
  if (const auto* buffer = dynamic_cast<const ByteBuffer*>(item)) {
    bytes = buffer->GetBuffer();
    numBytes = buffer->GetNumBytes();
  } else if (const auto* object = dynamic_cast<const Flattenable*>(item)) {
    numBytes = object->FlattenedSize();
    scratch = GetPooledByteBuffer(numBytes);  // logs the out-of-memory line when it fails
    // If the pooled buffer cannot be had, bytes stays null. Only the size line is shown, and
    // nothing is flattened.
    if (scratch) {
      object->FlattenToBytes(scratch->GetBuffer(), numBytes);
      bytes = scratch->GetBuffer();
    }
  }
  // The size is always shown, even when no bytes follow.
  text.Append("[flattenedSize=%u] ", numBytes);
  if (bytes == nullptr || numBytes == 0) return text;
  // Example: a 25-byte item shows 10 hex pairs and then " ...". The text is 54 characters at most,
  // and 62 even with a 10-digit size, so it fits the 64-byte single-item buffer.
  const uint32_t numShown = numBytes < kMaxRawBytesShown ? numBytes : kMaxRawBytesShown;
  text.Append("[");
  for (uint32_t i = 0; i < numShown; ++i) {
    text.Append(i == 0 ? "%02x" : " %02x", static_cast<unsigned>(bytes[i]));
  }
  if (numBytes > kMaxRawBytesShown) text.Append(" ...");
  text.Append("]");
  return text;
}

// The summary line of a sub-Message item, then, while recursion is allowed, its own dump.
void AppendMessageItem(String& out, uint32_t indentLevel, uint32_t index, const Message* message,
                       uint32_t maxRecurseLevel) {
  BoundedText<kLineTextSize> summary;
  if (message == nullptr) {
    summary.Append("[NULL]\n");
  } else {
    // what is shown three ways: as its four-character code, as a signed decimal and as hex.
    summary.Append("[what='%s' (%i/0x%x), flattenedSize=%u, numFields=%u]\n",
                   MakeCodeText(message->what).text, static_cast<int32_t>(message->what),
                   message->what, message->FlattenedSize(), message->GetNumNames());
  }
  AppendItemPrefix(out, indentLevel, index);
  out += summary.Cstr();
  // maxRecurseLevel counts how many further levels get a full dump. At 0 only the summary line
  // appears. Example: level 2 dumps a sub-Message with level 1, which in turn shows its own
  // sub-Messages as summaries only. Each level adds 3 to the indent.
  if (message != nullptr && maxRecurseLevel > 0) {
    message->AddToString(out, maxRecurseLevel - 1, indentLevel + kSubMessageIndent);
  }
}

template <class Array>
void AppendNumberItems(String& out, uint32_t indentLevel, const Array& array) {
  // Item indices start at 0, matching GetItemAt.
  for (uint32_t i = 0; i < array.GetNumItems(); ++i) {
    AppendItemLine(
        out, indentLevel, i,
        ValueText<kArrayItemTextSize>(array.GetFormatString(), *array.GetItemAt(i)).Cstr());
  }
}

template <class Array>
void AppendObjectTextItems(String& out, uint32_t indentLevel, const Array& array) {
  for (uint32_t i = 0; i < array.GetNumItems(); ++i) {
    // GetItemText returns a temporary String. Its Cstr stays valid until AppendItemLine returns.
    AppendItemLine(out, indentLevel, i, array.GetItemText(*array.GetItemAt(i)).Cstr());
  }
}

// Pointer and tag fields are never written, so they have no flattened size of their own.
uint32_t FieldFlattenedSize(const MessageField& field) {
  // Only flattenable fields report their own FlattenedSize. Every other field shows 0.
  return field.IsFlattenable() ? field.FlattenedSize() : 0;
}

}  // namespace

// Number arrays ignore the recursion level. Each item is formatted with the array's own
// GetFormatString in a 100-byte buffer.
void BoolDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void Int8DataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void Int16DataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void Int32DataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void Int64DataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void FloatDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void DoubleDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}
void PointerDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendNumberItems(out, indentLevel, *this);
}

// Tag items are shown by address, one line each, like single tag fields.
void TagDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  for (uint32_t i = 0; i < GetNumItems(); ++i) {
    AppendItemLine(out, indentLevel, i, TagText<kArrayItemTextSize>(GetItemAt(i)->get()).Cstr());
  }
}

// Builds the same bounded text that a single Point field shows, so array items and inline items
// read alike.
String PointDataArray::GetItemText(const Point& item) const {
  return String(PointText(item).Cstr());
}
String RectDataArray::GetItemText(const Rect& item) const { return String(RectText(item).Cstr()); }

void PointDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendObjectTextItems(out, indentLevel, *this);
}
void RectDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  AppendObjectTextItems(out, indentLevel, *this);
}

void StringDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  for (uint32_t i = 0; i < GetNumItems(); ++i) AppendStringItem(out, indentLevel, i, *GetItemAt(i));
}

// Only Message arrays pass the recursion level on, because only their items can hold further
// dumps.
void MessageDataArray::AddToString(String& out, uint32_t maxRecurseLevel,
                                   uint32_t indentLevel) const {
  for (uint32_t i = 0; i < GetNumItems(); ++i) {
    AppendMessageItem(out, indentLevel, i, GetItemAt(i)->get(), maxRecurseLevel);
  }
}

void ByteBufferDataArray::AddToString(String& out, uint32_t, uint32_t indentLevel) const {
  for (uint32_t i = 0; i < GetNumItems(); ++i) {
    AppendItemLine(out, indentLevel, i,
                   RawItemText<kArrayItemTextSize>(GetItemAt(i)->get()).Cstr());
  }
}

namespace kit_private {

void MessageField::AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const {
  // An array field delegates everything to its data array, including indentation and recursion.
  if (state_ == FIELD_STATE_ARRAY) {
    GetArray()->AddToString(out, maxRecurseLevel, indentLevel);
    return;
  }
  // A field in any other state holds no items, so nothing follows its entry line.
  if (state_ != FIELD_STATE_INLINE) return;
  // Inline items get a 64-byte buffer, smaller than the 100 bytes used for array items.
  constexpr size_t kSize = kSingleItemTextSize;
  switch (Kind()) {
    case ItemKind::Bool:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%i", GetInlineItemAsBool()).Cstr());
      return;
    case ItemKind::Int8:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%i", GetInlineItemAsInt8()).Cstr());
      return;
    case ItemKind::Int16:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%i", GetInlineItemAsInt16()).Cstr());
      return;
    case ItemKind::Int32:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%i", GetInlineItemAsInt32()).Cstr());
      return;
    case ItemKind::Int64:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%lli", GetInlineItemAsInt64()).Cstr());
      return;
    case ItemKind::Float:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%f", GetInlineItemAsFloat()).Cstr());
      return;
    case ItemKind::Double:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%f", GetInlineItemAsDouble()).Cstr());
      return;
    case ItemKind::Pointer:
      AppendItemLine(out, indentLevel, 0, ValueText<kSize>("%p", GetInlineItemAsPointer()).Cstr());
      return;
    case ItemKind::Point:
      AppendItemLine(out, indentLevel, 0, PointText(GetInlineItemAsPoint()).Cstr());
      return;
    case ItemKind::Rect:
      AppendItemLine(out, indentLevel, 0, RectText(GetInlineItemAsRect()).Cstr());
      return;
    case ItemKind::String:
      AppendStringItem(out, indentLevel, 0, GetInlineItemAsString());
      return;
    case ItemKind::Message:
      // The inline reference holds every object kind. A reference that is not a Message casts to
      // null and is shown as "[NULL]".
      AppendMessageItem(out, indentLevel, 0,
                        dynamic_cast<const Message*>(GetInlineReference().get()), maxRecurseLevel);
      return;
    case ItemKind::Tag:
      AppendItemLine(out, indentLevel, 0, TagText<kSize>(GetInlineReference().get()).Cstr());
      return;
    case ItemKind::Object:
      // Object items are shown by their size and up to 10 leading bytes, the same way as
      // byte-buffer array items.
      AppendItemLine(out, indentLevel, 0, RawItemText<kSize>(GetInlineReference().get()).Cstr());
      return;
  }
}

}  // namespace kit_private

void Message::AddToString(String& out, uint32_t maxRecurseLevel, uint32_t indentLevel) const {
  BoundedText<kLineTextSize> header;
  // The checksum here leaves out non-flattenable fields, while entryCount counts every field.
  header.Append("Message:  what='%s' (%i/0x%x), entryCount=%i, flatSize=%u checksum=%u\n",
                MakeCodeText(what).text, static_cast<int32_t>(what), what,
                static_cast<int32_t>(fields_.GetNumItems()), FlattenedSize(),
                CalculateChecksum(false));
  AppendIndent(out, indentLevel);
  out += header.Cstr();

  for (auto entry : fields_) {
    const MessageField& field = entry.value;
    BoundedText<kLineTextSize> entryText;
    // The text starts with the "]" that closes the name. The name itself is appended whole,
    // outside the bounded buffer, so long names are never cut.
    entryText.Append("], GetNumItems()=%i, TypeCode()='%s' (%i) flatSize=%u checksum=%u\n",
                     static_cast<int32_t>(field.GetNumItems()), MakeCodeText(field.TypeCode()).text,
                     static_cast<int32_t>(field.TypeCode()), FieldFlattenedSize(field),
                     field.CalculateChecksum(false));
    AppendIndent(out, indentLevel);
    out += "  Entry: Name=[";
    out += entry.key;
    out += entryText.Cstr();
    // Item lines use the same indentLevel as the entry line. AppendItemPrefix adds the extra four
    // spaces.
    field.AddToString(out, maxRecurseLevel, indentLevel);
  }
}

// Returns a fresh String that holds only this Message's dump, built by AddToString.
String Message::ToString(uint32_t maxRecurseLevel, uint32_t indentLevel) const {
  String text;
  AddToString(text, maxRecurseLevel, indentLevel);
  return text;
}

// A null file means standard output. The text's bytes are written without a terminating NUL.
void Message::PrintToStream(std::FILE* file, uint32_t maxRecurseLevel, uint32_t indentLevel) const {
  const String text = ToString(maxRecurseLevel, indentLevel);
  (void)std::fwrite(text.Cstr(), 1, text.Length(), file != nullptr ? file : stdout);
}

}  // namespace kit
