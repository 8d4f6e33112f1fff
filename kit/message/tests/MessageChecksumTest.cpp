// Checksums of Messages, fields and data arrays: the exact values (worked out by hand with an
// independent MurmurHash2), and what does and does not change them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Hash.h"

namespace kit {
namespace {

using kit_message_testing::CodedObject;
using kit_message_testing::NumberedTag;
using kit_private::MessageField;

// The three bytes shared by the raw data fields and by ThreeByteBuffer, so a raw item and a byte
// buffer item can be compared over the same content.
const uint8_t kThreeBytes[] = {1, 2, 3};
constexpr uint32_t TYPE_IP = 0x49505F5F;  // 'IP__'

// Makes a new pooled buffer on each call, so a test can put in a different buffer object that
// holds the same bytes as an earlier item.
FlatCountableRef ThreeByteBuffer() { return FlatCountableRef(GetPooledByteBuffer(3, kThreeBytes)); }

// The checksum of the field "f" after build has filled it.
uint32_t FieldChecksum(const std::function<void(Message&)>& build, bool countNonFlattenable) {
  // A fresh Message for each call, so one case's field never sees another case's fields.
  Message message;
  build(message);
  // TYPE_ANY finds "f" whatever type the builder gave it, so one helper serves every case.
  const MessageField* field = message.GetMessageField("f", TYPE_ANY);
  EXPECT_NE(field, nullptr);
  // Returns 0 for a missing field after the EXPECT above has failed, so the calling case also
  // reports a mismatch under its own name.
  return field != nullptr ? field->CalculateChecksum(countNonFlattenable) : 0;
}

TEST(MessageChecksumTest, MessageWithoutFieldsHasTheChecksumOfItsWhatCode) {
  const Message message(0x74657374);
  // With no fields the sum has nothing to add to the what code, and no tag or pointer field exists
  // for the flag to take in.
  EXPECT_EQ(message.CalculateChecksum(false), 0x74657374u);
  EXPECT_EQ(message.CalculateChecksum(true), 0x74657374u);
}

// One field of each type, one item each, plus a few arrays. Expected values: type code + count +
// sum of (index + 1) * item checksum, worked out with a separate MurmurHash2.
TEST(MessageChecksumTest, FieldChecksumsHaveTheirHandComputedValues) {
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    uint32_t expected;
  };
  // Made before the cases because the sub-Message lambda captures it by reference. It must outlive
  // the loop that runs the builders.
  const MessageRef what7 = GetMessageFromPool(7);
  const std::vector<Case> cases = {
      {"bool true", [](Message& m) { (void)m.AddBool("f", true); }, 1112493902u},
      {"int8 -2", [](Message& m) { (void)m.AddInt8("f", -2); }, 1113150532u},
      {"int16 -300", [](Message& m) { (void)m.AddInt16("f", -300); }, 1397248297u},
      {"int32 -5", [](Message& m) { (void)m.AddInt32("f", -5); }, 1280265795u},
      {"int64 min", [](Message& m) { (void)m.AddInt64("f", std::numeric_limits<int64_t>::min()); },
       2266683607u},
      {"float 1.5", [](Message& m) { (void)m.AddFloat("f", 1.5f); }, 2492010585u},
      {"double -2.25", [](Message& m) { (void)m.AddDouble("f", -2.25); }, 3641943720u},
      {"point (1, 2)", [](Message& m) { (void)m.AddPoint("f", Point(1, 2)); }, 3894016908u},
      {"rect (1, 2, 3, 4)", [](Message& m) { (void)m.AddRect("f", Rect(1, 2, 3, 4)); },
       2282278570u},
      {"string abc", [](Message& m) { (void)m.AddString("f", "abc"); }, 1454035182u},
      {"raw 01 02 03", [](Message& m) { (void)m.AddData("f", TYPE_RAW_DATA, kThreeBytes, 3); },
       2363984506u},
      {"'IP__' buffer 01 02 03",
       [](Message& m) { (void)m.AddFlatAux("f", ThreeByteBuffer(), TYPE_IP); }, 2213974661u},
      {"empty sub-Message what 7", [&](Message& m) { (void)m.AddMessage("f", what7); },
       1297303375u},
      {"pointer", [](Message& m) { (void)m.AddPointer("f", &m); }, 1347310675u},
      {"tag", [](Message& m) { (void)m.AddTag("f", RefCountableRef(new NumberedTag(1))); },
       1297367368u},
      {"int32 array 1, -2, 3",
       [](Message& m) {
         // Three adds under one name make a three-item array, so the index weights 1, 2 and 3 take
         // part in the expected value.
         for (int32_t v : {1, -2, 3}) (void)m.AddInt32("f", v);
       },
       1280265808u},
      {"string array a, bc",
       [](Message& m) {
         (void)m.AddString("f", "a");
         (void)m.AddString("f", "bc");
       },
       2199753376u},
      {"double array 0.5, -0.0",
       [](Message& m) {
         (void)m.AddDouble("f", 0.5);
         (void)m.AddDouble("f", -0.0);
       },
       1138566243u},
  };
  for (const Case& c : cases) {
    // Passes true so the pointer and tag cases are counted at all. The case name marks which of
    // them failed.
    EXPECT_EQ(FieldChecksum(c.build, true), c.expected) << c.name;
  }
}

TEST(MessageChecksumTest, MessageChecksumHasItsHandComputedValue) {
  // what 100, "level" = int32 5, "label" = "abc":
  // 100 + H(level) * (1 + field) + H(label) * (1 + field), with H(level) = 882268151 and
  // H(label) = 163165201.
  Message message(100);
  ASSERT_EQ(message.AddInt32("level", 5), StatusOK);
  ASSERT_EQ(message.AddString("label", "abc"), StatusOK);
  // Neither field is a tag or a pointer, so both flag values must give the same sum.
  EXPECT_EQ(message.CalculateChecksum(false), 2378955653u);
  EXPECT_EQ(message.CalculateChecksum(true), 2378955653u);

  // A sub-Message counts by its own checksum: 'innr' with "x" = 1 inside 'outr' as "sub".
  const MessageRef inner = GetMessageFromPool(0x696E6E72);
  ASSERT_EQ(inner->AddInt32("x", 1), StatusOK);
  // The inner checksum is pinned on its own, so a failure on the outer value can be told apart
  // from one on the inner.
  EXPECT_EQ(inner->CalculateChecksum(false), 1531838554u);
  Message outer(0x6F757472);
  ASSERT_EQ(outer.AddMessage("sub", inner), StatusOK);
  // The outer value takes in the inner checksum as the item checksum of its "sub" field.
  EXPECT_EQ(outer.CalculateChecksum(false), 368253419u);
}

TEST(MessageChecksumTest, NameHashingToZeroStillCountsOnce) {
  // MurmurHash2 of these four bytes is 0, so the field adds 0 + 1 + 0 * its checksum.
  const String name("\xf4\x66\x6c\x96", 4);
  // Guards the premise of the test: if the hash of these bytes were not zero, the expected 1 below
  // would mean nothing.
  ASSERT_EQ(HashBytes32(name.Cstr(), name.Length()), 0u);
  Message message(0);
  ASSERT_EQ(message.AddInt32(name, 5), StatusOK);
  // The what code is 0, so the whole total of 1 comes from the one field. A field whose name
  // hashes to zero is therefore not dropped from the sum.
  EXPECT_EQ(message.CalculateChecksum(false), 1u);
}

// Both Messages get the same three fields in a different order. The per-field contributions are
// summed, and a sum does not depend on order.
TEST(MessageChecksumTest, FieldOrderDoesNotMatter) {
  Message first(1);
  ASSERT_EQ(first.AddInt32("a", 1), StatusOK);
  ASSERT_EQ(first.AddString("b", "two"), StatusOK);
  ASSERT_EQ(first.AddDouble("c", 3.0), StatusOK);
  Message second(1);
  ASSERT_EQ(second.AddDouble("c", 3.0), StatusOK);
  ASSERT_EQ(second.AddInt32("a", 1), StatusOK);
  ASSERT_EQ(second.AddString("b", "two"), StatusOK);
  EXPECT_EQ(first.CalculateChecksum(false), second.CalculateChecksum(false));
}

TEST(MessageChecksumTest, EqualMessagesHaveEqualChecksums) {
  Message original(5);
  ASSERT_EQ(original.AddInt32("list", 1), StatusOK);
  ASSERT_EQ(original.AddInt32("list", 2), StatusOK);
  ASSERT_EQ(original.AddRect("area", Rect(1, 2, 3, 4)), StatusOK);
  ASSERT_EQ(original.AddData("raw", TYPE_RAW_DATA, kThreeBytes, 3), StatusOK);
  // A copy must compare equal and also give the same checksum.
  const Message copy(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.CalculateChecksum(false), original.CalculateChecksum(false));
  // A different byte buffer with the same bytes is an equal item with an equal checksum.
  Message rebuilt(original);
  // Swaps item 0 of "raw" for a distinct buffer holding the same three bytes. The checksum must
  // follow the bytes, not which object holds them.
  ASSERT_EQ(rebuilt.ReplaceFlatAux(false, "raw", 0, ThreeByteBuffer(), TYPE_RAW_DATA), StatusOK);
  EXPECT_EQ(rebuilt.CalculateChecksum(false), original.CalculateChecksum(false));
}

TEST(MessageChecksumTest, OneInlineItemAndAOneItemArrayHaveTheSameChecksum) {
  Message inlineItem(1);
  ASSERT_EQ(inlineItem.AddString("s", "x"), StatusOK);
  Message arrayItem(1);
  ASSERT_EQ(arrayItem.AddString("s", "x"), StatusOK);
  ASSERT_EQ(arrayItem.AddString("s", "y"), StatusOK);
  // Removing the second item leaves one item but keeps the field in array form. The next line
  // asserts that state, since the test compares array form against inline form.
  ASSERT_EQ(arrayItem.RemoveData("s", 1), StatusOK);
  ASSERT_EQ(arrayItem.GetMessageField("s", TYPE_STRING)->GetState(),
            MessageField::FIELD_STATE_ARRAY);
  EXPECT_EQ(inlineItem.CalculateChecksum(false), arrayItem.CalculateChecksum(false));
}

// Positive and negative zero differ in their sign bit, yet each case must give equal checksums:
// one value alone, in points, in rects and as the second item of an array.
TEST(MessageChecksumTest, ZeroAndNegativeZeroGiveEqualChecksums) {
  struct Case {
    const char* name;
    std::function<void(Message&, bool)> build;  // the bool asks for negative zeros
  };
  const std::vector<Case> cases = {
      {"float", [](Message& m, bool neg) { (void)m.AddFloat("f", neg ? -0.0f : 0.0f); }},
      {"double", [](Message& m, bool neg) { (void)m.AddDouble("f", neg ? -0.0 : 0.0); }},
      {"point",
       [](Message& m, bool neg) {
         const float z = neg ? -0.0f : 0.0f;
         (void)m.AddPoint("f", Point(z, z));
       }},
      {"rect",
       [](Message& m, bool neg) {
         const float z = neg ? -0.0f : 0.0f;
         (void)m.AddRect("f", Rect(z, z, z, z));
       }},
      {"float array",
       [](Message& m, bool neg) {
         (void)m.AddFloat("f", 1.0f);
         (void)m.AddFloat("f", neg ? -0.0f : 0.0f);
       }},
  };
  for (const Case& c : cases) {
    Message positive(1);
    c.build(positive, false);
    Message negative(1);
    c.build(negative, true);
    EXPECT_EQ(positive.CalculateChecksum(false), negative.CalculateChecksum(false)) << c.name;
  }
}

TEST(MessageChecksumTest, EachKindOfChangeChangesTheChecksum) {
  // Builds a new base on each call, so each change is applied to an unchanged Message and only
  // that change can move the checksum.
  const auto base = [] {
    Message m(10);
    (void)m.AddInt32("n", 1);
    (void)m.AddInt32("n", 2);
    (void)m.AddString("s", "text");
    (void)m.AddData("raw", TYPE_RAW_DATA, kThreeBytes, 3);
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
  };
  // The "items exchanged" case swaps items 1 and 2 within "n". Items are weighted by index + 1, so
  // order inside a field counts even though the order of fields does not.
  const std::vector<Case> cases = {
      {"what code", [](Message& m) { m.what = 11; }},
      {"field name", [](Message& m) { (void)m.MoveName("s", m, "t"); }},
      {"field type",
       [](Message& m) {
         (void)m.RemoveName("s");
         (void)m.AddData("s", 0x54585430, "text", 4);  // same bytes as a raw field of code 'TXT0'
       }},
      {"item value", [](Message& m) { (void)m.ReplaceInt32(false, "n", 1, 3); }},
      {"items exchanged",
       [](Message& m) {
         (void)m.ReplaceInt32(false, "n", 0, 2);
         (void)m.ReplaceInt32(false, "n", 1, 1);
       }},
      {"item added", [](Message& m) { (void)m.AddInt32("n", 0); }},
      {"item removed", [](Message& m) { (void)m.RemoveData("n", 1); }},
      {"field added", [](Message& m) { (void)m.AddBool("b", false); }},
      {"field removed", [](Message& m) { (void)m.RemoveName("raw"); }},
      {"string character", [](Message& m) { (void)m.ReplaceString(false, "s", 0, "texT"); }},
      {"raw byte",
       [](Message& m) {
         const uint8_t other[] = {1, 2, 4};
         (void)m.ReplaceData(false, "raw", TYPE_RAW_DATA, 0, other, 3);
       }},
  };
  // The reference value; each case below must differ from it.
  const uint32_t original = base().CalculateChecksum(false);
  for (const Case& c : cases) {
    Message changed = base();
    c.change(changed);
    EXPECT_NE(changed.CalculateChecksum(false), original) << c.name;
  }
}

TEST(MessageChecksumTest, TagAndPointerFieldsCountOnlyByTypeAndCountWhenAskedFor) {
  Message plain(3);
  ASSERT_EQ(plain.AddInt32("n", 1), StatusOK);
  const uint32_t withoutTags = plain.CalculateChecksum(false);

  Message tagged(plain);
  ASSERT_EQ(tagged.AddTag("tag", RefCountableRef(new NumberedTag(1))), StatusOK);
  ASSERT_EQ(tagged.AddTag("tag", RefCountableRef(new NumberedTag(2))), StatusOK);
  ASSERT_EQ(tagged.AddPointer("ptr", &plain), StatusOK);
  // With false, tag and pointer fields add nothing at all, whatever they point to.
  EXPECT_EQ(tagged.CalculateChecksum(false), withoutTags);

  // One field's share of the sum: name hash h times (1 + type code + item count), with no item
  // checksum added. For example, "tag" with 2 items adds h + h × (TYPE_TAG + 2).
  const auto contribution = [](const char* name, uint32_t typeCode, uint32_t numItems) {
    const uint32_t h = HashBytes32(name, std::char_traits<char>::length(name));
    return h + h * (typeCode + numItems);
  };
  EXPECT_EQ(tagged.CalculateChecksum(true),
            withoutTags + contribution("tag", TYPE_TAG, 2) + contribution("ptr", TYPE_POINTER, 1));

  // Other objects and addresses give the same value: only type code and count are seen.
  Message otherTags(plain);
  ASSERT_EQ(otherTags.AddTag("tag", RefCountableRef(new NumberedTag(7))), StatusOK);
  ASSERT_EQ(otherTags.AddTag("tag", RefCountableRef(new NumberedTag(8))), StatusOK);
  ASSERT_EQ(otherTags.AddPointer("ptr", &otherTags), StatusOK);
  // Different tag objects and a different address leave the value unchanged, because only each
  // field's type code and count enter it.
  EXPECT_EQ(otherTags.CalculateChecksum(true), tagged.CalculateChecksum(true));

  // Not even a byte buffer carried as a tag shows its bytes, inline or in an array.
  Message bufferTags(plain);
  ASSERT_EQ(bufferTags.AddTag("tag", RefCountableRef(GetPooledByteBuffer(3, kThreeBytes))),
            StatusOK);
  // One item gives TYPE_TAG + 1: the type code plus the count, with the buffer's bytes ignored.
  EXPECT_EQ(bufferTags.GetMessageField("tag", TYPE_TAG)->CalculateChecksum(true), TYPE_TAG + 1);
  ASSERT_EQ(bufferTags.AddTag("tag", RefCountableRef(GetPooledByteBuffer(3, kThreeBytes))),
            StatusOK);
  // The second add turns the field into an array of 2. The value is TYPE_TAG + 2, still with no
  // bytes counted.
  EXPECT_EQ(bufferTags.GetMessageField("tag", TYPE_TAG)->CalculateChecksum(true), TYPE_TAG + 2);
}

TEST(MessageChecksumTest, SubMessagesAreSummedWithTheSameFlag) {
  const MessageRef sub = GetMessageFromPool(9);
  ASSERT_EQ(sub->AddTag("tag", RefCountableRef(new NumberedTag(1))), StatusOK);
  Message outer(1);
  ASSERT_EQ(outer.AddMessage("sub", sub), StatusOK);
  const uint32_t h = HashBytes32("sub", 3);
  EXPECT_EQ(outer.CalculateChecksum(false),
            1 + h + h * (TYPE_MESSAGE + 1 + sub->CalculateChecksum(false)));
  EXPECT_EQ(outer.CalculateChecksum(true),
            1 + h + h * (TYPE_MESSAGE + 1 + sub->CalculateChecksum(true)));
  // The only tag is inside the sub-Message, so the two results can differ only because the flag is
  // passed down.
  EXPECT_NE(outer.CalculateChecksum(true), outer.CalculateChecksum(false));
}

TEST(MessageChecksumTest, EmptyReferencesAndOtherObjectsContributeNothing) {
  // Two sub-Messages with an empty reference between them: items 1 and 3 count, item 2 adds 0.
  const MessageRef first = GetMessageFromPool(1);
  const MessageRef third = GetMessageFromPool(3);
  Message message(0);
  ASSERT_EQ(message.AddMessage("f", first), StatusOK);
  ASSERT_EQ(message.AddMessage("f", third), StatusOK);
  MessageField* field = message.GetMessageField("f", TYPE_MESSAGE);
  // Clears item 1, which held third. AddDataItem on the next line then appends third again, giving
  // items first, empty, third. The sum is TYPE_MESSAGE + 3 items + 1×1 + 2×0 + 3×3, that is
  // TYPE_MESSAGE + 13.
  ASSERT_EQ(field->GetArray()->ReplaceDataItem(1, nullptr, 8), StatusOK);
  ASSERT_EQ(field->AddDataItem(&third, 8), StatusOK);
  EXPECT_EQ(field->CalculateChecksum(false), TYPE_MESSAGE + 3 + 1 * 1 + 2 * 0 + 3 * 3);

  // A flattenable object that is not a byte buffer, and a raw field set from nothing.
  Message objects(0);
  ASSERT_EQ(
      objects.AddFlatAux("f", FlatCountableRef(new CodedObject(TYPE_RAW_DATA)), TYPE_RAW_DATA),
      StatusOK);
  // This object is flattenable but is not a byte buffer, so its item adds 0 and only the type code
  // plus the count of 1 remain.
  EXPECT_EQ(objects.GetMessageField("f", TYPE_ANY)->CalculateChecksum(false), TYPE_RAW_DATA + 1);
  // Creates the field empty and then sets one item from a null pointer. That item counts once in
  // the count and adds 0.
  MessageField* unset = objects.GetOrCreateMessageField("g", TYPE_RAW_DATA);
  unset->SetInlineItem(nullptr, 8);
  EXPECT_EQ(unset->CalculateChecksum(false), TYPE_RAW_DATA + 1);
}

TEST(MessageChecksumTest, ArrayClassesGiveTheFieldChecksum) {
  // Straight through the array, as the node database may hold one: same value as via the field.
  Message message(0);
  // Picks the sign bit alone, all bits set, and one set bit in a middle byte, so each hashed item
  // has a different byte pattern.
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{1} << 40}) {
    ASSERT_EQ(message.AddInt64("f", v), StatusOK);
  }
  const MessageField* field = message.GetMessageField("f", TYPE_INT64);
  // The little-endian bytes of the three values; item i is weighted by i + 1 in the expected sum.
  const uint8_t minBytes[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  const uint8_t minusOneBytes[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t bigBytes[8] = {0, 0, 0, 0, 0, 1, 0, 0};
  const uint32_t expected = TYPE_INT64 + 3 + 1 * HashBytes32(minBytes, 8) +
                            2 * HashBytes32(minusOneBytes, 8) + 3 * HashBytes32(bigBytes, 8);
  // The array gives the same value as the field that holds it. The two differ only in which object
  // the call starts from.
  EXPECT_EQ(field->GetArray()->CalculateChecksum(false), expected);
  EXPECT_EQ(field->CalculateChecksum(false), expected);
}

}  // namespace
}  // namespace kit
