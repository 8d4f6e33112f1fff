// Reading Messages from 'PM00' bytes that came from a peer: every malformed input with its
// status, its debug lines and what the Message holds afterwards; valid but odd input; nesting
// and allocation limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/tests/FlattenedBytes.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {

// Failures show the status text rather than its bytes.
static void PrintTo(const Status& status, std::ostream* out) { *out << status.GetText(); }

namespace {

using kit_message_testing::ByteVector;
using kit_message_testing::Bytes;
using kit_message_testing::FlattenMessage;
using kit_message_testing::Hex;
using kit_message_testing::WithAddressesAsFormat;
using kit_private::MessageField;

// The what code every test Message starts with. A test reads which state survived a failed read by
// checking whether `what` is still this value or is `kNewWhat` from the input's header.
constexpr uint32_t kOldWhat = 9;
constexpr uint32_t kNewWhat = 100;

// Source location that the Message's own debug lines carry. `DebugLines` compares it against each
// captured line's `sourceFile`.
constexpr const char* kMessageLocation = "kit::Message::Unflatten";

// Decimal text of a value. Used to build expected log lines and the numbered field names "f0",
// "f1", and so on.
std::string N(uint64_t value) { return std::to_string(value); }

// The reader's lines, with "%p" where the address goes.
std::string ProtocolLine(uint32_t version, uint32_t maxBytes) {
  // In the cases below, an input shorter than its four-byte protocol word is reported as version
  // 0, with maxBytes equal to the input's length, e.g. 3 for three bytes.
  return "Message %p:  Unexpected message protocol version " + N(version) + " (maxBytes=" +
         N(maxBytes) + ")\n";
}
// The count check divides the bytes after the 12-byte header by a smallest entry of 12 bytes: 35
// bytes give 2, and no bytes give 0. The what code in this line is the one the Message held before
// the read.
std::string EntriesCountLine(uint32_t maxBytes, uint32_t what, uint32_t numEntries,
                             uint32_t maxPossible) {
  return "Message %p:  Entries-count is larger than the input buffer could possibly represent! "
         "(maxBytes=" + N(maxBytes) + ", what=" + N(what) + " numEntries=" + N(numEntries) +
         ", maxPossibleEntries=" + N(maxPossible) + ")\n";
}
// `i` is the zero-based index of the refused entry out of `numEntries`, and `tc` is the entry's
// type code.
std::string CreateFieldLine(uint32_t maxBytes, uint32_t what, uint32_t i, uint32_t numEntries,
                            uint32_t typeCode, const std::string& name) {
  return "Message %p:  Unable to create data field object!  (maxBytes=" + N(maxBytes) +
         ", what=" + N(what) + " i=" + N(i) + "/" + N(numEntries) + " tc=" + N(typeCode) +
         " entryName=[" + name + "])\n";
}
// `eLength` is the entry's data length, and `ret` is the text of the status the field's read
// returned.
std::string FieldDataLine(uint32_t maxBytes, uint32_t what, uint32_t i, uint32_t numEntries,
                          uint32_t typeCode, const std::string& name, uint32_t dataLength,
                          const char* result) {
  return "Message %p:  Unable to unflatten data field object!  (maxBytes=" + N(maxBytes) +
         ", what=" + N(what) + " i=" + N(i) + "/" + N(numEntries) + " tc=" + N(typeCode) +
         " entryName=[" + name + "] eLength=" + N(dataLength) + ") ret=[" + result + "]\n";
}
// `className` differs by array kind ("PrimitiveTypeDataArray" or "FixedSizeDataArray"), while the
// location names the templated class.
std::string NumBytesLine(const char* className, uint32_t numBytes, uint32_t itemSize) {
  return std::string(className) + " %p:  Unexpected numBytes " + N(numBytes) + "/" +
         N(itemSize) + "\n";
}
// `index` is the zero-based item whose size word asks for more than the `available` bytes left in
// the field's data.
std::string RawItemLine(uint32_t index, uint32_t count, uint32_t available, uint32_t size) {
  return "ByteBufferDataArray %p:  Item #" + N(index) + "/" + N(count) +
         " size too large (numBytesAvailable=" + N(available) + ", readFs=" + N(size) + ")\n";
}
std::string SubMessageLine(uint32_t available, uint32_t size) {
  return "MessageDataArray %p:  Sub-message size too large (numBytesAvailable=" + N(available) +
         ", readFS=" + N(size) + ")\n";
}

// One captured debug line: where it was logged and its text after addresses are replaced by "%p".
struct ExpectedLine {
  std::string location;
  std::string text;
};

// Keeps only Debug-level lines, in the order logged, so `SameLines` also checks their order. Lines
// at other levels, such as the critical allocation error, are left out.
std::vector<ExpectedLine> DebugLines(const orvane::testing::LogCapture& log) {
  std::vector<ExpectedLine> lines;
  for (const auto& line : log.GetLines()) {
    if (line.level == LogLevel::Debug) {
      lines.push_back({line.sourceFile, WithAddressesAsFormat(line.text)});
    }
  }
  return lines;
}

// Formats lines for a failure message, one per entry, with the location in brackets.
std::string Describe(const std::vector<ExpectedLine>& lines) {
  std::string text;
  for (const ExpectedLine& line : lines) text += "  [" + line.location + "] " + line.text;
  return text;
}

// Equal only when both lists have the same length and every pair matches in location and text,
// position by position.
bool SameLines(const std::vector<ExpectedLine>& a, const std::vector<ExpectedLine>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].location != b[i].location || a[i].text != b[i].text) return false;
  }
  return true;
}

// Names in the order the iterator yields them. The tests below expect the order in which names
// were first read.
std::vector<std::string> FieldNames(const Message& message) {
  std::vector<std::string> names;
  for (MessageFieldNameIterator it(message); it.HasData(); ++it) {
    names.push_back(it.GetFieldName().StdString());
  }
  return names;
}

// When the name is missing, records a failed expectation and returns a static empty int32 field.
// Checks that call methods on the result then fail instead of dereferencing null.
const MessageField& FieldOf(const Message& message, const char* name) {
  const MessageField* field = message.GetMessageField(name, TYPE_ANY);
  EXPECT_NE(field, nullptr) << name;
  static const MessageField none(TYPE_INT32);
  return field != nullptr ? *field : none;
}

// ---- Malformed input ----

// What the Message holds after the failure.
enum class After {
  kUnchanged,     // the previous what code and fields
  kFieldsBefore,  // the new what code and the fields read before the bad entry
  kNoFields,      // the new what code and no fields
};

// One malformed input. `fieldsBefore` is only compared when `after` is `kFieldsBefore`.
struct MalformedCase {
  std::string name;
  Bytes input;
  Status expected;
  std::vector<ExpectedLine> lines;
  After after;
  std::vector<std::string> fieldsBefore;
};

// Builds every malformed case with its status, its expected debug lines in order, and the state
// left behind.
std::vector<MalformedCase> MalformedCases() {
  std::vector<MalformedCase> cases;
  const auto add = [&cases](std::string name, const Bytes& input, Status expected,
                            std::vector<ExpectedLine> lines, After after,
                            std::vector<std::string> fieldsBefore = {}) {
    cases.push_back({std::move(name), input, expected, std::move(lines), after,
                     std::move(fieldsBefore)});
  };
  // Wraps a text as a line logged at the Message's own location.
  const auto m = [](std::string text) { return ExpectedLine{kMessageLocation, std::move(text)}; };
  // 4-byte name length, "a" with its NUL, 4-byte type code, 4-byte data length and 4 bytes of
  // data: 4+2+4+4+4.
  const Bytes entryA = Bytes().Entry("a", TYPE_INT32, Bytes().U32(1));  // 18 bytes

  // Header.
  add("no bytes", Bytes(), BadData, {m(ProtocolLine(0, 0))}, After::kUnchanged);
  // The three bytes are too few for the protocol word, so maxBytes is 3 and the version is
  // reported as 0.
  add("three bytes", Bytes{0x30, 0x30, 0x4D}, BadData, {m(ProtocolLine(0, 3))},
      After::kUnchanged);
  // A full 12-byte header whose first word is not the protocol: maxBytes is 12.
  add("protocol PM01", Bytes().U32(0x504D3031).U32(kNewWhat).U32(0), BadData,
      {m(ProtocolLine(0x504D3031, 12))}, After::kUnchanged);
  // A header cut after the protocol word is refused without any debug line.
  add("protocol word only", Bytes().U32(MESSAGE_PROTOCOL_VERSION), BadData, {},
      After::kUnchanged);
  // Eleven bytes, one short of the 12-byte header: refused silently, Message untouched.
  add("eleven bytes", Bytes().U32(MESSAGE_PROTOCOL_VERSION).U32(kNewWhat).U16(0).U8(0), BadData,
      {}, After::kUnchanged);
  // Header only: no bytes remain for entries, so at most 0 entries fit and a count of 1 is refused
  // before the what code changes.
  add("entry count 1 and no entry", Bytes().Header(kNewWhat, 1), BadData,
      {m(EntriesCountLine(12, kOldWhat, 1, 0))}, After::kUnchanged);
  // 12+35 = 47 bytes. The 35 bytes after the header hold at most two 12-byte smallest entries, so
  // a count of 3 is refused.
  add("entry count 3 over 35 bytes", Bytes().Header(kNewWhat, 3).Raw(ByteVector(35, 0)), BadData,
      {m(EntriesCountLine(47, kOldWhat, 3, 2))}, After::kUnchanged);

  // Entry headers.
  add("name longer than the bytes",
      Bytes().Header(kNewWhat, 2).Raw(entryA).U32(50).Raw(ByteVector(20, 'x')), BadData, {},
      After::kFieldsBefore, {"a"});
  // The first entry, "a", reads; the second has only three of its four name-length bytes. Failures
  // in an entry header keep the fields read before it and log nothing.
  add("name length word cut",
      Bytes().Header(kNewWhat, 2).Entry("a", TYPE_INT8, Bytes{1, 2, 3, 4, 5, 6, 7}).Raw({0, 0, 0}),
      BadData, {}, After::kFieldsBefore, {"a"});
  // The name "b" is present, but the type code word after it is not.
  add("type code missing", Bytes().Header(kNewWhat, 2).Raw(entryA).CString("b"), BadData, {},
      After::kFieldsBefore, {"a"});
  // The type code is present, but the data length word is not.
  add("data length missing",
      Bytes().Header(kNewWhat, 2).Raw(entryA).CString("b").U32(TYPE_INT32), BadData, {},
      After::kFieldsBefore, {"a"});
  {
    // A second entry reuses the name "a" with another type. The field cannot be created, so the
    // line reports entry 1 of 2 and the new what code, because the header has already been
    // applied.
    const Bytes input =
        Bytes().Header(kNewWhat, 2).Raw(entryA).Entry("a", TYPE_STRING, Bytes().U32(1).CString("x"));
    add("name held by another type", input, BadData,
        {m(CreateFieldLine(input.Size32(), kNewWhat, 1, 2, TYPE_STRING, "a"))}, After::kFieldsBefore,
        {"a"});
  }

  // Field data: the failing class's line (where it has one), then the Message's line. Every
  // failing field below ends the input, so its data ends where the input does.
  const auto field = [&](std::string name, uint32_t typeCode, const Bytes& data, Status expected,
                         std::vector<ExpectedLine> classLines) {
    // Each field case puts the good entry "a" first and the failing "f" second. Unlike the
    // entry-header failures, a failing field's data leaves no fields at all, including "a".
    const Bytes input = Bytes().Header(kNewWhat, 2).Raw(entryA).Entry("f", typeCode, data);
    // The Message's own line always comes last, after any line from the array class, and carries
    // the failing status's text as `ret`.
    classLines.push_back(m(FieldDataLine(input.Size32(), kNewWhat, 1, 2, typeCode, "f",
                                         data.Size32(), expected.GetText())));
    add(std::move(name), input, expected, std::move(classLines), After::kNoFields);
  };
  // The location names the template argument as written, e.g. "__int64" for int64 data.
  const auto primitive = [](const char* type, uint32_t numBytes, uint32_t itemSize) {
    return ExpectedLine{std::string("kit::PrimitiveTypeDataArray<") + type + ">::Unflatten",
                        NumBytesLine("PrimitiveTypeDataArray", numBytes, itemSize)};
  };
  // Five bytes are two int16 items and one byte over: refused with `BadArgument`, not `BadData`.
  field("int16 data of 5 bytes", TYPE_INT16, Bytes{1, 2, 3, 4, 5}, BadArgument,
        {primitive("short", 5, 2)});
  // Three bytes are less than one four-byte item.
  field("int32 data of 3 bytes", TYPE_INT32, Bytes{1, 2, 3}, BadArgument, {primitive("int", 3, 4)});
  // (Data of one to two items less a byte is read as one item: valid, see the odd cases.)
  field("int64 data of 20 bytes", TYPE_INT64, Bytes().Raw(ByteVector(20, 1)), BadArgument,
        {primitive("__int64", 20, 8)});
  // Ten bytes are two floats and two bytes over.
  field("float data of 10 bytes", TYPE_FLOAT, Bytes().Raw(ByteVector(10, 1)), BadArgument,
        {primitive("float", 10, 4)});
  field("double data of 20 bytes", TYPE_DOUBLE, Bytes().Raw(ByteVector(20, 1)), BadArgument,
        {primitive("double", 20, 8)});
  // Twenty bytes are two 8-byte points and four bytes over. The class line names
  // `FixedSizeDataArray`, while its location names the templated class.
  field("point data of 20 bytes", TYPE_POINT, Bytes().Raw(ByteVector(20, 1)), BadArgument,
        {{"kit::FixedSizeFlatObjectArray<class kit::Point,8,1112559188>::Unflatten",
          NumBytesLine("FixedSizeDataArray", 20, 8)}});
  // Eight bytes are less than one 16-byte rect.
  field("rect data of 8 bytes", TYPE_RECT, Bytes().Raw(ByteVector(8, 1)), BadArgument,
        {{"kit::FixedSizeFlatObjectArray<class kit::Rect,16,1380270932>::Unflatten",
          NumBytesLine("FixedSizeDataArray", 8, 16)}});
  // Pointer and tag entries are refused as `Unimplemented` with only the Message's line, whether
  // the data is empty or holds a count.
  field("pointer entry", TYPE_POINTER, Bytes().U64(0), Unimplemented, {});
  field("tag entry", TYPE_TAG, Bytes(), Unimplemented, {});
  field("tag entry with a count", TYPE_TAG, Bytes().U32(1).U32(0), Unimplemented, {});
  // Two bytes are too few for the four-byte string count word.
  field("string count word missing", TYPE_STRING, Bytes{1, 0}, BadData, {});
  // A count of 0xFFFFFFFF against one short text is read as bad data.
  field("string count beyond the bytes", TYPE_STRING, Bytes().U32(0xFFFFFFFF).CString("x"),
        BadData, {});
  // The first text, "ab", reads, but the second text's length word asks for 100 bytes where one is
  // left.
  field("string longer than the bytes", TYPE_STRING,
        Bytes().U32(2).CString("ab").U32(100).Text("x"), BadData, {});
  // The second text's length word has only two of its four bytes.
  field("string length word cut", TYPE_STRING, Bytes().U32(2).CString("ab").U16(1), BadData, {});
  // A single raw item must match its data: a size word of 2 followed by three bytes is refused. An
  // array's items, by contrast, may leave bytes unread.
  field("one raw item smaller than its data", TYPE_RAW_DATA, Bytes().U32(1).U32(2).Raw({1, 2, 3}),
        BadData, {});
  // A count of 1 with no size word after it.
  field("one raw item missing its size word", TYPE_RAW_DATA, Bytes().U32(1), BadData, {});
  // Three bytes are too few for the count word.
  field("raw count word missing", TYPE_RAW_DATA, Bytes{2, 0, 0}, BadData, {});
  // Item 0 (size 1, byte 7) reads. Item 1's size word asks for 50 bytes where two are left, so the
  // line reports item 1/2, 2 available, size 50.
  field("raw item larger than the bytes", TYPE_RAW_DATA,
        Bytes().U32(2).U32(1).U8(7).U32(50).Raw({1, 2}), BadData,
        {{"kit::ByteBufferDataArray::Unflatten", RawItemLine(1, 2, 2, 50)}});
  // After one 1-byte item, the next size word has only two of its four bytes.
  field("raw item size word cut", TYPE_RAW_DATA, Bytes().U32(3).U32(1).U8(1).U16(0), BadData, {});
  // IP address data is read with a count word like raw data. A count of 0xFFFFFFFF against eight
  // bytes is bad data.
  field("raw count beyond the bytes", TYPE_IP_ADDRESS, Bytes().U32(0xFFFFFFFF).U32(0).U32(0),
        BadData, {});
  // The size word asks for 100 bytes, but 12 follow it, so the line reports 12 available and size
  // 100.
  field("sub-message size beyond the data", TYPE_MESSAGE,
        Bytes().U32(100).Raw(ByteVector(12, 0)), BadData,
        {{"kit::MessageDataArray::Unflatten", SubMessageLine(12, 100)}});
  // One complete empty sub-Message, then two bytes, too few for a second size word: refused
  // without a class line.
  field("sub-message size word cut", TYPE_MESSAGE, Bytes().Sized(Bytes().Header(1, 0)).Raw({1, 2}),
        BadData, {});
  // The 12-byte sub-Message's own read logs the protocol line with its own size, 12, as maxBytes.
  // The outer Message's line follows.
  field("one sub-message that does not read", TYPE_MESSAGE,
        Bytes().U32(12).U32(0x11111111).U32(0).U32(0), BadData,
        {m(ProtocolLine(0x11111111, 12))});
  {
    // A failing sub-Message of an array logs its own lines and passes its own error up.
    const Bytes inner = Bytes().Header(2, 1).Entry("n", TYPE_INT32, Bytes{1, 2, 3});
    // The first sub-Message is empty and reads. The second has one int32 entry of three bytes.
    const Bytes data = Bytes().Sized(Bytes().Header(1, 0)).Sized(inner);
    const Bytes input = Bytes().Header(kNewWhat, 2).Raw(entryA).Entry("f", TYPE_MESSAGE, data);
    // The inner Message's `BadArgument` passes up unchanged through the array and the outer
    // Message, each adding its own line after the int32 array's.
    add("second sub-message of an array fails", input, BadArgument,
        {primitive("int", 3, 4),
         m(FieldDataLine(input.Size32(), 2, 0, 1, TYPE_INT32, "n", 3, "Bad Argument")),
         m(FieldDataLine(input.Size32(), kNewWhat, 1, 2, TYPE_MESSAGE, "f", data.Size32(),
                         "Bad Argument"))},
        After::kNoFields);
  }
  {
    // The 64-byte example without its last byte: "abc" and its NUL no longer fit.
    const Bytes example = Bytes()
                              .Header(kNewWhat, 2)
                              .Entry("level", TYPE_INT32, Bytes().U32(5))
                              .Entry("label", TYPE_STRING, Bytes().U32(1).CString("abc"));
    // The example is 12 header bytes + 22 for "level" + 30 for "label" = 64. The label's data is
    // count 4 + length 4 + "abc" and NUL 4 = 12, which is the eLength logged. Dropping one byte
    // leaves 63.
    add("example without its last byte", example.WithoutLast(1), BadData,
        {m(FieldDataLine(63, kNewWhat, 1, 2, TYPE_STRING, "label", 12, "Bad Data"))},
        After::kNoFields);
  }
  // Cases run in the order added, each independently.
  return cases;
}

// Each case starts from what 9 and an int32 field "old", so a failed read that changes nothing can
// be told apart from one that clears.
TEST(MessageUnflattenTest, MalformedInputGivesItsStatusLinesAndState) {
  for (const MalformedCase& c : MalformedCases()) {
    SCOPED_TRACE(c.name + ": " + Hex(c.input.Vector()));
    Message message(kOldWhat);
    ASSERT_EQ(message.AddInt32("old", 1), StatusOK);

    // The capture starts after the setup, so only lines from the read are compared. Console output
    // is silenced because every case fails on purpose.
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    EXPECT_EQ(message.UnflattenFromBytes(c.input.Data(), c.input.Size32()), c.expected);
    const std::vector<ExpectedLine> lines = DebugLines(log);
    EXPECT_TRUE(SameLines(lines, c.lines))
        << "logged:\n" << Describe(lines) << "expected:\n" << Describe(c.lines);

    // The expected state is one of three: untouched, cut after the last good entry, or header
    // applied with every field gone.
    switch (c.after) {
      case After::kUnchanged:
        EXPECT_EQ(message.what, kOldWhat);
        EXPECT_EQ(FieldNames(message), std::vector<std::string>{"old"});
        EXPECT_EQ(message.GetInt32("old"), 1);
        break;
      case After::kFieldsBefore:
        EXPECT_EQ(message.what, kNewWhat);
        EXPECT_EQ(FieldNames(message), c.fieldsBefore);
        break;
      case After::kNoFields:
        EXPECT_EQ(message.what, kNewWhat);
        EXPECT_EQ(message.GetNumNames(), 0u);
        break;
    }
  }
}

// A pooled read of bytes that fail (three bytes of int32 data) gives a null reference carrying the
// read's status.
TEST(MessageUnflattenTest, BytesThatDoNotReadGiveNoPooledMessage) {
  const Bytes input = Bytes().Header(1, 1).Entry("n", TYPE_INT32, Bytes{1, 2, 3});
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  const uint32_t inUse = GetMessagePool().GetNumObjectsInUse();
  const MessageRef message = GetMessageFromPool(input.Data(), input.Size32());
  EXPECT_FALSE(message);
  EXPECT_EQ(message.GetStatus(), BadArgument);
  // The count of pooled Messages in use is back where it was, so the Message obtained for the
  // failed read was released.
  EXPECT_EQ(GetMessagePool().GetNumObjectsInUse(), inUse) << "the half-read Message went back";
}

// ---- Running out of memory while reading ----

TEST(MessageUnflattenTest, ShortageOfPooledObjectsGivesItsStatus) {
  // One field entry whose data needs pooled objects, with the obtain that is made to fail.
  struct Case {
    const char* name;
    uint32_t typeCode;
    Bytes data;
    uint32_t numObtainsToSkip;  // the obtain after these fails
    Status expected;
  };
  // With 0 skipped, the first obtain (the field's array) fails. With 1 skipped, the second fails:
  // a raw item's buffer or a sub-Message of the array.
  const Case cases[] = {
      {"int32 array", TYPE_INT32, Bytes().U32(1).U32(2), 0, OutOfMemory},
      {"string array", TYPE_STRING, Bytes().U32(0), 0, OutOfMemory},
      {"one raw item's buffer", TYPE_RAW_DATA, Bytes().U32(1).Sized(Bytes{1}), 0, OutOfMemory},
      {"raw array", TYPE_RAW_DATA, Bytes().U32(2).Sized(Bytes{1}).Sized(Bytes{2}), 0, OutOfMemory},
      {"raw array item's buffer", TYPE_RAW_DATA, Bytes().U32(2).Sized(Bytes{1}).Sized(Bytes{2}), 1,
       OutOfMemory},
      {"sub-message array", TYPE_MESSAGE,
       Bytes().Sized(Bytes().Header(1, 0)).Sized(Bytes().Header(2, 0)), 0, OutOfMemory},
      {"sub-message of an array", TYPE_MESSAGE,
       Bytes().Sized(Bytes().Header(1, 0)).Sized(Bytes().Header(2, 0)), 1, OutOfMemory},
      // The one-item read reports any failure to get its sub-Message as bad data.
      {"one sub-message", TYPE_MESSAGE, Bytes().Sized(Bytes().Header(1, 0)), 0, BadData},
  };
  // Each case reads a one-entry Message holding field "f".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = Bytes().Header(kNewWhat, 1).Entry("f", c.typeCode, c.data);
    Message message(kOldWhat);
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    {
      // The failure injection holds only within these braces, so the read after them has memory
      // again.
      ObjectPoolFailureInjection::Scope fail(1, c.numObtainsToSkip);
      EXPECT_EQ(message.UnflattenFromBytes(input.Data(), input.Size32()), c.expected);
    }
    // The shortage is logged as a critical error, and the Message's debug line ends with the
    // returned status's text.
    EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!"));
    EXPECT_TRUE(log.Contains(LogLevel::Debug,
                             "ret=[" + std::string(c.expected.GetText()) + "]\n"));
    // Like other field-data failures, the header is applied and no fields remain.
    EXPECT_EQ(message.what, kNewWhat);
    EXPECT_EQ(message.GetNumNames(), 0u);
    // The same bytes read once memory is back.
    EXPECT_EQ(message.UnflattenFromBytes(input.Data(), input.Size32()), StatusOK);
  }
}

// ---- Valid but odd input ----

struct OddCase {
  // A valid input and the checks run on the Message read from it.
  const char* name;
  Bytes input;
  std::function<void(const Message&)> check;
};

// The same 64-byte example as the cut-off malformed case, here whole.
std::vector<OddCase> OddCases() {
  const Bytes example = Bytes()
                            .Header(kNewWhat, 2)
                            .Entry("level", TYPE_INT32, Bytes().U32(5))
                            .Entry("label", TYPE_STRING, Bytes().U32(1).CString("abc"));
  // Single-item fields are held inline, not as arrays.
  const auto checkExample = [](const Message& message) {
    EXPECT_EQ(message.what, kNewWhat);
    EXPECT_EQ(FieldNames(message), (std::vector<std::string>{"level", "label"}));
    EXPECT_EQ(FieldOf(message, "level").GetState(), MessageField::FIELD_STATE_INLINE);
    EXPECT_EQ(FieldOf(message, "level").GetInlineItemAsInt32(), 5);
    EXPECT_EQ(FieldOf(message, "label").GetState(), MessageField::FIELD_STATE_INLINE);
    EXPECT_EQ(FieldOf(message, "label").GetInlineItemAsString(), String("abc"));
  };
  // Each case must read with `StatusOK` and log no debug line.
  return {
      {"the example", example, checkExample},
      {"bytes after the last entry", Bytes().Raw(example).Raw({1, 2, 3, 4, 5}), checkExample},
      {"no entries", Bytes().Header(7, 0),
       [](const Message& message) {
         // An empty entry list still applies the header's what code.
         EXPECT_EQ(message.what, 7u);
         EXPECT_EQ(message.GetNumNames(), 0u);
       }},
      {"entry count filling the bytes exactly",
       // Two smallest entries: name length 0, type code, data length 0.
       Bytes().Header(1, 2).U32(0).U32(TYPE_INT32).U32(0).U32(0).U32(TYPE_INT32).U32(0),
       [](const Message& message) {
         // Both 12-byte entries have the empty name and int32 type, so they make one field. Its
         // zero data bytes give no items.
         EXPECT_EQ(FieldNames(message), std::vector<std::string>{""});
         EXPECT_EQ(FieldOf(message, "").GetNumItems(), 0u);
       }},
      {"data length beyond the end",
       Bytes().Header(1, 1).Entry("n", TYPE_INT32, 100, Bytes().U32(7).U32(8)),
       [](const Message& message) {
         // The entry declares 100 data bytes, but only 8 remain. Those 8 are read as two int32
         // items.
         EXPECT_EQ(FieldOf(message, "n").GetNumItems(), 2u);
         EXPECT_EQ(message.GetInt32("n", 0, 0), 7);
         EXPECT_EQ(message.GetInt32("n", 0, 1), 8);
       }},
      {"int32 data of 6 bytes",
       Bytes().Header(1, 2).Entry("n", TYPE_INT32, 6, Bytes().U32(5)).Entry("m", TYPE_INT8, Bytes{9}),
       [](const Message& message) {
         // One item from the first four bytes; the next entry starts at the fifth.
         EXPECT_EQ(FieldOf(message, "n").GetState(), MessageField::FIELD_STATE_INLINE);
         // Only the four written bytes were used, so "m" still reads.
         EXPECT_EQ(message.GetInt32("n"), 5);
         EXPECT_EQ(message.GetInt8("m"), 9);
       }},
      {"duplicate names of one type",
       Bytes()
           .Header(1, 3)
           .Entry("d", TYPE_INT32, Bytes().U32(1))
           .Entry("x", TYPE_INT8, Bytes{2})
           .Entry("d", TYPE_INT32, Bytes().U32(3).U32(4)),
       [](const Message& message) {
         // The third entry reuses "d" with its type: its items 3 and 4 replace the earlier 1, and
         // the name keeps its first place before "x".
         EXPECT_EQ(FieldNames(message), (std::vector<std::string>{"d", "x"}));
         EXPECT_EQ(FieldOf(message, "d").GetNumItems(), 2u);
         EXPECT_EQ(message.GetInt32("d", 0, 0), 3);
         EXPECT_EQ(message.GetInt32("d", 0, 1), 4);
       }},
      {"TYPE_ANY with a name already read",
       Bytes().Header(1, 2).Entry("a", TYPE_INT16, Bytes().U16(1)).Entry("a", TYPE_ANY,
                                                                         Bytes().U16(7).U16(8)),
       [](const Message& message) {
         // `TYPE_ANY` with an existing name reads as the field's own type, int16, replacing its
         // one item with two.
         EXPECT_TRUE(message.HasName("a", TYPE_INT16));
         EXPECT_EQ(FieldOf(message, "a").GetNumItems(), 2u);
         EXPECT_EQ(message.GetInt16("a", 0, 1), 8);
       }},
      {"TYPE_ANY with a new name", Bytes().Header(1, 1).Entry("z", TYPE_ANY, Bytes().U32(1).Sized(Bytes{1, 2})),
       [](const Message& message) {
         // `TYPE_ANY` with a new name keeps `TYPE_ANY` as the field's type. Its data (count 1,
         // then a sized item of two bytes) becomes one ByteBuffer item.
         ASSERT_TRUE(message.HasName("z", TYPE_ANY));
         EXPECT_EQ(FieldOf(message, "z").TypeCode(), TYPE_ANY);
         EXPECT_EQ(FieldOf(message, "z").GetState(), MessageField::FIELD_STATE_INLINE);
         const auto buffer =
             DynamicCastRef<ByteBuffer>(FieldOf(message, "z").GetItemAtAsRefCountableRef(0));
         ASSERT_TRUE(buffer);
         EXPECT_EQ(buffer->GetNumBytes(), 2u);
       }},
      {"name of length 0", Bytes().Header(1, 1).U32(0).U32(TYPE_INT8).U32(1).U8(5),
       [](const Message& message) { EXPECT_EQ(message.GetInt8(""), 5); }},
      {"name without a NUL", Bytes().Header(1, 1).U32(2).Text("ab").U32(TYPE_INT8).U32(1).U8(6),
       [](const Message& message) {
         // Name bytes without a terminating NUL are read as the empty name.
         EXPECT_EQ(FieldNames(message), std::vector<std::string>{""});
         EXPECT_EQ(message.GetInt8(""), 6);
       }},
      {"name with bytes after its NUL",
       Bytes().Header(1, 1).U32(6).Raw({0x61, 0x62, 0, 0x63, 0x64, 0}).U32(TYPE_INT8).U32(1).U8(7),
       [](const Message& message) { EXPECT_EQ(message.GetInt8("ab"), 7); }},
      {"boolean bytes other than 1", Bytes().Header(1, 1).Entry("b", TYPE_BOOL, Bytes{0, 2}),
       [](const Message& message) {
         // Data byte 0 reads false and byte 2 reads true. Flattening writes the true value back as
         // 1.
         EXPECT_FALSE(message.GetBool("b", true, 0));
         EXPECT_TRUE(message.GetBool("b", false, 1));
         EXPECT_EQ(Hex(FlattenMessage(message)),
                   Hex(Bytes().Header(1, 1).Entry("b", TYPE_BOOL, Bytes{0, 1}).Vector()));
       }},
      {"no data for a sub-message field", Bytes().Header(1, 1).Entry("m", TYPE_MESSAGE, Bytes()),
       [](const Message& message) {
         // An empty data block for a message field still creates the field, as an array with no
         // items.
         ASSERT_TRUE(message.HasName("m", TYPE_MESSAGE));
         EXPECT_EQ(FieldOf(message, "m").GetNumItems(), 0u);
         EXPECT_EQ(FieldOf(message, "m").GetState(), MessageField::FIELD_STATE_ARRAY);
       }},
      {"string and raw counts of 0",
       Bytes().Header(1, 2).Entry("s", TYPE_STRING, Bytes().U32(0)).Entry("r", TYPE_RAW_DATA,
                                                                           Bytes().U32(0)),
       [](const Message& message) {
         // Counts of 0 create empty fields in array state rather than inline.
         EXPECT_EQ(FieldOf(message, "s").GetNumItems(), 0u);
         EXPECT_EQ(FieldOf(message, "s").GetState(), MessageField::FIELD_STATE_ARRAY);
         EXPECT_EQ(FieldOf(message, "r").GetNumItems(), 0u);
         EXPECT_EQ(FieldOf(message, "r").GetState(), MessageField::FIELD_STATE_ARRAY);
       }},
      {"two raw items that need not fill the data",
       Bytes().Header(1, 1).Entry("r", TYPE_RAW_DATA,
                                  Bytes().U32(2).Sized(Bytes{1}).Sized(Bytes{2}).Raw({9, 9})),
       [](const Message& message) { EXPECT_EQ(FieldOf(message, "r").GetNumItems(), 2u); }},
      {"sub-message with bytes after its last entry",
       // The array moves on behind what the sub-Message read, so the rest of its declared
       // bytes is read as the next size word: here a second, empty sub-Message.
       Bytes().Header(1, 1).Entry(
           "m", TYPE_MESSAGE,
           Bytes().U32(16).Raw(Bytes().Header(11, 0)).Sized(Bytes().Header(12, 0))),
       [](const Message& message) {
         // The first size word, 16, covers the 12-byte empty header and the next size word, 12.
         // The array resumes after the 12 bytes read, so that word starts a second sub-Message
         // with what 12.
         ASSERT_EQ(FieldOf(message, "m").GetNumItems(), 2u);
         MessageRef second;
         ASSERT_EQ(message.FindMessage("m", 1, second), StatusOK);
         EXPECT_EQ(second->what, 12u);
       }},
  };
}

// Every case starts from a Message holding a string field "old". A successful read leaves none of
// it.
TEST(MessageUnflattenTest, ValidButOddInputIsRead) {
  for (const OddCase& c : OddCases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.input.Vector()));
    Message message(kOldWhat);
    ASSERT_EQ(message.AddString("old", "replaced"), StatusOK);
    orvane::testing::LogCapture log;
    ASSERT_EQ(message.UnflattenFromBytes(c.input.Data(), c.input.Size32()), StatusOK)
        << log.Dump();
    // A valid input, however odd, logs nothing at debug level.
    EXPECT_EQ(log.Count(LogLevel::Debug, ""), 0u) << log.Dump();
    EXPECT_FALSE(message.HasName("old"));
    c.check(message);
  }
}

// Counts items from flattened data without reading them.
TEST(MessageUnflattenTest, ItemCountOfFieldData) {
  struct Case {
    uint32_t typeCode;
    Bytes data;
    uint32_t count;
  };
  // int32 with 9 bytes gives 2 and rect with 15 gives 0, dropping the leftover bytes. A string
  // with under four bytes gives 0. String, raw and tag counts of 4 or more bytes are the count
  // word itself, not checked against the data.
  const Case cases[] = {
      {TYPE_INT32, Bytes().Raw(ByteVector(9, 0)), 2},
      {TYPE_BOOL, Bytes{1, 1, 1}, 3},
      {TYPE_POINTER, Bytes().Raw(ByteVector(16, 0)), 2},
      {TYPE_RECT, Bytes().Raw(ByteVector(15, 0)), 0},
      {TYPE_MESSAGE, Bytes{8, 0, 0}, 0},
      {TYPE_MESSAGE, Bytes().U32(20).U32(0), 0},      // larger than the data
      {TYPE_MESSAGE, Bytes().U32(4).U32(0), 1},       // exactly the data
      {TYPE_MESSAGE, Bytes().U32(1).U32(0), 2},       // more than one
      {TYPE_STRING, Bytes{1, 0, 0}, 0},
      {TYPE_STRING, Bytes().U32(7), 7},
      {TYPE_RAW_DATA, Bytes().U32(0xFFFFFFFF), 0xFFFFFFFF},
      {TYPE_TAG, Bytes().U32(3), 3},
      {TYPE_IP_ADDRESS, Bytes().U32(1).U32(0), 1},
  };
  for (const Case& c : cases) {
    // A field made only for its type code; it holds no items.
    const MessageField field(c.typeCode);
    EXPECT_EQ(field.GetNumItemsInFlattenedBuffer(c.data.Data(), c.data.Size32()), c.count)
        << c.typeCode << ": " << Hex(c.data.Vector());
  }
}

// ---- Limits on what a peer can make the reader do ----

// A chain of depth Messages, each (but the last) holding the next in a field "s": as its one
// item, or as the first of two items of an array.
Bytes NestedMessages(uint32_t depth, bool asArray) {
  // Built from the innermost Message outward. The deepest has what equal to `depth` and no
  // entries; each outer level's what is its level number.
  Bytes bytes = Bytes().Header(depth, 0);
  // `level` is unsigned: the loop ends when it reaches 0, and for a depth of 1 it does not run.
  for (uint32_t level = depth - 1; level >= 1; --level) {
    Bytes data = Bytes().Sized(bytes);
    // The array form adds an empty second sub-Message with what 0 after each nested one.
    if (asArray) data.Sized(Bytes().Header(0, 0));
    bytes = Bytes().Header(level, 1).Entry("s", TYPE_MESSAGE, data);
  }
  return bytes;
}

// Follows item 0 of "s" down the chain. A Message without it counts as depth 1.
uint32_t Depth(const Message& message) {
  MessageRef sub;
  return message.FindMessage("s", 0, sub).IsOK() ? 1 + Depth(*sub) : 1;
}

// Both nesting forms, one-item field and array, are checked, since sub-Messages are read through
// either.
TEST(MessageUnflattenTest, NestingIsBoundedBySixtyFourLevels) {
  for (const bool asArray : {false, true}) {
    SCOPED_TRACE(asArray ? "arrays" : "one-item fields");
    const Bytes deepest = NestedMessages(Message::MAX_UNFLATTEN_NESTING_DEPTH, asArray);
    Message message;
    // Exactly the limit reads fully, every level present.
    ASSERT_EQ(message.UnflattenFromBytes(deepest.Data(), deepest.Size32()), StatusOK);
    EXPECT_EQ(Depth(message), Message::MAX_UNFLATTEN_NESTING_DEPTH);

    const Bytes tooDeep = NestedMessages(Message::MAX_UNFLATTEN_NESTING_DEPTH + 1, asArray);
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    // One level more is refused as bad data with a single debug line, and no fields are left in
    // the Message.
    EXPECT_EQ(message.UnflattenFromBytes(tooDeep.Data(), tooDeep.Size32()), BadData);
    EXPECT_EQ(log.Count(LogLevel::Debug, "Sub-messages nested deeper than 64 levels"), 1u);
    EXPECT_EQ(message.GetNumNames(), 0u);

    // The depth is counted per read: the deepest allowed input reads again afterwards.
    EXPECT_EQ(message.UnflattenFromBytes(deepest.Data(), deepest.Size32()), StatusOK);
  }
}

// All three reads below reuse one Message.
TEST(MessageUnflattenTest, DeclaredCountsNeverSizeStorageBeyondTheBytes) {
  // Four bytes of count against a handful of data bytes: read as bad data, not as a request
  // for gigabytes of strings (which would end as "Out of Memory", or worse, succeed).
  const Bytes strings = Bytes().Header(1, 1).Entry("s", TYPE_STRING, Bytes().U32(0x40000000));
  Message message;
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  EXPECT_EQ(message.UnflattenFromBytes(strings.Data(), strings.Size32()), BadData);
  // No allocation was attempted for the declared count.
  EXPECT_FALSE(log.Contains(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"));

  // Exactly as many empty-text length words as the count says is fine.
  const Bytes words = Bytes().Header(1, 1).Entry("s", TYPE_STRING, Bytes().U32(3).U32(0).U32(0).U32(0));
  ASSERT_EQ(message.UnflattenFromBytes(words.Data(), words.Size32()), StatusOK);
  EXPECT_EQ(FieldOf(message, "s").GetNumItems(), 3u);
  // The failed read before left nothing, so this read's one field is all there is.
  EXPECT_EQ(message.GetNumNames(), 1u);
}

// Arrays read on their own, without a Message.
TEST(MessageUnflattenTest, ArraysReadDirectlyReplaceTheirItems) {
  Int32DataArray numbers;
  // One item added before the read.
  ASSERT_EQ(numbers.AddDataItem(nullptr, 4), StatusOK);
  const Bytes two = Bytes().U32(5).U32(6);
  // The eight bytes give two items; the item added before is gone.
  ASSERT_EQ(numbers.UnflattenFromBytes(two.Data(), two.Size32()), StatusOK);
  ASSERT_EQ(numbers.GetNumItems(), 2u);
  EXPECT_EQ(*numbers.GetItemAt(1), 6);

  StringDataArray texts;
  const Bytes one = Bytes().U32(1).CString("t");
  ASSERT_EQ(texts.UnflattenFromBytes(one.Data(), one.Size32()), StatusOK);
  EXPECT_EQ(*texts.GetItemAt(0), String("t"));
  // Count 4 + length 4 + "t" and its NUL 2 = 10 bytes, the same size written back.
  EXPECT_EQ(texts.FlattenedSize(), one.Size32());
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// The bytes of a Message with fields "f0".."f<count-1>" (int32 i in field i), then the extra
// entries given.
Bytes NumberedFields(uint32_t count, uint32_t numExtraEntries, const Bytes& extraEntries) {
  // The header's count includes the extra entries, which are appended as given.
  Bytes input;
  input.Header(kNewWhat, count + numExtraEntries);
  for (uint32_t i = 0; i < count; ++i) {
    input.Entry("f" + N(i), TYPE_INT32, Bytes().U32(i));
  }
  return input.Raw(extraEntries);
}

// The names `NumberedFields` writes, in the same order.
std::vector<std::string> NumberedNames(uint32_t count) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.push_back("f" + N(i));
  return names;
}

// The field table compares the names of a few fields and hashes those of more; a duplicate name
// is found either way, and on both sides of the change from one to the other.
TEST(MessageUnflattenTest, DuplicateNamesAreFoundInSmallAndLargeMessages) {
  // Each count gets the same two duplicates appended, and then a type mismatch.
  for (const uint32_t count : {2u, 7u, 8u, 9u, 30u}) {
    SCOPED_TRACE("fields: " + N(count));
    // The last numbered field, repeated below through `TYPE_ANY`.
    const std::string last = "f" + N(count - 1);
    // The first and the last name again: the same type is read again in place, TYPE_ANY matches
    // whatever type the field has.
    const Bytes input = NumberedFields(
        count, 2,
        Bytes().Entry("f0", TYPE_INT32, Bytes().U32(70).U32(71)).Entry(last, TYPE_ANY,
                                                                         Bytes().U32(80)));
    // The Message starts with a string "old", which the read must remove.
    Message message(kOldWhat);
    ASSERT_EQ(message.AddString("old", "replaced"), StatusOK);
    orvane::testing::LogCapture log;
    ASSERT_EQ(message.UnflattenFromBytes(input.Data(), input.Size32()), StatusOK) << log.Dump();
    // Repeated names add no new names and keep their first positions.
    EXPECT_EQ(FieldNames(message), NumberedNames(count));
    // The repeated "f0" entry's two items replace its first item, 0.
    EXPECT_EQ(message.GetInt32("f0", -1, 0), 70);
    EXPECT_EQ(message.GetInt32("f0", -1, 1), 71);
    // The `TYPE_ANY` repeat reads as int32 and replaces the single item with 80.
    EXPECT_EQ(FieldOf(message, last.c_str()).GetNumItems(), 1u);
    EXPECT_EQ(message.GetInt32(last.c_str()), 80);
    // The fields between the first and the last keep their values.
    for (uint32_t i = 1; i + 1 < count; ++i) {
      EXPECT_EQ(message.GetInt32(("f" + N(i)).c_str()), static_cast<int32_t>(i));
    }

    // The last name again with another type is refused, after the fields read before it.
    const Bytes mismatch =
        NumberedFields(count, 1, Bytes().Entry(last, TYPE_INT16, Bytes().U16(5)));
    // The capture has been running since the first read, which logged no such line, so the count
    // of 1 below belongs to this read.
    log.SilenceConsole();
    EXPECT_EQ(message.UnflattenFromBytes(mismatch.Data(), mismatch.Size32()), BadData);
    EXPECT_EQ(log.Count(LogLevel::Debug, "Unable to create data field object!"), 1u) << log.Dump();
    // An entry-header failure keeps the fields read before it, so every numbered field is still
    // there with its value.
    EXPECT_EQ(FieldNames(message), NumberedNames(count));
    EXPECT_EQ(message.GetInt32(last.c_str()), static_cast<int32_t>(count - 1));
  }
}

// A pooled Message is read again and again into the table it kept: large after small, small
// after large, and a good read after a failed one leave exactly the fields of the last read.
TEST(MessageUnflattenTest, AReusedMessageHoldsOnlyWhatItReadLast) {
  // One Message is read repeatedly, as a pooled Message would be.
  Message message(kOldWhat);
  const Bytes large = NumberedFields(30, 0, Bytes());
  // "f29" and "f3" also name int32 fields in `large`. Here they are int8, so fields left from the
  // earlier read would clash with these entries.
  const Bytes small =
      Bytes().Header(5, 2).Entry("f29", TYPE_INT8, Bytes{1}).Entry("f3", TYPE_INT8, Bytes{2});
  // A bad field after two good ones: no fields are left.
  const Bytes bad = NumberedFields(2, 1, Bytes().Entry("n", TYPE_INT32, Bytes{1, 2, 3}));

  // Three rounds, so each read also follows a failed one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + N(static_cast<uint64_t>(round)));
    ASSERT_EQ(message.UnflattenFromBytes(large.Data(), large.Size32()), StatusOK);
    EXPECT_EQ(FieldNames(message), NumberedNames(30));
    EXPECT_EQ(message.GetInt32("f17"), 17);

    ASSERT_EQ(message.UnflattenFromBytes(small.Data(), small.Size32()), StatusOK);
    EXPECT_EQ(FieldNames(message), (std::vector<std::string>{"f29", "f3"}));
    EXPECT_EQ(message.GetInt8("f29"), 1);
    EXPECT_FALSE(message.HasName("f17"));
    // Flattening gives exactly `small`'s bytes, so no field from `large` remains.
    EXPECT_EQ(FlattenMessage(message), small.Vector());

    orvane::testing::LogCapture log;
    log.SilenceConsole();
    // Three bytes are no int32 item: the field's data does not divide into items.
    EXPECT_EQ(message.UnflattenFromBytes(bad.Data(), bad.Size32()), BadArgument);
    // The two good fields read before the bad entry are gone as well.
    EXPECT_EQ(message.GetNumNames(), 0u);
    EXPECT_FALSE(message.HasName("f0"));
  }

  // The same through the pool: the Message handed back after the failed read reads cleanly.
  ASSERT_FALSE(GetMessageFromPool(bad.Data(), bad.Size32()));
  // The next pooled read holds only its own fields.
  const MessageRef again = GetMessageFromPool(small.Data(), small.Size32());
  ASSERT_TRUE(again);
  EXPECT_EQ(FieldNames(*again), (std::vector<std::string>{"f29", "f3"}));
  EXPECT_EQ(FlattenMessage(*again), small.Vector());
}

// Clearing and refilling a Message, by hand and by reading, gives the bytes of a Message built
// afresh the same way.
TEST(MessageUnflattenTest, AClearedAndRefilledMessageMatchesAFreshOne) {
  // Adds int32 fields "f0" onward. Then "f1" is refused as a string, removed and added again as a
  // string, so tables that have held removed names are also compared.
  const auto fill = [](Message& message, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(message.AddInt32(("f" + N(i)).c_str(), static_cast<int32_t>(i)), StatusOK);
    }
    ASSERT_EQ(message.AddString("f1", "wrong type"), TypeMismatch);
    ASSERT_EQ(message.RemoveName("f1"), StatusOK);
    ASSERT_EQ(message.AddString("f1", "now a text"), StatusOK);
  };
  // Two sizes of Message.
  for (const uint32_t count : {3u, 12u}) {
    SCOPED_TRACE("fields: " + N(count));
    Message fresh(kNewWhat);
    fill(fresh, count);

    Message reused(kNewWhat);
    // Filled with 40 fields before `Clear`, so the refill starts from a Message that held more
    // than it will.
    fill(reused, 40);
    reused.Clear();
    EXPECT_EQ(reused.GetNumNames(), 0u);
    EXPECT_FALSE(reused.HasName("f0"));
    fill(reused, count);
    // The refilled Message flattens to the same bytes as the fresh one and compares equal.
    EXPECT_EQ(FlattenMessage(reused), FlattenMessage(fresh));
    EXPECT_TRUE(reused == fresh);

    const ByteVector bytes = FlattenMessage(fresh);
    Message read(kOldWhat);
    fill(read, 40);
    // Reading into a Message that held 40 fields must give back exactly the fresh Message's bytes.
    ASSERT_EQ(read.UnflattenFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size())),
              StatusOK);
    EXPECT_EQ(FlattenMessage(read), bytes);
    const char* text = nullptr;
    // "f1" reads back as the replacement text.
    ASSERT_EQ(read.FindString("f1", 0, text), StatusOK);
    EXPECT_STREQ(text, "now a text");
  }
}

}  // namespace
}  // namespace kit
