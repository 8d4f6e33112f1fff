// Writing the 'PM00' byte form of a Message (sizes and bytes of every field layout), and reading
// back what was written: items, order and one-item/array state, over hand-picked and random
// Messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/tests/FlattenedBytes.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/IPAddress.h"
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
using kit_message_testing::MakeBuffer;
using kit_message_testing::NumberedTag;
using kit_private::AbstractDataArray;
using kit_private::MessageField;

// The what code used by most Messages built here; the header tests read it back from the bytes, so
// any value works as long as it matches the value passed to Header.
constexpr uint32_t kTestWhat = 0x77;
// Objects with this type code take the generic object path: each item is written as a size word
// and its bytes, and comes back as a byte buffer that keeps this code.
constexpr uint32_t kOtherObjectCode = 0x41424344;  // 'ABCD': no class of its own

// A flattenable object that claims a byte form too big for the format; never flattened.
class HugeObject : public FlatCountable {
 public:
  explicit HugeObject(uint32_t size) : size_(size) {}
  // A fixed-size object, so one of these in a field is flattened as a single item with a size word
  // and no count word, as the 'single' case in the 64-bit test shows.
  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return TYPE_RAW_DATA; }
  // Reports the size given at construction without holding any bytes, so two of them can push a
  // field's summed size past 32 bits. No test ever writes one.
  uint32_t FlattenedSize() const override { return size_; }
  void Flatten(ByteWriter& /*writer*/) const override { ADD_FAILURE() << "flattened"; }
  Status Unflatten(ByteReader& /*reader*/) override { return Unimplemented; }

 private:
  uint32_t size_;
};

// Looks up a field of any type by name. When it is missing, the failure is recorded and a shared
// placeholder INT32 field is returned, so callers always get a reference and the test can go on to
// report more mismatches.
MessageField& FieldOf(Message& message, const char* name) {
  MessageField* field = message.GetMessageField(name, TYPE_ANY);
  EXPECT_NE(field, nullptr) << name;
  static MessageField none(TYPE_INT32);
  return field != nullptr ? *field : none;
}

// A field of that name and type holding a data array with no items.
void AddZeroItemArray(Message& message, const String& name, uint32_t typeCode) {
  // Creates the field, or reuses an existing one with this name and type. Replacing its storage
  // with a fresh data array leaves the field in array state with zero items, which is different
  // from a field left EMPTY.
  MessageField* field = message.GetOrCreateMessageField(name, typeCode);
  // The ASSERT only returns from this helper, so callers carry on after a failure here.
  ASSERT_NE(field, nullptr);
  field->SetArray(CreateDataArray(typeCode));
}

MessageRef ReadBack(const ByteVector& bytes) {
  // Rebuilds a Message from a byte form. A refused form gives a null reference with a status,
  // which the tests print when they fail.
  return GetMessageFromPool(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// ---- The example, header and entries ----

TEST(MessageFlattenTest, ExampleMessageFlattensToItsSixtyFourBytes) {
  // Worked example: a 12-byte header, then "level" (name length word 4, name with NUL 6, type 4,
  // size 4, value 4 = 22 bytes) and "label" (10 + 4 + 4 + count 4 + string length 4 + "abc\0" 4 =
  // 30 bytes), so 12 + 22 + 30 = 64.
  Message message(100);
  ASSERT_EQ(message.AddInt32("level", 5), StatusOK);
  ASSERT_EQ(message.AddString("label", "abc"), StatusOK);

  const ByteVector expected = {
      0x30, 0x30, 0x4D, 0x50, 0x64, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // header
      0x06, 0x00, 0x00, 0x00, 0x6C, 0x65, 0x76, 0x65, 0x6C, 0x00,              // "level"
      0x47, 0x4E, 0x4F, 0x4C, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // LONG, 4, 5
      0x06, 0x00, 0x00, 0x00, 0x6C, 0x61, 0x62, 0x65, 0x6C, 0x00,              // "label"
      0x52, 0x54, 0x53, 0x43, 0x0C, 0x00, 0x00, 0x00,                          // CSTR, 12
      0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00,  // 1, "abc"
  };
  // Both the 32-bit and the 64-bit size must agree with the byte count of the table above.
  EXPECT_EQ(message.FlattenedSize(), 64u);
  EXPECT_EQ(message.FlattenedSize64(), 64u);
  // Comparing hex text instead of vectors makes a failure show which byte differs.
  EXPECT_EQ(Hex(FlattenMessage(message)), Hex(expected));
}

TEST(MessageFlattenTest, SubMessageFieldIsItsSizeWordAndTheMessageWithoutACount) {
  Message message(1);
  // A message field holding one item has no count word: its data is the item's 12-byte size word
  // followed by the sub-Message's own header, whose entry count is 0.
  ASSERT_EQ(message.AddMessage("m", GetMessageFromPool(7)), StatusOK);
  const Bytes expected = Bytes().Header(1, 1).Entry(
      "m", TYPE_MESSAGE, Bytes{0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 7, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Hex(FlattenMessage(message)), Hex(expected.Vector()));
  // 4 size-word bytes + 12 header bytes of the empty sub-Message = 16, the field's data size
  // without the name, type and size framing.
  EXPECT_EQ(FieldOf(message, "m").FlattenedSize(), 16u);
}

TEST(MessageFlattenTest, MessageWithoutWrittenFieldsIsTheTwelveHeaderBytes) {
  // The what value is written little-endian right after the four magic bytes, followed by an entry
  // count of zero.
  Message empty(0x01020304);
  EXPECT_EQ(Hex(FlattenMessage(empty)), "30 30 4D 50 04 03 02 01 00 00 00 00");

  Message local(5);
  int target = 0;
  // Pointer and tag fields have no byte form. Even with several items, this Message writes just a
  // header whose entry count is 0.
  ASSERT_EQ(local.AddPointer("p", &target), StatusOK);
  ASSERT_EQ(local.AddPointer("p", nullptr), StatusOK);
  ASSERT_EQ(local.AddTag("t", RefCountableRef(new NumberedTag(1))), StatusOK);
  // The size reported ignores the pointer and tag fields, so it matches the 12 bytes that are
  // written.
  EXPECT_EQ(local.FlattenedSize(), 12u);
  EXPECT_EQ(Hex(FlattenMessage(local)), Hex(Bytes().Header(5, 0).Vector()));
}

TEST(MessageFlattenTest, EntryCountCountsOnlyTheWrittenEntries) {
  Message message(9);
  ASSERT_EQ(message.AddInt8("a", 1), StatusOK);
  // The tag field sits between two written fields. It must be left out of the count (2, not 3) as
  // well as out of the entries, or a reader would look for a third entry.
  ASSERT_EQ(message.AddTag("tag", RefCountableRef(new NumberedTag(2))), StatusOK);
  ASSERT_EQ(message.AddInt8("b", 2), StatusOK);
  const Bytes expected =
      Bytes().Header(9, 2).Entry("a", TYPE_INT8, Bytes{1}).Entry("b", TYPE_INT8, Bytes{2});
  EXPECT_EQ(Hex(FlattenMessage(message)), Hex(expected.Vector()));
}

TEST(MessageFlattenTest, EmptyNameIsLengthOneAndASingleNul) {
  Message message(0);
  // An empty name still carries its NUL terminator, so the name length word is 1 and one zero byte
  // follows it.
  ASSERT_EQ(message.AddBool("", true), StatusOK);
  EXPECT_EQ(Hex(FlattenMessage(message)),
            Hex(Bytes().Header(0, 1).Raw(Bytes{1, 0, 0, 0, 0}).U32(TYPE_BOOL).U32(1).U8(1).Vector()));
}

// ---- The layout of every type ----

struct LayoutCase {
  // Shown by SCOPED_TRACE, so a failure names the layout.
  const char* name;
  // The type code the entry header must carry for field "f".
  uint32_t typeCode;
  // Adds the first item to field "f"; then the second.
  std::function<Status(Message&)> addFirst;
  // Adding a second item switches the field from inline to array state. The two items differ so
  // the bytes show their order.
  std::function<Status(Message&)> addSecond;
  // Data bytes only. The entry's name, type and size framing is added by Bytes::Entry in the
  // tests.
  Bytes firstItem;   // the data of the field holding only the first item
  Bytes bothItems;   // the data of the field holding both
};

// Builds one case per layout. Fixed-size types write bare items back to back; strings and generic
// objects write a count word and then each item; messages write each item with its own size word
// and no count. The objects captured by the lambdas stay shared across calls.
std::vector<LayoutCase> LayoutCases() {
  const auto buffer123 = MakeBuffer({1, 2, 3});
  const auto emptyBuffer = MakeBuffer({});
  // A sub-Message with no fields, so its byte form is the 12 header bytes with entry count 0.
  MessageRef seven = GetMessageFromPool(7);
  MessageRef eight = GetMessageFromPool(8);
  // Gives the second sub-Message one field, so its bytes differ from the first beyond the what
  // value.
  EXPECT_EQ(eight->AddInt32("x", 1), StatusOK);
  const Bytes eightBytes = Bytes().Header(8, 1).Entry("x", TYPE_INT32, Bytes().U32(1));
  // The first address item is a full IPAddress-sized block of identical bytes. The second is only
  // one byte, and each is written with its own size word like other sized items.
  const ByteVector address(IPAddress::FLATTENED_SIZE, 0xA5);
  return {
      {"bool", TYPE_BOOL, [](Message& m) { return m.AddBool("f", true); },
       [](Message& m) { return m.AddBool("f", false); }, Bytes{1}, Bytes{1, 0}},
      {"int8", TYPE_INT8, [](Message& m) { return m.AddInt8("f", -1); },
       [](Message& m) { return m.AddInt8("f", 2); }, Bytes{0xFF}, Bytes{0xFF, 2}},
      {"int16", TYPE_INT16, [](Message& m) { return m.AddInt16("f", 0x1234); },
       [](Message& m) { return m.AddInt16("f", -2); }, Bytes{0x34, 0x12},
       Bytes{0x34, 0x12, 0xFE, 0xFF}},
      {"int32", TYPE_INT32, [](Message& m) { return m.AddInt32("f", 0x01020304); },
       [](Message& m) { return m.AddInt32("f", -1); }, Bytes{4, 3, 2, 1},
       Bytes{4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int64", TYPE_INT64, [](Message& m) { return m.AddInt64("f", 0x0102030405060708); },
       [](Message& m) { return m.AddInt64("f", -2); }, Bytes().U64(0x0102030405060708),
       Bytes().U64(0x0102030405060708).U64(0xFFFFFFFFFFFFFFFE)},
      {"float", TYPE_FLOAT, [](Message& m) { return m.AddFloat("f", 1.0f); },
       [](Message& m) { return m.AddFloat("f", -2.5f); }, Bytes{0, 0, 0x80, 0x3F},
       Bytes{0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0}},
      {"double", TYPE_DOUBLE, [](Message& m) { return m.AddDouble("f", 1.0); },
       [](Message& m) { return m.AddDouble("f", 0.1); }, Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
       Bytes().F64(1.0).F64(0.1)},
      {"point", TYPE_POINT, [](Message& m) { return m.AddPoint("f", Point(1, 2)); },
       [](Message& m) { return m.AddPoint("f", Point(3, 4)); }, Bytes().F32(1).F32(2),
       Bytes().F32(1).F32(2).F32(3).F32(4)},
      {"rect", TYPE_RECT, [](Message& m) { return m.AddRect("f", Rect(1, 2, 3, 4)); },
       [](Message& m) { return m.AddRect("f", Rect(5, 6, 7, 8)); },
       Bytes().F32(1).F32(2).F32(3).F32(4), Bytes().F32(1).F32(2).F32(3).F32(4).F32(5).F32(6).F32(7).F32(8)},
      {"string", TYPE_STRING, [](Message& m) { return m.AddString("f", "abc"); },
       [](Message& m) { return m.AddString("f", ""); }, Bytes().U32(1).CString("abc"),
       Bytes().U32(2).CString("abc").CString("")},
      {"message", TYPE_MESSAGE, [seven](Message& m) { return m.AddMessage("f", seven); },
       [eight](Message& m) { return m.AddMessage("f", eight); },
       Bytes().Sized(Bytes().Header(7, 0)), Bytes().Sized(Bytes().Header(7, 0)).Sized(eightBytes)},
      {"raw", TYPE_RAW_DATA,
       [buffer123](Message& m) { return m.AddFlat("f", FlatCountableRef(buffer123)); },
       [emptyBuffer](Message& m) { return m.AddFlat("f", FlatCountableRef(emptyBuffer)); },
       Bytes().U32(1).Sized(Bytes{1, 2, 3}), Bytes().U32(2).Sized(Bytes{1, 2, 3}).Sized(Bytes())},
      {"other code", kOtherObjectCode,
       [](Message& m) { return m.AddData("f", kOtherObjectCode, "\x01\x02", 2); },
       [](Message& m) { return m.AddData("f", kOtherObjectCode, "\x03", 1); },
       Bytes().U32(1).Sized(Bytes{1, 2}), Bytes().U32(2).Sized(Bytes{1, 2}).Sized(Bytes{3})},
      {"address", TYPE_IP_ADDRESS,
       [address](Message& m) {
         // AddData with this type code stores the bytes as given, and the layout below writes them
         // behind a size word.
         return m.AddData("f", TYPE_IP_ADDRESS, address.data(), IPAddress::FLATTENED_SIZE);
       },
       [](Message& m) { return m.AddData("f", TYPE_IP_ADDRESS, "\x09", 1); },
       Bytes().U32(1).Sized(Bytes().Raw(address)),
       Bytes().U32(2).Sized(Bytes().Raw(address)).Sized(Bytes{9})},
      {"object", audionet::AudioChunk::TYPE_CODE,
       [](Message& m) {
         // A test class with its own type code. Its item is written as the 4 bytes that its
         // Flatten produces, inside a size word.
         return m.AddFlat("f", FlatCountableRef(new audionet::AudioChunk(0x0A0B0C0D)));
       },
       [](Message& m) { return m.AddFlat("f", FlatCountableRef(new audionet::AudioChunk(1))); },
       Bytes().U32(1).Sized(Bytes().U32(0x0A0B0C0D)),
       Bytes().U32(2).Sized(Bytes().U32(0x0A0B0C0D)).Sized(Bytes().U32(1))},
  };
}

// For each layout this checks that one item is stored inline, two are stored as an array, the
// reported size matches the bytes, and SingleFlattenedSize equals the single item's data size.
TEST(MessageFlattenTest, EveryTypeIsWrittenInItsLayout) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    Message one(kTestWhat);
    ASSERT_EQ(c.addFirst(one), StatusOK);
    // Only the first add leaves the field inline. Layouts whose single item is written differently
    // from an array would fail here or in the bytes below.
    ASSERT_EQ(FieldOf(one, "f").GetState(), MessageField::FIELD_STATE_INLINE);
    const Bytes oneExpected = Bytes().Header(kTestWhat, 1).Entry("f", c.typeCode, c.firstItem);
    EXPECT_EQ(one.FlattenedSize(), oneExpected.Size());
    EXPECT_EQ(Hex(FlattenMessage(one)), Hex(oneExpected.Vector()));
    // SingleFlattenedSize covers the inline item's data, including any count or size words, but
    // not the entry framing.
    EXPECT_EQ(FieldOf(one, "f").SingleFlattenedSize(), c.firstItem.Size());

    Message two(kTestWhat);
    ASSERT_EQ(c.addFirst(two), StatusOK);
    ASSERT_EQ(c.addSecond(two), StatusOK);
    ASSERT_EQ(FieldOf(two, "f").GetState(), MessageField::FIELD_STATE_ARRAY);
    const Bytes twoExpected = Bytes().Header(kTestWhat, 1).Entry("f", c.typeCode, c.bothItems);
    EXPECT_EQ(two.FlattenedSize(), twoExpected.Size());
    EXPECT_EQ(Hex(FlattenMessage(two)), Hex(twoExpected.Vector()));
  }
}

// Adding two items and removing index 1 leaves a one-item field that stays in array state. Its
// byte form must match a field that was inline from the start, so a reader cannot tell the two
// apart.
TEST(MessageFlattenTest, OneInlineItemAndAOneItemArrayFlattenAlike) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    Message inlineItem(kTestWhat);
    ASSERT_EQ(c.addFirst(inlineItem), StatusOK);
    Message oneItemArray(kTestWhat);
    ASSERT_EQ(c.addFirst(oneItemArray), StatusOK);
    ASSERT_EQ(c.addSecond(oneItemArray), StatusOK);
    // Removes the second item only; the first, which both Messages share, remains.
    ASSERT_EQ(oneItemArray.RemoveData("f", 1), StatusOK);
    // Confirms that the removal did not return the field to inline state, so the array path is the
    // one being compared.
    ASSERT_EQ(FieldOf(oneItemArray, "f").GetState(), MessageField::FIELD_STATE_ARRAY);
    EXPECT_EQ(Hex(FlattenMessage(oneItemArray)), Hex(FlattenMessage(inlineItem)));
  }
}

TEST(MessageFlattenTest, ZeroItemArraysAndEmptyFieldsWriteNoItems) {
  // Zero items: nothing for the layouts that are just their items, the count 0 for the others.
  // A field left EMPTY (an add that failed for want of memory) is written the same way, so that
  // its size and its bytes agree.
  struct Case {
    // The type of field "z" for this case.
    uint32_t typeCode;
    // The expected data of a field with no items.
    Bytes data;
  };
  // Types whose layout is bare items, or size-worded items for messages, write no bytes at all.
  // Strings, raw data and addresses write a count word of 0.
  const Case cases[] = {
      {TYPE_BOOL, Bytes()},        {TYPE_INT8, Bytes()},   {TYPE_INT16, Bytes()},
      {TYPE_INT32, Bytes()},       {TYPE_INT64, Bytes()},  {TYPE_FLOAT, Bytes()},
      {TYPE_DOUBLE, Bytes()},      {TYPE_POINT, Bytes()},  {TYPE_RECT, Bytes()},
      {TYPE_MESSAGE, Bytes()},     {TYPE_STRING, Bytes().U32(0)},
      {TYPE_RAW_DATA, Bytes().U32(0)}, {TYPE_IP_ADDRESS, Bytes().U32(0)},
  };
  for (const Case& c : cases) {
    // Prints the numeric type code when a case fails.
    SCOPED_TRACE(c.typeCode);
    const Bytes expected = Bytes().Header(kTestWhat, 1).Entry("z", c.typeCode, c.data);
    Message zeroItems(kTestWhat);
    // Checks the zero-item array path.
    AddZeroItemArray(zeroItems, "z", c.typeCode);
    EXPECT_EQ(zeroItems.FlattenedSize(), expected.Size());
    EXPECT_EQ(Hex(FlattenMessage(zeroItems)), Hex(expected.Vector()));

    Message emptyField(kTestWhat);
    // A field created but never filled stays EMPTY, which is the other path that must give the
    // same bytes.
    ASSERT_NE(emptyField.GetOrCreateMessageField("z", c.typeCode), nullptr);
    EXPECT_EQ(emptyField.FlattenedSize(), expected.Size());
    EXPECT_EQ(Hex(FlattenMessage(emptyField)), Hex(expected.Vector()));

    // Both come back as a present field with no items.
    const MessageRef back = ReadBack(expected.Vector());
    ASSERT_TRUE(back) << back.GetStatus().GetText();
    ASSERT_TRUE(back->HasName("z", c.typeCode));
    EXPECT_EQ(FieldOf(*back, "z").GetNumItems(), 0u);
    // A field with zero items is always read back into array state.
    EXPECT_EQ(FieldOf(*back, "z").GetState(), MessageField::FIELD_STATE_ARRAY);
    // Equality must hold against both sources: the read-back array and the EMPTY field compare
    // equal.
    EXPECT_TRUE(*back == zeroItems);
    EXPECT_TRUE(*back == emptyField);
  }
}

TEST(MessageFlattenTest, FieldLeftEmptyByAFailedAddFlattensAsNoItems) {
  Message message(kTestWhat);
  ASSERT_EQ(message.AddInt32("before", 1), StatusOK);
  {
    // The failed allocation logs an error; capturing the log keeps it off the console.
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    // Makes the next pool allocation fail, so AddData fails once the field has already been
    // created.
    ObjectPoolFailureInjection::Scope failNext(1);
    ASSERT_EQ(message.AddData("raw", TYPE_RAW_DATA, "xyz", 3), OutOfMemory);
  }
  // The later checks depend on the failed add leaving an EMPTY field behind; if it didn't, this
  // test would have nothing to check.
  ASSERT_TRUE(message.HasName("raw", TYPE_RAW_DATA)) << "the failed add left its field behind";
  ASSERT_EQ(FieldOf(message, "raw").GetState(), MessageField::FIELD_STATE_EMPTY);

  const ByteVector bytes = FlattenMessage(message);
  // The header still counts two entries, and the EMPTY raw field is written with a count of 0 so
  // its data matches its reported size.
  const Bytes expected = Bytes()
                             .Header(kTestWhat, 2)
                             .Entry("before", TYPE_INT32, Bytes().U32(1))
                             .Entry("raw", TYPE_RAW_DATA, Bytes().U32(0));
  EXPECT_EQ(Hex(bytes), Hex(expected.Vector()));
  const MessageRef back = ReadBack(bytes);
  ASSERT_TRUE(back);
  // The read-back field has zero items in array state, and it must still compare equal to the
  // original EMPTY field.
  EXPECT_TRUE(*back == message);
}

TEST(MessageFlattenTest, EmptyReferencesAreSkippedAndSizesAgree) {
  // Arrays [item, empty reference, item]; the add operations refuse empty references, the
  // arrays themselves take them.
  const MessageRef empty;
  Message message(kTestWhat);
  // Two adds followed by removing index 1 put "m" in array state with one item, so the next item
  // can be appended to the array directly.
  ASSERT_EQ(message.AddMessage("m", GetMessageFromPool(1)), StatusOK);
  ASSERT_EQ(message.AddMessage("m", GetMessageFromPool(0)), StatusOK);
  ASSERT_EQ(message.RemoveData("m", 1), StatusOK);
  // Appends an empty reference straight into the array, bypassing AddMessage, which refuses empty
  // references.
  ASSERT_EQ(FieldOf(message, "m").GetArray()->AddDataItem(&empty, 8), StatusOK);
  ASSERT_EQ(message.AddMessage("m", GetMessageFromPool(2)), StatusOK);
  // Three slots in the array, one of them empty.
  ASSERT_EQ(FieldOf(message, "m").GetNumItems(), 3u);

  const FlatCountableRef emptyObject;
  ASSERT_EQ(message.AddData("r", TYPE_RAW_DATA, "a", 1), StatusOK);
  ASSERT_EQ(message.AddData("r", TYPE_RAW_DATA, "-", 1), StatusOK);
  ASSERT_EQ(message.RemoveData("r", 1), StatusOK);
  // Same for raw data: an empty object reference placed in the middle of the array.
  ASSERT_EQ(FieldOf(message, "r").GetArray()->AddDataItem(&emptyObject, 8), StatusOK);
  ASSERT_EQ(message.AddData("r", TYPE_RAW_DATA, "b", 1), StatusOK);
  ASSERT_EQ(FieldOf(message, "r").GetNumItems(), 3u);

  // Empty references are not written. The message field holds two sized items, and the raw field's
  // count word says 2 instead of 3, so the count matches the items that follow it.
  const Bytes expected = Bytes()
                             .Header(kTestWhat, 2)
                             .Entry("m", TYPE_MESSAGE,
                                    Bytes().Sized(Bytes().Header(1, 0)).Sized(Bytes().Header(2, 0)))
                             .Entry("r", TYPE_RAW_DATA,
                                    Bytes().U32(2).Sized(Bytes().Text("a")).Sized(Bytes().Text("b")));
  // The size must skip the empty references as well, or it would disagree with the bytes.
  EXPECT_EQ(message.FlattenedSize(), expected.Size());
  EXPECT_EQ(Hex(FlattenMessage(message)), Hex(expected.Vector()));
}

TEST(MessageFlattenTest, InlineEmptyReferencesAreWrittenAsNoItems) {
  // A single reference item that holds nothing has no bytes of its own; writing a size word for
  // it would give data no reader accepts.
  Message message(kTestWhat);
  const MessageRef emptyMessage;
  const FlatCountableRef emptyObject;
  // Stores an empty reference as the field's single inline item, bypassing the add calls that
  // would refuse it.
  message.GetOrCreateMessageField("m", TYPE_MESSAGE)->SetInlineItem(&emptyMessage, 8);
  message.GetOrCreateMessageField("r", TYPE_RAW_DATA)->SetInlineItem(&emptyObject, 8);
  // The message field writes nothing and the raw field writes a count of 0, the same as a field
  // with zero items.
  const Bytes expected = Bytes()
                             .Header(kTestWhat, 2)
                             .Entry("m", TYPE_MESSAGE, Bytes())
                             .Entry("r", TYPE_RAW_DATA, Bytes().U32(0));
  EXPECT_EQ(message.FlattenedSize(), expected.Size());
  EXPECT_EQ(Hex(FlattenMessage(message)), Hex(expected.Vector()));
  // Reading the form back gives empty fields instead of an error, which shows these bytes are
  // acceptable to the reader.
  const MessageRef back = ReadBack(expected.Vector());
  ASSERT_TRUE(back);
  EXPECT_EQ(FieldOf(*back, "m").GetNumItems(), 0u);
  EXPECT_EQ(FieldOf(*back, "r").GetNumItems(), 0u);
}

TEST(MessageFlattenTest, FlattenAuxWritesAtMostMaxItems) {
  Message message;
  // Each field gets three items, so a limit of two must leave one unwritten.
  for (const char* text : {"a", "bb", "ccc"}) ASSERT_EQ(message.AddString("s", text), StatusOK);
  for (int32_t v : {1, 2, 3}) ASSERT_EQ(message.AddInt32("i", v), StatusOK);
  for (const char* text : {"x", "yy", "zzz"}) {
    ASSERT_EQ(message.AddData("r", TYPE_RAW_DATA, text, static_cast<uint32_t>(strlen(text))),
              StatusOK);
  }
  struct Case {
    const char* name;
    Bytes expected;
  };
  // With a limit of 2, count words also say 2. The int32 field has no count word and writes just
  // its first two values.
  const Case cases[] = {
      {"s", Bytes().U32(2).CString("a").CString("bb")},
      {"i", Bytes().U32(1).U32(2)},
      {"r", Bytes().U32(2).Sized(Bytes().Text("x")).Sized(Bytes().Text("yy"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is exactly the expected size, so writing past the limit would go beyond the
    // writer's space.
    ByteVector bytes(c.expected.Size());
    ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Flatten with a maximum item count writes the field's data only, without its name or entry
    // framing.
    FieldOf(message, c.name).Flatten(writer, 2);
    // The writer's position shows how much was written, independent of the buffer contents.
    EXPECT_EQ(writer.GetPosition(), c.expected.Size());
    EXPECT_EQ(Hex(bytes), Hex(c.expected.Vector()));
  }
}

TEST(MessageFlattenTest, SingleItemCallsOnAnEmptyFieldAreProgrammingErrors) {
  // A field constructed with no items is EMPTY, and the single-item calls abort with a message
  // instead of reading an item that isn't there.
  const MessageField empty(TYPE_INT32);
  uint8_t bytes[16] = {};
  // Death tests match the message as a regular expression, so parentheses are escaped.
  EXPECT_DEATH((void)empty.SingleFlattenedSize(), "SingleFlattenedSize\\(\\) called on empty field");
  EXPECT_DEATH(
      {
        ByteWriter writer(bytes, sizeof(bytes));
        empty.SingleFlatten(writer);
      },
      "SingleFlatten\\(\\) called on empty field");
}

TEST(MessageFlattenTest, PointerAndTagArraysHaveNoByteForm) {
  Message message;
  // Two items each, so both fields hold arrays that the checks below can reach.
  ASSERT_EQ(message.AddPointer("p", nullptr), StatusOK);
  ASSERT_EQ(message.AddPointer("p", nullptr), StatusOK);
  ASSERT_EQ(message.AddTag("t", RefCountableRef(new NumberedTag(1))), StatusOK);
  ASSERT_EQ(message.AddTag("t", RefCountableRef(new NumberedTag(2))), StatusOK);
  const AbstractDataArray* pointers = FieldOf(message, "p").GetArray();
  const AbstractDataArray* tags = FieldOf(message, "t").GetArray();
  ASSERT_NE(pointers, nullptr);
  ASSERT_NE(tags, nullptr);
  // These arrays report a size of zero, which is why the Message sizes above leave out pointer and
  // tag fields.
  EXPECT_EQ(pointers->FlattenedSize(), 0u);
  EXPECT_EQ(tags->FlattenedSize(), 0u);
  uint8_t bytes[16] = {};
  // Calling FlattenAux directly on them aborts; the Message skips these fields before reaching
  // this call.
  EXPECT_DEATH(
      {
        ByteWriter writer(bytes, sizeof(bytes));
        pointers->FlattenAux(writer, UINT32_MAX);
      },
      "Message::PointerDataArray:FlattenAux\\(\\)  This method should never be called!");
  EXPECT_DEATH(
      {
        ByteWriter writer(bytes, sizeof(bytes));
        tags->FlattenAux(writer, UINT32_MAX);
      },
      "Message::TagDataArray:FlattenAux\\(\\)  This method should never be called!");
}

TEST(MessageFlattenTest, GetFlattenedItemSizeGivesTheWireItemSizes) {
  struct Case {
    uint32_t typeCode;
    uint32_t size;
  };
  // Fixed-size types give their per-item size. Types whose items vary in length, plus TAG and ANY,
  // give 0. POINTER gives 8.
  const Case cases[] = {
      {TYPE_BOOL, 1},    {TYPE_INT8, 1},     {TYPE_INT16, 2},   {TYPE_INT32, 4},
      {TYPE_FLOAT, 4},   {TYPE_INT64, 8},    {TYPE_DOUBLE, 8},  {TYPE_POINT, 8},
      {TYPE_POINTER, 8}, {TYPE_RECT, 16},    {TYPE_STRING, 0},  {TYPE_MESSAGE, 0},
      {TYPE_TAG, 0},     {TYPE_RAW_DATA, 0}, {TYPE_ANY, 0},     {TYPE_IP_ADDRESS, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFlattenedItemSize(c.typeCode), c.size) << c.typeCode;
}

// ---- Sizes beyond 32 bits ----

TEST(MessageFlattenTest, SizesAreSummedIn64BitsAndATooLargeMessageIsRefused) {
  // Two items of this size add up to more than 2^32, so any 32-bit sum would wrap around.
  constexpr uint32_t kHuge = UINT32_MAX - 100;
  // The same object is added twice; only its reported size matters.
  const FlatCountableRef huge(new HugeObject(kHuge));
  Message message(kTestWhat);
  ASSERT_EQ(message.AddFlat("big", huge), StatusOK);
  ASSERT_EQ(message.AddFlat("big", huge), StatusOK);  // 2 x ~4 GiB: wraps in 32 bits

  // Data size: the count word, then a size word plus the reported bytes for each item: 4 + 2 × (4
  // + kHuge).
  const uint64_t data = 4 + 2 * (4 + static_cast<uint64_t>(kHuge));
  EXPECT_EQ(FieldOf(message, "big").FlattenedSize64(), data);
  EXPECT_EQ(FieldOf(message, "big").GetArray()->FlattenedSize64(), data);
  // 12 header bytes, then 16 bytes of framing for "big" (name length word 4, "big\0" 4, type 4,
  // size 4), then the data.
  EXPECT_EQ(message.FlattenedSize64(), 12 + (3 + 13) + data);
  // The 32-bit sizes saturate at UINT32_MAX instead of wrapping to a small number that a caller
  // could allocate and overrun.
  EXPECT_EQ(message.FlattenedSize(), UINT32_MAX) << "saturates instead of wrapping";
  EXPECT_EQ(FieldOf(message, "big").FlattenedSize(), UINT32_MAX);
  EXPECT_EQ(FieldOf(message, "big").GetArray()->FlattenedSize(), UINT32_MAX);

  // Refuses with BadArgument before allocating or writing anything.
  const ByteBufferRef bytes = message.FlattenToByteBuffer();
  EXPECT_FALSE(bytes);
  EXPECT_EQ(bytes.GetStatus(), BadArgument);

  // Nested: the enclosing Message adds the sub-Message's full size.
  const MessageRef inner = GetMessageFromPool(message);
  ASSERT_TRUE(inner);
  Message outer(1);
  ASSERT_EQ(outer.AddMessage("inner", inner), StatusOK);
  // 12 header bytes, 18 bytes of framing for "inner" (5-char name + NUL + three words), the
  // sub-item's size word 4, and the inner Message's full 64-bit size.
  EXPECT_EQ(outer.FlattenedSize64(), 12 + (5 + 13) + 4 + message.FlattenedSize64());
  // An outer Message is refused as well, since its 64-bit size includes the inner one.
  EXPECT_EQ(outer.FlattenToByteBuffer().GetStatus(), BadArgument);

  // One inline item that fits on its own, but not with its count and size words.
  constexpr uint32_t kAlmostAll = UINT32_MAX - 4;
  Message single(kTestWhat);
  ASSERT_EQ(single.AddFlat("big", FlatCountableRef(new HugeObject(kAlmostAll))), StatusOK);
  EXPECT_EQ(FieldOf(single, "big").FlattenedSize64(), 8 + static_cast<uint64_t>(kAlmostAll));
  // The single item with its size word comes to exactly UINT32_MAX.
  EXPECT_EQ(FieldOf(single, "big").SingleFlattenedSize(), UINT32_MAX);
  // The whole Message, with its count word and framing, exceeds the limit and is refused.
  EXPECT_EQ(single.FlattenToByteBuffer().GetStatus(), BadArgument);
}

TEST(MessageFlattenTest, FlatteningATooLargeMessageStopsInsteadOfWritingAShortForm) {
  Message message(kTestWhat);
  ASSERT_EQ(message.AddFlat("big", FlatCountableRef(new HugeObject(UINT32_MAX - 4))), StatusOK);
  // Confirms the 64-bit size is above the format's limit, so the abort below comes from that check
  // and not from the small buffer.
  ASSERT_GT(message.FlattenedSize64(), Message::MAX_FLATTENED_SIZE);
  uint8_t bytes[64] = {};
  // Writing into a caller's buffer aborts instead of writing a short or wrapped form.
  EXPECT_DEATH(message.FlattenToBytes(bytes, sizeof(bytes)), "too large for the flattened format");
}

TEST(MessageFlattenTest, FlattenToByteBufferHoldsExactlyTheByteForm) {
  Message message(100);
  ASSERT_EQ(message.AddInt32("level", 5), StatusOK);
  ASSERT_EQ(message.AddString("label", "abc"), StatusOK);
  const ByteBufferRef buffer = message.FlattenToByteBuffer();
  ASSERT_TRUE(buffer);
  // Copies exactly GetNumBytes bytes, so any extra or missing bytes in the buffer show up in the
  // comparison.
  const ByteVector bytes(buffer->GetBuffer(), buffer->GetBuffer() + buffer->GetNumBytes());
  EXPECT_EQ(Hex(bytes), Hex(FlattenMessage(message)));

  orvane::testing::LogCapture log;
  log.SilenceConsole();
  // Makes the buffer allocation fail. The result then carries OutOfMemory instead of a buffer.
  ObjectPoolFailureInjection::Scope failNext(1);
  EXPECT_EQ(message.FlattenToByteBuffer().GetStatus(), OutOfMemory);
}

// ---- Reading back what was written ----

TEST(MessageFlattenTest, EveryTypeComesBackWithItsItemsAndState) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    // Covers both the inline state (1 item) and the array state (2 items) for every layout.
    for (const int numItems : {1, 2}) {
      Message original(kTestWhat);
      // Fields before and after "f" check that the reader finds the next entry exactly where f's
      // data ends.
      ASSERT_EQ(original.AddInt8("before", 1), StatusOK);
      ASSERT_EQ(c.addFirst(original), StatusOK);
      if (numItems == 2) {
        ASSERT_EQ(c.addSecond(original), StatusOK);
      }
      ASSERT_EQ(original.AddInt8("after", 2), StatusOK);

      const ByteVector bytes = FlattenMessage(original);
      const MessageRef back = ReadBack(bytes);
      ASSERT_TRUE(back) << back.GetStatus().GetText();
      EXPECT_EQ(back->what, kTestWhat);
      std::vector<std::string> names;
      // The iterator visits fields in insertion order, which must match the order the entries were
      // written in.
      for (MessageFieldNameIterator it(*back); it.HasData(); ++it) {
        names.push_back(it.GetFieldName().StdString());
      }
      EXPECT_EQ(names, (std::vector<std::string>{"before", "f", "after"}));
      const MessageField& field = FieldOf(*back, "f");
      EXPECT_EQ(field.TypeCode(), c.typeCode);
      EXPECT_EQ(field.GetNumItems(), static_cast<uint32_t>(numItems));
      // One item is read back inline and two are read back as an array, whatever state the
      // original used.
      EXPECT_EQ(field.GetState(), numItems == 1 ? MessageField::FIELD_STATE_INLINE
                                                : MessageField::FIELD_STATE_ARRAY);
      // Objects of other classes come back as byte buffers holding their bytes, so the same
      // bytes again is the check that covers every type.
      EXPECT_EQ(Hex(FlattenMessage(*back)), Hex(bytes));
      // AudioChunk items come back as byte buffers, so equality with the original only holds for
      // the other layouts.
      if (c.typeCode != audionet::AudioChunk::TYPE_CODE) {
        EXPECT_TRUE(*back == original);
      }
    }
  }
}

TEST(MessageFlattenTest, ObjectItemsComeBackAsByteBuffersOfTheirBytes) {
  Message original;
  ASSERT_EQ(original.AddFlat("chunk", FlatCountableRef(new audionet::AudioChunk(0x11223344))),
            StatusOK);
  const MessageRef back = ReadBack(FlattenMessage(original));
  ASSERT_TRUE(back);
  // FindFlat into a ByteBuffer reference succeeds because the reader builds byte buffers for
  // object types.
  ConstRef<ByteBuffer> buffer;
  ASSERT_EQ(back->FindFlat("chunk", 0, buffer), StatusOK);
  // The buffer holds exactly the 4 bytes that AudioChunk::Flatten wrote, in the same order as the
  // U32 layout in the object case.
  EXPECT_EQ(Hex(ByteVector(buffer->GetBuffer(), buffer->GetBuffer() + buffer->GetNumBytes())),
            "44 33 22 11");
  // The field keeps the object's type code even though its items are now byte buffers.
  EXPECT_TRUE(back->HasName("chunk", audionet::AudioChunk::TYPE_CODE));
}

TEST(MessageFlattenTest, PointerAndTagFieldsAreAbsentAfterReading) {
  Message original(3);
  ASSERT_EQ(original.AddPointer("p", nullptr), StatusOK);
  ASSERT_EQ(original.AddInt32("kept", 4), StatusOK);
  ASSERT_EQ(original.AddTag("t", RefCountableRef(new NumberedTag(1))), StatusOK);
  const MessageRef back = ReadBack(FlattenMessage(original));
  ASSERT_TRUE(back);
  // Only "kept" survives, because the pointer and tag fields were never written.
  EXPECT_EQ(back->GetNumNames(), 1u);
  EXPECT_EQ(back->GetInt32("kept"), 4);
}

TEST(MessageFlattenTest, NamesAndStringsComeBackCutAtTheirFirstNul) {
  Message original;
  // The name and the text each contain a NUL at index 2, giving five bytes in all.
  ASSERT_EQ(original.AddString(String("na\0me", 5), String("te\0xt", 5)), StatusOK);
  // Names and strings are written as C strings, so the reader stops at the first NUL.
  const MessageRef back = ReadBack(FlattenMessage(original));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetNumNames(), 1u);
  String text;
  // The field is found under the shortened name "na", and its text is "te".
  ASSERT_EQ(back->FindString("na", 0, text), StatusOK);
  EXPECT_EQ(text, String("te"));
}

// ---- Random Messages ----

// Builds random Messages of every type, nesting, empty and one-item fields, together with the
// Message expected back from their byte form (the same without pointer and tag fields).
class RandomMessageBuilder {
 public:
  // A fixed seed makes every Message, and so every failure, reproducible.
  explicit RandomMessageBuilder(uint32_t seed) : random_(seed) {}

  // Original goes through Flatten; expected is what reading its bytes must produce.
  struct Pair {
    // Holds every field, pointer and tag fields included.
    MessageRef original;
    // Holds the same fields with the pointer and tag fields left out.
    MessageRef expected;
  };

  // The top level gets 0 to 9 fields and nested Messages get 0 to 4, so nesting stays small. Both
  // Messages get the same random what value.
  Pair Build(uint32_t depth) {
    Pair pair{GetMessageFromPool(Next()), MessageRef()};
    pair.expected = GetMessageFromPool(pair.original->what);
    const uint32_t numFields = Below(depth == 0 ? 10 : 5);
    for (uint32_t i = 0; i < numFields; ++i) AddField(pair, depth, i);
    return pair;
  }

 private:
  // Zero items, one inline item, a one-item array made by removing from two, or 2 to 6 items.
  enum Shape { kZeroItems, kInline, kOneItemArray, kSeveral };

  uint32_t Next() { return static_cast<uint32_t>(random_()); }
  // Modulo reduction; a slight bias does not matter for these tests.
  uint32_t Below(uint32_t n) { return Next() % n; }

  String RandomName(uint32_t index) {
    // Only index 0 can be empty, so at most one field per Message has the empty name.
    if (index == 0 && Below(4) == 0) return String();
    std::string name;
    const uint32_t length = Below(10);
    // Bytes 1 to 255, never NUL, so no name is cut short when read back.
    for (uint32_t i = 0; i < length; ++i) name += static_cast<char>(1 + Below(255));
    // The "#" suffix with the field index keeps names unique, so each AddField creates a new field
    // instead of adding to an earlier one.
    return String(name + "#" + std::to_string(index));  // unique within the Message
  }

  String RandomText() {
    std::string text;
    // One time in four the text is empty; otherwise it has 0 to 39 non-NUL bytes, so strings
    // survive being cut at a NUL.
    const uint32_t length = Below(4) == 0 ? 0 : Below(40);
    for (uint32_t i = 0; i < length; ++i) text += static_cast<char>(1 + Below(255));
    return String(text);
  }

  // The original and the expected Message get the same value, so the comparison does not depend on
  // the float format.
  float RandomFloat() { return static_cast<float>(static_cast<int32_t>(Next())) / 1024.0f; }
  double RandomDouble() { return static_cast<double>(static_cast<int64_t>(Next()) << 8) / 3.0; }

  void AddField(Pair& pair, uint32_t depth, uint32_t index) {
    static const uint32_t kTypes[] = {
        TYPE_BOOL,   TYPE_INT8,   TYPE_INT16,    TYPE_INT32,      TYPE_INT64,
        TYPE_FLOAT,  TYPE_DOUBLE, TYPE_POINT,    TYPE_RECT,       TYPE_STRING,
        TYPE_MESSAGE, TYPE_RAW_DATA, TYPE_IP_ADDRESS, kOtherObjectCode, TYPE_POINTER, TYPE_TAG};
    uint32_t typeCode = kTypes[Below(sizeof(kTypes) / sizeof(kTypes[0]))];
    // Sub-Messages are added only at depths 0 to 2, which bounds recursion through Build.
    if (typeCode == TYPE_MESSAGE && depth >= 3) typeCode = TYPE_INT32;
    const String name = RandomName(index);
    // Pointer and tag fields go only into the original, since they have no byte form to read back.
    const bool local = typeCode == TYPE_POINTER || typeCode == TYPE_TAG;
    const Shape shape = static_cast<Shape>(Below(4));

    if (shape == kZeroItems) {
      AddZeroItemArray(*pair.original, name, typeCode);
      // The expected Message gets an empty array too, because a zero-item field is still written
      // and read back as present.
      if (!local) AddZeroItemArray(*pair.expected, name, typeCode);
      return;
    }
    // kOneItemArray adds two and removes one below; kSeveral adds 2 to 6.
    const uint32_t numItems = shape == kSeveral ? 2 + Below(5) : shape == kOneItemArray ? 2 : 1;
    for (uint32_t i = 0; i < numItems; ++i) AddItem(pair, name, typeCode, depth);
    if (shape == kOneItemArray) {
      // Removing index 1 leaves one item in array state, which must be read back inline.
      ASSERT_EQ(pair.original->RemoveData(name, 1), StatusOK);
      if (!local) {
        ASSERT_EQ(pair.expected->RemoveData(name, 1), StatusOK);
      }
    }
  }

  // Pointers and tags go into the original only: they have no byte form.
  void AddItem(Pair& pair, const String& name, uint32_t typeCode, uint32_t depth) {
    // Each case adds the same value to both Messages, so they differ only in local fields.
    Message& o = *pair.original;
    Message& e = *pair.expected;
    switch (typeCode) {
      case TYPE_BOOL: {
        const bool v = Below(2) == 1;
        // Both is passed the status of each add.
        Both(o.AddBool(name, v), e.AddBool(name, v));
        return;
      }
      case TYPE_INT8: {
        const auto v = static_cast<int8_t>(Next());
        Both(o.AddInt8(name, v), e.AddInt8(name, v));
        return;
      }
      case TYPE_INT16: {
        const auto v = static_cast<int16_t>(Next());
        Both(o.AddInt16(name, v), e.AddInt16(name, v));
        return;
      }
      case TYPE_INT32: {
        const auto v = static_cast<int32_t>(Next());
        Both(o.AddInt32(name, v), e.AddInt32(name, v));
        return;
      }
      case TYPE_INT64: {
        const auto v = static_cast<int64_t>((static_cast<uint64_t>(Next()) << 32) | Next());
        Both(o.AddInt64(name, v), e.AddInt64(name, v));
        return;
      }
      case TYPE_FLOAT: {
        const float v = RandomFloat();
        Both(o.AddFloat(name, v), e.AddFloat(name, v));
        return;
      }
      case TYPE_DOUBLE: {
        const double v = RandomDouble();
        Both(o.AddDouble(name, v), e.AddDouble(name, v));
        return;
      }
      case TYPE_POINT: {
        const Point v(RandomFloat(), RandomFloat());
        Both(o.AddPoint(name, v), e.AddPoint(name, v));
        return;
      }
      case TYPE_RECT: {
        const Rect v(RandomFloat(), RandomFloat(), RandomFloat(), RandomFloat());
        Both(o.AddRect(name, v), e.AddRect(name, v));
        return;
      }
      case TYPE_STRING: {
        const String v = RandomText();
        Both(o.AddString(name, v), e.AddString(name, v));
        return;
      }
      case TYPE_MESSAGE: {
        const Pair sub = Build(depth + 1);
        // Each sub-pair is built one level deeper: the original gets the sub-original and the
        // expected gets the sub-expected, so nested local fields are left out at every level.
        Both(o.AddMessage(name, sub.original), e.AddMessage(name, sub.expected));
        return;
      }
      case TYPE_POINTER:
        // Points at the original Message itself; the pointer value never reaches the bytes.
        ASSERT_EQ(o.AddPointer(name, &o), StatusOK);
        return;
      case TYPE_TAG:
        ASSERT_EQ(o.AddTag(name, RefCountableRef(new NumberedTag(1))), StatusOK);
        return;
      // Handles raw data, addresses and the other object code. The same buffer goes into both
      // Messages under the field's own type code.
      default: {
        // Objects are written as their bytes and read back as byte buffers of those bytes.
        const String bytes = RandomText();
        // The text never contains NUL, so the buffer has exactly the text's bytes.
        const FlatCountableRef buffer(MakeBuffer(ByteVector(bytes.StdString().begin(),
                                                            bytes.StdString().end())));
        Both(o.AddFlatAux(name, buffer, typeCode), e.AddFlatAux(name, buffer, typeCode));
        return;
      }
    }
  }

  // An ASSERT failure here only returns from this helper, and then from the AddItem that called
  // it. The test checks HasFatalFailure after each Build.
  static void Both(const Status& original, const Status& expected) {
    ASSERT_EQ(original, StatusOK);
    ASSERT_EQ(expected, StatusOK);
  }

  // The only state shared across Build calls, so the sequence depends on how many Messages came
  // before.
  std::mt19937 random_;
};

// Names in iteration order, so the order of two Messages can be compared.
std::vector<std::string> FieldNames(const Message& message) {
  std::vector<std::string> names;
  for (MessageFieldNameIterator it(message); it.HasData(); ++it) {
    names.push_back(it.GetFieldName().StdString());
  }
  return names;
}

// Field order, and the state each field is read into, at every level.
void ExpectSameOrderAndReadStates(const Message& back, const Message& expected) {
  // Equality of Messages is checked separately; this adds the field order and the state each field
  // was read into.
  ASSERT_EQ(FieldNames(back), FieldNames(expected));
  for (MessageFieldNameIterator it(back); it.HasData(); ++it) {
    const MessageField& field = it.GetField();
    // A reader gives inline state for exactly one item and array state for zero or several,
    // whatever the original field used.
    EXPECT_EQ(field.GetState(), field.GetNumItems() == 1 ? MessageField::FIELD_STATE_INLINE
                                                         : MessageField::FIELD_STATE_ARRAY)
        << it.GetFieldName().StdString();
    // Only message fields have nested fields to recurse into.
    if (field.TypeCode() != TYPE_MESSAGE) continue;
    for (uint32_t i = 0; i < field.GetNumItems(); ++i) {
      MessageRef sub;
      MessageRef expectedSub;
      ASSERT_EQ(back.FindMessage(it.GetFieldName(), i, sub), StatusOK);
      ASSERT_EQ(expected.FindMessage(it.GetFieldName(), i, expectedSub), StatusOK);
      // Recurses with the matching sub-Message from expected, so the checks hold at every nesting
      // level.
      ExpectSameOrderAndReadStates(*sub, *expectedSub);
    }
  }
}

TEST(MessageFlattenTest, RandomMessagesComeBackEqual) {
  // Printed in the trace so that a failure can be replayed.
  constexpr uint32_t kSeed = 0x0A5E1;
  constexpr int kNumMessages = 400;
  RandomMessageBuilder builder(kSeed);
  for (int n = 0; n < kNumMessages; ++n) {
    SCOPED_TRACE("message " + std::to_string(n) + " of seed " + std::to_string(kSeed));
    const RandomMessageBuilder::Pair pair = builder.Build(0);
    // Fatal failures in the builder only leave the helper, so the test stops here instead of
    // flattening a half-built Message.
    if (HasFatalFailure()) return;

    // FlattenedSize is exactly what Flatten writes (room to spare shows any shortfall).
    const uint64_t size = pair.original->FlattenedSize64();
    // The 32-bit size matches the 64-bit one for these small Messages.
    ASSERT_EQ(size, pair.original->FlattenedSize());
    // Sixteen spare bytes filled with 0xEE give Flatten room to run long. The position check then
    // shows any mismatch between the written length and FlattenedSize.
    ByteVector bytes(size + 16, 0xEE);
    ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    pair.original->Flatten(writer);
    ASSERT_EQ(writer.GetPosition(), size);
    bytes.resize(size);
    // Leaving out the local fields must not change the size or the bytes, because they were never
    // written.
    EXPECT_EQ(pair.expected->FlattenedSize64(), size);
    EXPECT_EQ(Hex(FlattenMessage(*pair.expected)), Hex(bytes));

    const MessageRef back = ReadBack(bytes);
    ASSERT_TRUE(back) << back.GetStatus().GetText();
    // What comes back is the expected Message, not the original, since the pointer and tag fields
    // are gone.
    EXPECT_TRUE(*back == *pair.expected);
    ExpectSameOrderAndReadStates(*back, *pair.expected);
    // Flattening the read-back Message again must give the same bytes, including for one-item
    // arrays that are now inline.
    EXPECT_EQ(Hex(FlattenMessage(*back)), Hex(bytes));
  }
}

}  // namespace
}  // namespace kit
