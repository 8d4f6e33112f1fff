// The text dump of Messages: header and entry lines, the item text of every type, sub-Messages
// and their indentation, and numbers whose text does not fit the dump's fixed buffers.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ByteBuffer.h"

namespace kit {
namespace {

using kit_message_testing::CodedObject;
using kit_message_testing::NumberedTag;
using kit_private::MessageField;

// What printf makes of a number by "%f" and by "%e", without any buffer limit.
std::string FixedForm(double value) {
  // Large enough for "%f" of any double: the largest has 309 integer digits plus the sign, the
  // point and six decimals.
  char text[512];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

std::string ExponentForm(double value) {
  // Exponent form never exceeds a few dozen characters, so 64 bytes is enough here.
  char text[64];
  std::snprintf(text, sizeof(text), "%e", value);
  return text;
}

// The text of "%p" differs between platforms, so the expected dump lines are built with the same
// call instead of being written out.
std::string PointerText(const void* pointer) {
  char text[64];
  std::snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

std::string Spaces(uint32_t count) { return std::string(count, ' '); }

// Rebuilds the header line: the what code as text, then signed decimal and lowercase hex, the
// number of names, the flattened size and the checksum without tags. The indent is the number of
// spaces put in front.
std::string HeaderLine(const Message& m, const char* whatText, uint32_t indent = 0) {
  return Spaces(indent) + "Message:  what='" + whatText + "' (" +
         std::to_string(static_cast<int32_t>(m.what)) + "/0x" +
         String::Format("%x", m.what).StdString() +
         "), entryCount=" + std::to_string(m.GetNumNames()) +
         ", flatSize=" + std::to_string(m.FlattenedSize()) +
         " checksum=" + std::to_string(m.CalculateChecksum(false)) + "\n";
}

std::string EntryLine(const Message& m, const char* name, const char* typeText,
                      uint32_t indent = 0) {
  const MessageField* field = m.GetMessageField(name, TYPE_ANY);
  EXPECT_NE(field, nullptr) << name;
  if (field == nullptr) return "";
  // Tag and pointer fields cannot be flattened, so the dump shows flatSize=0 for them (checked in
  // TagAndPointerFieldsShowNoFlattenedSize).
  const uint32_t flatSize = field->IsFlattenable() ? field->FlattenedSize() : 0;
  return Spaces(indent) + "  Entry: Name=[" + name +
         "], GetNumItems()=" + std::to_string(field->GetNumItems()) + ", TypeCode()='" + typeText +
         "' (" + std::to_string(static_cast<int32_t>(field->TypeCode())) +
         ") flatSize=" + std::to_string(flatSize) +
         " checksum=" + std::to_string(field->CalculateChecksum(false)) + "\n";
}

// Item lines sit four spaces deeper than the header of their own Message, under the same indent.
std::string ItemLine(uint32_t index, const std::string& text, uint32_t indent = 0) {
  return Spaces(indent) + "    " + std::to_string(index) + ". " + text + "\n";
}

// The item lines of field "f" (everything after its entry line).
std::string ItemLinesOf(const Message& m) {
  // A recursion limit of 0 keeps sub-Messages to their one-line summary, so the text after "f"
  // holds only its own items.
  const std::string dump = m.ToString(0, 0).StdString();
  const size_t entry = dump.find("  Entry: Name=[f]");
  EXPECT_NE(entry, std::string::npos) << dump;
  if (entry == std::string::npos) return "";
  // Skips the entry line itself. Everything up to the end is returned, so callers add "f" last or
  // alone.
  return dump.substr(dump.find('\n', entry) + 1);
}

FlatCountableRef BufferOf(uint32_t numBytes) {
  ByteBufferRef buffer = GetPooledByteBuffer(numBytes);
  // Byte i holds i (wrapping past 255), so a dumped prefix reads 00 01 02 … and shows where the
  // text stops.
  for (uint32_t i = 0; i < numBytes; ++i) buffer->GetBuffer()[i] = static_cast<uint8_t>(i);
  return FlatCountableRef(buffer);
}

TEST(MessageDumpTest, SmallMessageDumpsExactly) {
  // The Message whose byte form is 64 bytes: "level" 4 bytes of data, "label" 12.
  Message message(0x74657374);
  ASSERT_EQ(message.AddInt32("level", 5), StatusOK);
  ASSERT_EQ(message.AddString("label", "abc"), StatusOK);
  // The "level" checksum 1280265805 is its type code 1280265799 plus 1 for the count plus the item
  // 5.
  EXPECT_EQ(message.ToString(0, 0).StdString(),
            "Message:  what='test' (1952805748/0x74657374), entryCount=2, flatSize=64 "
            "checksum=36794005\n"
            "  Entry: Name=[level], GetNumItems()=1, TypeCode()='LONG' (1280265799) flatSize=4 "
            "checksum=1280265805\n"
            "    0. [5]\n"
            "  Entry: Name=[label], GetNumItems()=1, TypeCode()='CSTR' (1129534546) flatSize=12 "
            "checksum=1454035182\n"
            "    0. [abc]\n");
}

TEST(MessageDumpTest, MessageWithoutFieldsIsOneHeaderLine) {
  const Message message(0x74657374);
  // A recursion limit of 5 changes nothing when there are no fields. The checksum equals the what
  // code, as in the checksum tests.
  EXPECT_EQ(message.ToString(5, 0).StdString(), HeaderLine(message, "test"));
  EXPECT_EQ(message.ToString(5, 0).StdString(),
            "Message:  what='test' (1952805748/0x74657374), entryCount=0, flatSize=12 "
            "checksum=1952805748\n");
}

TEST(MessageDumpTest, CodesShowPrintableBytesAndQuestionMarks) {
  struct Case {
    uint32_t what;
    const char* text;
  };
  // Each code is shown as four characters with the high byte first. Bytes from space through '~'
  // show as themselves; 0x7F, 0x80, control bytes and zero each show as '?'.
  const Case cases[] = {
      {0x74657374, "test"}, {0x01020304, "????"}, {0x41000042, "A??B"},
      {0x207E7F80, " ~??"}, {0xFFFFFFFF, "????"}, {0, "????"},
  };
  for (const Case& c : cases) {
    const Message message(c.what);
    EXPECT_EQ(message.ToString(0, 0).StdString(), HeaderLine(message, c.text)) << c.text;
  }
  // The what code shown signed and in hexadecimal.
  EXPECT_NE(Message(0xFFFFFFFF).ToString(0, 0).StdString().find("(-1/0xffffffff)"),
            std::string::npos);
}

TEST(MessageDumpTest, EveryTypeHasItsItemTextInOneItemFields) {
  const RefCountableRef tag(new NumberedTag(1));
  // A local whose address becomes the pointer item. PointerText prints the same address for the
  // expected text.
  int pointee = 0;
  const MessageRef sub = GetMessageFromPool(0x696E6E72);
  ASSERT_EQ(sub->AddInt32("x", 1), StatusOK);
  struct Case {
    const char* name;
    const char* typeText;
    std::function<void(Message&)> build;
    std::string itemText;
  };
  const std::vector<Case> cases = {
      {"bool true", "BOOL", [](Message& m) { (void)m.AddBool("f", true); }, "[1]"},
      {"bool false", "BOOL", [](Message& m) { (void)m.AddBool("f", false); }, "[0]"},
      {"int8", "BYTE", [](Message& m) { (void)m.AddInt8("f", -128); }, "[-128]"},
      {"int16", "SHRT", [](Message& m) { (void)m.AddInt16("f", -32768); }, "[-32768]"},
      {"int32", "LONG",
       [](Message& m) { (void)m.AddInt32("f", std::numeric_limits<int32_t>::min()); },
       "[-2147483648]"},
      {"int64", "LLNG",
       [](Message& m) { (void)m.AddInt64("f", std::numeric_limits<int64_t>::min()); },
       "[-9223372036854775808]"},
      {"float", "FLOT", [](Message& m) { (void)m.AddFloat("f", 1.5f); }, "[1.500000]"},
      {"double", "DBLE", [](Message& m) { (void)m.AddDouble("f", -2.25); }, "[-2.250000]"},
      {"pointer", "PNTR", [&](Message& m) { (void)m.AddPointer("f", &pointee); },
       "[" + PointerText(&pointee) + "]"},
      {"null pointer", "PNTR", [](Message& m) { (void)m.AddPointer("f", nullptr); },
       "[" + PointerText(nullptr) + "]"},
      {"point", "BPNT", [](Message& m) { (void)m.AddPoint("f", Point(1.5f, -2)); },
       "Point: x=1.500000 y=-2.000000"},
      {"rect", "RECT", [](Message& m) { (void)m.AddRect("f", Rect(1, 2, 3, 4)); },
       "Rect: leftTop=(1.000000,2.000000) rightBottom=(3.000000,4.000000)"},
      {"string", "CSTR", [](Message& m) { (void)m.AddString("f", "hello world"); },
       "[hello world]"},
      {"empty string", "CSTR", [](Message& m) { (void)m.AddString("f", ""); }, "[]"},
      {"tag", "MTAG", [&](Message& m) { (void)m.AddTag("f", tag); }, PointerText(tag.get())},
      {"raw", "RAWT",
       [](Message& m) {
         const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
         (void)m.AddData("f", TYPE_RAW_DATA, bytes, 3);
       },
       "[flattenedSize=3] [01 ab ff]"},
      {"other object", "IP__",
       [](Message& m) {
         (void)m.AddFlatAux("f", FlatCountableRef(new CodedObject(0x49505F5F)), 0x49505F5F);
       },
       "[flattenedSize=2] [ef be]"},
  };
  for (const Case& c : cases) {
    Message message(1);
    c.build(message);
    EXPECT_EQ(
        message.ToString(0, 0).StdString(),
        HeaderLine(message, "????") + EntryLine(message, "f", c.typeText) + ItemLine(0, c.itemText))
        << c.name;
  }
}

TEST(MessageDumpTest, EveryTypeHasItsItemTextInArrays) {
  const RefCountableRef tag1(new NumberedTag(1));
  const RefCountableRef tag2(new NumberedTag(2));
  int pointees[2] = {0, 0};
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    std::vector<std::string> itemTexts;
  };
  const std::vector<Case> cases = {
      {"bool",
       [](Message& m) {
         (void)m.AddBool("f", false);
         (void)m.AddBool("f", true);
       },
       {"[0]", "[1]"}},
      {"int8",
       [](Message& m) {
         (void)m.AddInt8("f", -128);
         (void)m.AddInt8("f", 127);
       },
       {"[-128]", "[127]"}},
      {"int16",
       [](Message& m) {
         (void)m.AddInt16("f", -32768);
         (void)m.AddInt16("f", 32767);
       },
       {"[-32768]", "[32767]"}},
      {"int32",
       [](Message& m) {
         (void)m.AddInt32("f", std::numeric_limits<int32_t>::min());
         (void)m.AddInt32("f", std::numeric_limits<int32_t>::max());
       },
       {"[-2147483648]", "[2147483647]"}},
      {"int64",
       [](Message& m) {
         (void)m.AddInt64("f", std::numeric_limits<int64_t>::min());
         (void)m.AddInt64("f", std::numeric_limits<int64_t>::max());
       },
       {"[-9223372036854775808]", "[9223372036854775807]"}},
      {"float",
       [](Message& m) {
         (void)m.AddFloat("f", 1.5f);
         (void)m.AddFloat("f", -0.25f);
       },
       {"[1.500000]", "[-0.250000]"}},
      {"double",
       [](Message& m) {
         (void)m.AddDouble("f", -2.25);
         (void)m.AddDouble("f", 1e-7);
       },
       {"[-2.250000]", "[0.000000]"}},
      {"pointer",
       [&](Message& m) {
         (void)m.AddPointer("f", &pointees[0]);
         (void)m.AddPointer("f", &pointees[1]);
       },
       {"[" + PointerText(&pointees[0]) + "]", "[" + PointerText(&pointees[1]) + "]"}},
      {"point",
       [](Message& m) {
         (void)m.AddPoint("f", Point(1, 2));
         (void)m.AddPoint("f", Point(-3, 0.5f));
       },
       {"Point: x=1.000000 y=2.000000", "Point: x=-3.000000 y=0.500000"}},
      {"rect",
       [](Message& m) {
         (void)m.AddRect("f", Rect());
         (void)m.AddRect("f", Rect(1, 2, 3, 4));
       },
       {"Rect: leftTop=(0.000000,0.000000) rightBottom=(-1.000000,-1.000000)",
        "Rect: leftTop=(1.000000,2.000000) rightBottom=(3.000000,4.000000)"}},
      {"string",
       [](Message& m) {
         (void)m.AddString("f", "one");
         (void)m.AddString("f", "two words");
       },
       {"[one]", "[two words]"}},
      {"tag",
       [&](Message& m) {
         (void)m.AddTag("f", tag1);
         (void)m.AddTag("f", tag2);
       },
       {PointerText(tag1.get()), PointerText(tag2.get())}},
      {"raw",
       [](Message& m) {
         (void)m.AddFlatAux("f", BufferOf(2), TYPE_RAW_DATA);
         (void)m.AddFlatAux("f", FlatCountableRef(new CodedObject(TYPE_RAW_DATA)), TYPE_RAW_DATA);
       },
       {"[flattenedSize=2] [00 01]", "[flattenedSize=2] [ef be]"}},
  };
  for (const Case& c : cases) {
    Message message(1);
    c.build(message);
    // Both builders add two items, so this confirms the array form and with it the array's own
    // item printing.
    ASSERT_EQ(message.GetMessageField("f", TYPE_ANY)->GetState(), MessageField::FIELD_STATE_ARRAY)
        << c.name;
    std::string expected;
    // In the double case, 1e-7 shows as 0.000000 because "%f" keeps six decimals. A default Rect()
    // shows its right and bottom as -1.
    for (uint32_t i = 0; i < c.itemTexts.size(); ++i) expected += ItemLine(i, c.itemTexts[i]);
    EXPECT_EQ(ItemLinesOf(message), expected) << c.name;
  }
}

TEST(MessageDumpTest, ArraysNameTheirItemFormat) {
  struct Case {
    const char* name;
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {"bool", BoolDataArray().GetFormatString(), "%i"},
      {"int8", Int8DataArray().GetFormatString(), "%i"},
      {"int16", Int16DataArray().GetFormatString(), "%i"},
      {"int32", Int32DataArray().GetFormatString(), "%i"},
      {"int64", Int64DataArray().GetFormatString(), "%lli"},
      {"float", FloatDataArray().GetFormatString(), "%f"},
      {"double", DoubleDataArray().GetFormatString(), "%lf"},
      {"pointer", PointerDataArray().GetFormatString(), "%p"},
  };
  // These are the printf formats each array reports for its items: "%lli" for 64-bit, "%lf" for
  // double and "%i" for the narrower integers and bool.
  for (const Case& c : cases) EXPECT_STREQ(c.format, c.expected) << c.name;
}

TEST(MessageDumpTest, TagAndPointerFieldsShowNoFlattenedSize) {
  Message message(1);
  ASSERT_EQ(message.AddTag("tag", RefCountableRef(new NumberedTag(1))), StatusOK);
  ASSERT_EQ(message.AddPointer("ptr", &message), StatusOK);
  ASSERT_EQ(message.AddPointer("ptr", nullptr), StatusOK);
  const std::string dump = message.ToString(0, 0).StdString();
  // The tag and pointer entry lines show flatSize=0, even though the pointer field holds two
  // items.
  EXPECT_NE(dump.find("Name=[tag], GetNumItems()=1, TypeCode()='MTAG' (1297367367) flatSize=0 "),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("Name=[ptr], GetNumItems()=2, TypeCode()='PNTR' (1347310674) flatSize=0 "),
            std::string::npos)
      << dump;
}

TEST(MessageDumpTest, RawItemsShowAtMostTenBytes) {
  struct Case {
    const char* name;
    FlatCountableRef item;
    std::string itemText;
  };
  // At most ten bytes are shown, followed by "..." when more exist. An empty buffer leaves the
  // size, a trailing space and no bracketed bytes.
  const std::vector<Case> cases = {
      {"none", BufferOf(0), "[flattenedSize=0] "},
      {"one", BufferOf(1), "[flattenedSize=1] [00]"},
      {"ten", BufferOf(10), "[flattenedSize=10] [00 01 02 03 04 05 06 07 08 09]"},
      {"eleven", BufferOf(11), "[flattenedSize=11] [00 01 02 03 04 05 06 07 08 09 ...]"},
      {"twelve", BufferOf(12), "[flattenedSize=12] [00 01 02 03 04 05 06 07 08 09 ...]"},
      {"large", BufferOf(100000), "[flattenedSize=100000] [00 01 02 03 04 05 06 07 08 09 ...]"},
  };
  for (const Case& c : cases) {
    Message single(1);
    ASSERT_EQ(single.AddFlatAux("f", c.item, TYPE_RAW_DATA), StatusOK);
    EXPECT_EQ(ItemLinesOf(single), ItemLine(0, c.itemText)) << c.name;

    // The same items are also printed as the second item of an array, which reaches the dump
    // through the array's path rather than the one-item path.
    Message array(1);
    ASSERT_EQ(array.AddFlatAux("f", BufferOf(1), TYPE_RAW_DATA), StatusOK);
    ASSERT_EQ(array.AddFlatAux("f", c.item, TYPE_RAW_DATA), StatusOK);
    EXPECT_EQ(ItemLinesOf(array), ItemLine(0, "[flattenedSize=1] [00]") + ItemLine(1, c.itemText))
        << c.name;
  }
}

TEST(MessageDumpTest, EmptyReferencesShowAsNull) {
  // A raw field whose single item was set from nothing, and empty references inside arrays.
  Message message(1);
  // One item set from a null pointer prints as [NULL] instead of size and bytes.
  message.GetOrCreateMessageField("f", TYPE_RAW_DATA)->SetInlineItem(nullptr, 8);
  EXPECT_EQ(ItemLinesOf(message), ItemLine(0, "[NULL]"));

  Message raw(1);
  ASSERT_EQ(raw.AddFlatAux("f", BufferOf(1), TYPE_RAW_DATA), StatusOK);
  ASSERT_EQ(raw.AddFlatAux("f", BufferOf(1), TYPE_RAW_DATA), StatusOK);
  ASSERT_EQ(raw.GetMessageField("f", TYPE_ANY)->GetArray()->ReplaceDataItem(1, nullptr, 8),
            StatusOK);
  EXPECT_EQ(ItemLinesOf(raw), ItemLine(0, "[flattenedSize=1] [00]") + ItemLine(1, "[NULL]"));

  Message messages(1);
  ASSERT_EQ(messages.AddMessage("f", GetMessageFromPool(0x61626364)), StatusOK);
  ASSERT_EQ(messages.AddMessage("f", GetMessageFromPool(0x61626364)), StatusOK);
  ASSERT_EQ(messages.GetMessageField("f", TYPE_ANY)->GetArray()->ReplaceDataItem(0, nullptr, 8),
            StatusOK);
  // A separate empty Message with the same what code, giving the flattened size expected in the
  // summary of the remaining item 1.
  const Message empty(0x61626364);
  EXPECT_EQ(ItemLinesOf(messages),
            "    0. [NULL]\n"
            "    1. [what='abcd' (1633837924/0x61626364), flattenedSize=" +
                std::to_string(empty.FlattenedSize()) + ", numFields=0]\n");
}

// outer 'outr' { sub: 'innr' { x: int32 1, deep: 'deep' { s: "z" } } }
struct Nested {
  // Fills deep and inner before each is added to its parent. Uses EXPECT because a constructor
  // cannot stop the test with ASSERT.
  Nested()
      : outer(0x6F757472),
        inner(GetMessageFromPool(0x696E6E72)),
        deep(GetMessageFromPool(0x64656570)) {
    EXPECT_EQ(deep->AddString("s", "z"), StatusOK);
    EXPECT_EQ(inner->AddInt32("x", 1), StatusOK);
    EXPECT_EQ(inner->AddMessage("deep", deep), StatusOK);
    EXPECT_EQ(outer.AddMessage("sub", inner), StatusOK);
  }
  // The one-line text printed for a sub-Message item: its what code, flattened size and number of
  // fields, ending the item line.
  static std::string Summary(const Message& m, const char* whatText) {
    return std::string("[what='") + whatText + "' (" +
           std::to_string(static_cast<int32_t>(m.what)) + "/0x" +
           String::Format("%x", m.what).StdString() +
           "), flattenedSize=" + std::to_string(m.FlattenedSize()) +
           ", numFields=" + std::to_string(m.GetNumNames()) + "]\n";
  }
  Message outer;
  MessageRef inner;
  MessageRef deep;
};

// Each level of recursion expands one more depth of nesting, and each nested dump sits three
// spaces deeper. So limit 0 shows only "sub"'s summary, limit 1 adds inner, limit 2 adds deep.
// UINT32_MAX adds nothing past that.
TEST(MessageDumpTest, SubMessagesFollowTheirSummaryWhileRecursionIsAllowed) {
  const Nested n;
  const std::string outerPart = HeaderLine(n.outer, "outr") + EntryLine(n.outer, "sub", "MSGG") +
                                "    0. " + Nested::Summary(*n.inner, "innr");
  // The item line inside inner starts with seven spaces: the nesting indent of 3 plus the usual 4.
  const std::string innerPart = HeaderLine(*n.inner, "innr", 3) +
                                EntryLine(*n.inner, "x", "LONG", 3) + ItemLine(0, "[1]", 3) +
                                EntryLine(*n.inner, "deep", "MSGG", 3) + "       0. " +
                                Nested::Summary(*n.deep, "deep");
  const std::string deepPart =
      HeaderLine(*n.deep, "deep", 6) + EntryLine(*n.deep, "s", "CSTR", 6) + ItemLine(0, "[z]", 6);
  EXPECT_EQ(n.outer.ToString(0, 0).StdString(), outerPart);
  EXPECT_EQ(n.outer.ToString(1, 0).StdString(), outerPart + innerPart);
  EXPECT_EQ(n.outer.ToString(2, 0).StdString(), outerPart + innerPart + deepPart);
  EXPECT_EQ(n.outer.ToString(UINT32_MAX, 0).StdString(), outerPart + innerPart + deepPart);
}

TEST(MessageDumpTest, IndentLevelShiftsEveryLine) {
  const Nested n;
  const std::string dump = n.outer.ToString(UINT32_MAX, 4).StdString();
  const std::string expected = HeaderLine(n.outer, "outr", 4) +
                               EntryLine(n.outer, "sub", "MSGG", 4) + "        0. " +
                               Nested::Summary(*n.inner, "innr") + HeaderLine(*n.inner, "innr", 7) +
                               EntryLine(*n.inner, "x", "LONG", 7) + ItemLine(0, "[1]", 7) +
                               EntryLine(*n.inner, "deep", "MSGG", 7) + "           0. " +
                               Nested::Summary(*n.deep, "deep") + HeaderLine(*n.deep, "deep", 10) +
                               EntryLine(*n.deep, "s", "CSTR", 10) + ItemLine(0, "[z]", 10);
  EXPECT_EQ(dump, expected);
}

TEST(MessageDumpTest, AddToStringAppendsAndPrintToStreamWritesTheSameText) {
  const Nested n;
  String out("before\n");
  // AddToString keeps what the string already held and appends the same text that ToString
  // returns.
  n.outer.AddToString(out, 1, 2);
  EXPECT_EQ(out.StdString(), "before\n" + n.outer.ToString(1, 2).StdString());

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  n.outer.PrintToStream(file, 1, 2);
  // Rewinds the temporary file so the loop below can read back what PrintToStream wrote.
  std::rewind(file);
  std::string written;
  char chunk[256];
  size_t numRead = 0;
  while ((numRead = std::fread(chunk, 1, sizeof(chunk), file)) > 0) written.append(chunk, numRead);
  std::fclose(file);
  EXPECT_EQ(written, n.outer.ToString(1, 2).StdString());

  ::testing::internal::CaptureStdout();
  // A null stream writes to standard output. The fflush makes the buffered text reach the capture
  // before it is read back.
  n.outer.PrintToStream(nullptr, 0, 0);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), n.outer.ToString(0, 0).StdString());
}

TEST(MessageDumpTest, NamesAndStringsAreShownWhole) {
  const std::string longText(1000, 'x');
  const std::string longName(300, 'n');
  Message message(1);
  // A 300-character name and 1000-character strings must appear whole, both in one-item form and
  // in array form.
  ASSERT_EQ(message.AddString(longName.c_str(), longText.c_str()), StatusOK);
  ASSERT_EQ(message.AddString("f", longText.c_str()), StatusOK);
  ASSERT_EQ(message.AddString("f", longText.c_str()), StatusOK);
  const std::string dump = message.ToString(0, 0).StdString();
  EXPECT_NE(dump.find("  Entry: Name=[" + longName + "], GetNumItems()=1"), std::string::npos);
  EXPECT_NE(dump.find("    0. [" + longText + "]\n  Entry: Name=[f]"), std::string::npos);
  EXPECT_EQ(ItemLinesOf(message),
            ItemLine(0, "[" + longText + "]") + ItemLine(1, "[" + longText + "]"));
}

TEST(MessageDumpTest, EveryItemOfALargeArrayIsShown) {
  Message message(1);
  // All 1000 items appear, numbered from 0, with none left out or summarized.
  for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(message.AddInt32("f", i * 7), StatusOK);
  std::string expected;
  for (uint32_t i = 0; i < 1000; ++i) expected += ItemLine(i, "[" + std::to_string(i * 7) + "]");
  EXPECT_EQ(ItemLinesOf(message), expected);
}

// "%f" writes every integer digit of a double (309 for the largest), more than the 64 bytes of a
// one-item field's text or the 100 of an array item. Such numbers are shown in exponent form;
// everything that fits is shown by "%f" as it is.
TEST(MessageDumpTest, NumbersNeverOverrunTheirTextBuffers) {
  const double fitsSingle = std::ldexp(1.0, 177);        // 54 digits: "[" + 61 + "]" fills 63 bytes
  const double tooLongForSingle = std::ldexp(1.0, 180);  // 55 digits
  const double fitsArray = std::ldexp(1.0, 296);         // 90 digits: "[" + 97 + "]" fills 99 bytes
  const double tooLongForArray = std::ldexp(1.0, 299);   // 91 digits
  // These checks pin the digit counts the cases below depend on, as this platform's printf writes
  // them.
  ASSERT_EQ(FixedForm(fitsSingle).size(), 61u);
  ASSERT_EQ(FixedForm(tooLongForSingle).size(), 62u);
  ASSERT_EQ(FixedForm(fitsArray).size(), 97u);
  ASSERT_EQ(FixedForm(tooLongForArray).size(), 98u);

  const auto fixed = [](double v) { return "[" + FixedForm(v) + "]"; };
  const auto exponent = [](double v) { return "[" + ExponentForm(v) + "]"; };
  struct Case {
    const char* name;
    double value;
    std::string singleText;
    std::string arrayText;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double denormal = std::numeric_limits<double>::denorm_min();
  // A negated number gains a minus sign: -fitsSingle is 62 characters, so it switches to exponent
  // form only in the one-item text.
  const std::vector<Case> cases = {
      {"largest", DBL_MAX, "[1.797693e+308]", "[1.797693e+308]"},
      {"most negative", -DBL_MAX, "[-1.797693e+308]", "[-1.797693e+308]"},
      {"fits a one-item text exactly", fitsSingle, fixed(fitsSingle), fixed(fitsSingle)},
      {"one digit more", tooLongForSingle, exponent(tooLongForSingle), fixed(tooLongForSingle)},
      {"negative, one character more", -fitsSingle, exponent(-fitsSingle), fixed(-fitsSingle)},
      {"fits an array text exactly", fitsArray, exponent(fitsArray), fixed(fitsArray)},
      {"one digit more for an array", tooLongForArray, exponent(tooLongForArray),
       exponent(tooLongForArray)},
      {"smallest normal", DBL_MIN, "[0.000000]", "[0.000000]"},
      {"negative smallest normal", -DBL_MIN, "[-0.000000]", "[-0.000000]"},
      {"denormal", denormal, "[0.000000]", "[0.000000]"},
      {"not a number", nan, fixed(nan), fixed(nan)},
      {"infinity", inf, "[inf]", "[inf]"},
      {"minus infinity", -inf, "[-inf]", "[-inf]"},
      {"largest float", FLT_MAX, fixed(FLT_MAX), fixed(FLT_MAX)},
  };
  for (const Case& c : cases) {
    Message single(1);
    ASSERT_EQ(single.AddDouble("f", c.value), StatusOK);
    EXPECT_EQ(ItemLinesOf(single), ItemLine(0, c.singleText)) << c.name;

    Message array(1);
    // A leading 0.0 makes "f" an array, so the second item uses the 100-byte array text rather
    // than the one-item text.
    ASSERT_EQ(array.AddDouble("f", 0.0), StatusOK);
    ASSERT_EQ(array.AddDouble("f", c.value), StatusOK);
    EXPECT_EQ(ItemLinesOf(array), ItemLine(0, "[0.000000]") + ItemLine(1, c.arrayText)) << c.name;
  }
}

TEST(MessageDumpTest, FloatsPointsAndRectsAtTheirLimitsAreShownInFull) {
  const float big = std::numeric_limits<float>::max();
  const std::string bigText = FixedForm(big);
  const std::string minusBigText = FixedForm(-big);
  // FLT_MAX has 39 integer digits; with the sign, the point and six decimals that gives 47
  // characters.
  ASSERT_EQ(minusBigText.size(), 47u);

  Message message(1);
  ASSERT_EQ(message.AddFloat("f", -big), StatusOK);
  EXPECT_EQ(ItemLinesOf(message), ItemLine(0, "[" + minusBigText + "]"));

  Message points(1);
  ASSERT_EQ(points.AddPoint("f", Point(-big, -big)), StatusOK);
  const std::string pointText = "Point: x=" + minusBigText + " y=" + minusBigText;
  EXPECT_EQ(ItemLinesOf(points), ItemLine(0, pointText));
  ASSERT_EQ(points.AddPoint("f", Point(big, -big)), StatusOK);
  EXPECT_EQ(ItemLinesOf(points),
            ItemLine(0, pointText) + ItemLine(1, "Point: x=" + bigText + " y=" + minusBigText));

  Message rects(1);
  // Four 47-character numbers make a rect text of about 210 characters, more than either number
  // buffer. The test requires it whole, in one-item form and in arrays.
  ASSERT_EQ(rects.AddRect("f", Rect(-big, -big, -big, -big)), StatusOK);
  const std::string rectText = "Rect: leftTop=(" + minusBigText + "," + minusBigText +
                               ") rightBottom=(" + minusBigText + "," + minusBigText + ")";
  EXPECT_EQ(ItemLinesOf(rects), ItemLine(0, rectText));
  ASSERT_EQ(rects.AddRect("f", Rect(-big, -big, -big, -big)), StatusOK);
  EXPECT_EQ(ItemLinesOf(rects), ItemLine(0, rectText) + ItemLine(1, rectText));

  Message nans(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN and negated NaN are compared with whatever this platform's "%f" writes for them.
  ASSERT_EQ(nans.AddPoint("f", Point(nan, -nan)), StatusOK);
  EXPECT_EQ(ItemLinesOf(nans), ItemLine(0, "Point: x=" + FixedForm(nan) +
                                               " y=" + FixedForm(static_cast<double>(-nan))));
}

}  // namespace
}  // namespace kit
