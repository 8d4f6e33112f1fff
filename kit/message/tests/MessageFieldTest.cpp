// MessageField: states, promotion, single-item rules, sharing and equality.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageField.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using kit_message_testing::CodedObject;
using kit_message_testing::NumberedTag;
using kit_private::MessageField;

// Passes the 4 bytes an int32 item takes. The status comes back unchanged so each test can assert
// on it.
Status AddInt32(MessageField& field, int32_t value) { return field.AddDataItem(&value, 4); }
// This is the prepend counterpart. It is used to check that a new first item can be put in front
// of a single inline item.
Status PrependInt32(MessageField& field, int32_t value) { return field.PrependDataItem(&value, 4); }

// Reads items back in index order from 0 to GetNumItems()-1 through FindDataItem, which hands back
// a pointer to the stored item; each is read as an int32. The same loop works whether the field
// holds one inline item or an array, so tests can compare contents across states.
std::vector<int32_t> Int32Items(const MessageField& field) {
  std::vector<int32_t> items;
  for (uint32_t i = 0; i < field.GetNumItems(); ++i) {
    const void* item = nullptr;
    EXPECT_EQ(field.FindDataItem(i, &item), StatusOK);
    items.push_back(*static_cast<const int32_t*>(item));
  }
  return items;
}

// Adds the values in order. An empty list leaves the field EMPTY, one value makes it inline, and
// two or more make an array, as the tests below rely on.
MessageField Int32Field(std::vector<int32_t> values) {
  MessageField field(TYPE_INT32);
  for (int32_t value : values) EXPECT_EQ(AddInt32(field, value), StatusOK);
  return field;
}

// The first item is kept inside the field with no array. Copying that inline field and then adding
// or prepending to the copy promotes only the copy, leaving the source with its single 5.
TEST(MessageFieldTest, OneItemStaysInlineAndTheSecondMakesAnArray) {
  MessageField field(TYPE_INT32);
  EXPECT_EQ(field.GetState(), MessageField::FIELD_STATE_EMPTY);
  ASSERT_EQ(AddInt32(field, 5), StatusOK);
  EXPECT_EQ(field.GetState(), MessageField::FIELD_STATE_INLINE);
  EXPECT_EQ(field.GetArray(), nullptr);
  EXPECT_EQ(field.GetInlineItemAsInt32(), 5);

  // The copy starts inline with 5. Adding 6 turns it into an Int32DataArray holding {5, 6} in add
  // order.
  MessageField added(field);
  ASSERT_EQ(AddInt32(added, 6), StatusOK);
  EXPECT_EQ(added.GetState(), MessageField::FIELD_STATE_ARRAY);
  EXPECT_NE(dynamic_cast<const Int32DataArray*>(added.GetArray()), nullptr);
  EXPECT_EQ(Int32Items(added), (std::vector<int32_t>{5, 6}));

  MessageField prepended(field);
  ASSERT_EQ(PrependInt32(prepended, 4), StatusOK);
  EXPECT_EQ(Int32Items(prepended), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(Int32Items(field), (std::vector<int32_t>{5}));  // the inline copies stayed apart
}

// Removing the only inline item returns the field to EMPTY, and removing again at index 0 is a
// BadArgument. An array never drops back to inline, even when it reaches zero items.
TEST(MessageFieldTest, RemovingItems) {
  MessageField single = Int32Field({5});
  ASSERT_EQ(single.RemoveDataItem(0), StatusOK);
  EXPECT_EQ(single.GetState(), MessageField::FIELD_STATE_EMPTY);
  EXPECT_EQ(single.GetNumItems(), 0u);
  EXPECT_EQ(single.RemoveDataItem(0), BadArgument);

  MessageField pair = Int32Field({5, 6});
  ASSERT_EQ(pair.RemoveDataItem(1), StatusOK);
  EXPECT_EQ(pair.GetState(), MessageField::FIELD_STATE_ARRAY) << "an array of one stays an array";
  EXPECT_EQ(Int32Items(pair), (std::vector<int32_t>{5}));
  ASSERT_EQ(pair.RemoveDataItem(0), StatusOK);
  EXPECT_EQ(pair.GetState(), MessageField::FIELD_STATE_ARRAY);
  EXPECT_EQ(pair.GetNumItems(), 0u);
}

// In the table, FindDataItem on an array past its end gives DataNotFound, while remove and replace
// give BadArgument. On an empty or inline field, a bad index is a BadArgument for all three calls.
TEST(MessageFieldTest, IndexRulesOfOneItemAndOfAnArray) {
  struct Case {
    const char* description;
    std::vector<int32_t> items;
    uint32_t index;
    Status find;
    Status remove;
    Status replace;
  };
  const Case cases[] = {
      {"empty field, index 0", {}, 0, BadArgument, BadArgument, BadArgument},
      {"one item, index 0", {5}, 0, StatusOK, StatusOK, StatusOK},
      {"one item, index 1", {5}, 1, BadArgument, BadArgument, BadArgument},
      {"two items, index 1", {5, 6}, 1, StatusOK, StatusOK, StatusOK},
      {"two items, index 2", {5, 6}, 2, DataNotFound, BadArgument, BadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The output pointer starts at a non-null marker, the case itself. A failing FindDataItem can
    // then be shown to leave it exactly as it was.
    const void* untouched = &c;
    const void* item = untouched;
    MessageField field = Int32Field(c.items);
    EXPECT_EQ(field.FindDataItem(c.index, &item), c.find);
    if (c.find.IsError()) {
      EXPECT_EQ(item, untouched);
    }
    const int32_t value = 9;
    // Replace and remove each get a fresh field from Int32Field. A successful replace therefore
    // cannot change what the remove call sees.
    EXPECT_EQ(Int32Field(c.items).ReplaceDataItem(c.index, &value, 4), c.replace);
    EXPECT_EQ(Int32Field(c.items).RemoveDataItem(c.index), c.remove);
  }
}

// Once the field is an array of 4-byte int32 items, add, prepend and replace all refuse a 2-byte
// item with BadArgument. The stored {1, 2} stays unchanged.
TEST(MessageFieldTest, ArrayRefusesAWrongItemSize) {
  MessageField field = Int32Field({1, 2});
  const int16_t small = 3;
  EXPECT_EQ(field.AddDataItem(&small, 2), BadArgument);
  EXPECT_EQ(field.PrependDataItem(&small, 2), BadArgument);
  EXPECT_EQ(field.ReplaceDataItem(0, &small, 2), BadArgument);
  EXPECT_EQ(Int32Items(field), (std::vector<int32_t>{1, 2}));
}

// A promotion that cannot get its array leaves the field with its one item, for every kind of
// item, and leaves no array behind.
TEST(MessageFieldTest, FailedPromotionKeepsTheOneItem) {
  // The cases cover a plain number, a String and three reference kinds (Message, flat object,
  // tag), so promotion is failed for each kind of item storage.
  const MessageRef sub = GetMessageFromPool(1);
  const String text("t");
  const FlatCountableRef object(new CodedObject(TYPE_RAW_DATA));
  const RefCountableRef tag(new NumberedTag(1));
  const int32_t number = 7;
  struct Case {
    const char* description;
    uint32_t typeCode;
    const void* item;
  };
  const Case cases[] = {
      {"int32", TYPE_INT32, &number},  {"string", TYPE_STRING, &text},
      {"message", TYPE_MESSAGE, &sub}, {"raw", TYPE_RAW_DATA, &object},
      {"tag", TYPE_TAG, &tag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The size passed is the one the type's item kind reports. The first add therefore succeeds,
    // and only the injected pool failure can make the later ones fail.
    const uint32_t itemSize = kit_private::GetItemSizeOfKind(kit_private::GetItemKind(c.typeCode));
    MessageField field(c.typeCode);
    ASSERT_EQ(field.AddDataItem(c.item, itemSize), StatusOK);
    // The copy keeps the inline state before any failure. It is used to compare contents, and the
    // identity of a referenced object, after both failed promotions.
    const MessageField before(field);
    orvane::testing::LogCapture log;
    {
      // Inside this scope the pool allocation for the new array fails, so AddDataItem reports
      // OutOfMemory. The scope closes before the prepend, so each attempt gets its own injected
      // failure.
      ObjectPoolFailureInjection::Scope failNext(1);
      EXPECT_EQ(field.AddDataItem(c.item, itemSize), OutOfMemory);
    }
    {
      ObjectPoolFailureInjection::Scope failNext(1);
      EXPECT_EQ(field.PrependDataItem(c.item, itemSize), OutOfMemory);
    }
    // Each failed allocation is logged at CriticalError level with this text.
    EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!"));
    EXPECT_EQ(field.GetState(), MessageField::FIELD_STATE_INLINE);
    EXPECT_TRUE(field.IsEqualTo(before, true));
    // Comparing raw pointers shows that, for the reference kinds, the field still holds the very
    // same object and not a copy of it.
    EXPECT_EQ(field.GetItemAtAsRefCountableRef(0).get(),
              before.GetItemAtAsRefCountableRef(0).get());
  }
}

// A null data pointer adds the type's default item. A Rect defaults to (0, 0, -1, -1) both as the
// single item and once the field becomes an array, and a String defaults to empty.
TEST(MessageFieldTest, NullItemsAreTheDefaultItems) {
  MessageField rects(TYPE_RECT);
  ASSERT_EQ(rects.AddDataItem(nullptr, 16), StatusOK);
  ASSERT_EQ(rects.AddDataItem(nullptr, 16), StatusOK);
  EXPECT_EQ(rects.GetItemAtAsRect(0), Rect(0, 0, -1, -1));
  EXPECT_EQ(rects.GetItemAtAsRect(1), Rect(0, 0, -1, -1));

  MessageField strings(TYPE_STRING);
  ASSERT_EQ(strings.AddDataItem(nullptr, 16), StatusOK);
  ASSERT_EQ(strings.AddDataItem(nullptr, 16), StatusOK);
  EXPECT_EQ(strings.GetItemAtAsString(1), "");

  MessageField messages(TYPE_MESSAGE);
  ASSERT_EQ(messages.AddDataItem(nullptr, 8), StatusOK);
  // For a single inline Message item, null creates a new empty Message with what 0 and no names.
  // Once the field is promoted, the second null item is an empty reference instead, so the two
  // states differ here.
  const RefCountableRef first = messages.GetItemAtAsRefCountableRef(0);
  const auto* message = dynamic_cast<const Message*>(first.get());
  ASSERT_NE(message, nullptr) << "a single null sub-Message item is a new empty Message";
  EXPECT_EQ(message->what, 0u);
  EXPECT_EQ(message->GetNumNames(), 0u);
  ASSERT_EQ(messages.AddDataItem(nullptr, 8), StatusOK);
  EXPECT_FALSE(messages.GetItemAtAsRefCountableRef(1)) << "in an array it is the empty reference";

  // For tags and raw data, null stays an empty reference even as the single item. FindDataItem
  // then points at that RefCountableRef itself.
  for (const uint32_t typeCode : {TYPE_TAG, TYPE_RAW_DATA}) {
    MessageField references(typeCode);
    ASSERT_EQ(references.AddDataItem(nullptr, 8), StatusOK);
    EXPECT_EQ(references.GetNumItems(), 1u);
    EXPECT_FALSE(references.GetItemAtAsRefCountableRef(0));
    const void* item = nullptr;
    ASSERT_EQ(references.FindDataItem(0, &item), StatusOK);
    EXPECT_FALSE(*static_cast<const RefCountableRef*>(item));
  }
}

// Size reporting depends on state. A single inline tag reports not fixed-size and item size 0,
// while the same tag inside an array reports fixed-size with 8-byte items. A tag field is not
// flattenable.
TEST(MessageFieldTest, ItemSizesAndFixedSizeness) {
  const RefCountableRef tag(new NumberedTag(1));
  MessageField singleTag(TYPE_TAG);
  ASSERT_EQ(singleTag.AddDataItem(&tag, 8), StatusOK);
  EXPECT_FALSE(singleTag.ElementsAreFixedSize());
  EXPECT_EQ(singleTag.GetItemSize(0), 0u);
  EXPECT_FALSE(singleTag.IsFlattenable());
  MessageField tagArray(singleTag);
  ASSERT_EQ(tagArray.AddDataItem(&tag, 8), StatusOK);
  EXPECT_TRUE(tagArray.ElementsAreFixedSize());
  EXPECT_EQ(tagArray.GetItemSize(0), 8u);

  MessageField text(TYPE_STRING);
  const String hello("hello");
  ASSERT_EQ(text.AddDataItem(&hello, 16), StatusOK);
  // A String's item size counts its terminating byte: "hello" is 5 characters plus 1, giving 6.
  // Index 1 is past the end and gives 0.
  EXPECT_EQ(text.GetItemSize(0), 6u);
  EXPECT_EQ(text.GetItemSize(1), 0u);

  const FlatCountableRef buffer(GetPooledByteBuffer(11));
  MessageField raw(TYPE_RAW_DATA);
  ASSERT_EQ(raw.AddDataItem(&buffer, 8), StatusOK);
  // Raw data reports the buffer's byte count, 11, rather than the 8 bytes passed to AddDataItem,
  // and it is not fixed-size.
  EXPECT_EQ(raw.GetItemSize(0), 11u);
  EXPECT_FALSE(raw.ElementsAreFixedSize());

  // An empty INT16 field reports 0 for index 0. Points are fixed-size even with no items. Pointer
  // fields cannot be flattened, while Message fields can.
  EXPECT_EQ(MessageField(TYPE_INT16).GetItemSize(0), 0u);
  EXPECT_TRUE(MessageField(TYPE_POINT).ElementsAreFixedSize());
  EXPECT_FALSE(MessageField(TYPE_POINTER).IsFlattenable());
  EXPECT_TRUE(MessageField(TYPE_MESSAGE).IsFlattenable());
}

// Copying an array field shares the array, so an add through the copy also shows in the original.
// EnsurePrivate gives the copy its own array holding the same items, and does nothing once the
// array is no longer shared.
TEST(MessageFieldTest, CopiesShareArraysUntilEnsurePrivate) {
  MessageField original = Int32Field({1, 2, 3});
  MessageField copy(original);
  EXPECT_EQ(copy.GetArray(), original.GetArray());
  ASSERT_EQ(AddInt32(copy, 4), StatusOK);
  EXPECT_EQ(original.GetNumItems(), 4u) << "a copied field shares the array";

  ASSERT_EQ(copy.EnsurePrivate(), StatusOK);
  EXPECT_NE(copy.GetArray(), original.GetArray());
  ASSERT_EQ(AddInt32(copy, 5), StatusOK);
  // After EnsurePrivate the two fields diverge: the original stays at 4 items while the copy goes
  // on to {1, 2, 3, 4, 5}.
  EXPECT_EQ(original.GetNumItems(), 4u);
  EXPECT_EQ(Int32Items(copy), (std::vector<int32_t>{1, 2, 3, 4, 5}));

  const kit_private::AbstractDataArray* ownArray = copy.GetArray();
  ASSERT_EQ(copy.EnsurePrivate(), StatusOK);
  EXPECT_EQ(copy.GetArray(), ownArray) << "an unshared array is kept";
}

// If the private array cannot be allocated, EnsurePrivate returns OutOfMemory and the copy keeps
// pointing at the shared array, so it still holds the three items.
TEST(MessageFieldTest, EnsurePrivateWithoutMemoryKeepsTheSharedArray) {
  MessageField original = Int32Field({1, 2, 3});
  MessageField copy(original);
  ObjectPoolFailureInjection::Scope failNext(1);
  EXPECT_EQ(copy.EnsurePrivate(), OutOfMemory);
  EXPECT_EQ(copy.GetArray(), original.GetArray());
}

// EnsurePrivate on an inline Message item still refers to the same sub-Message afterwards. The
// referenced object is not duplicated.
TEST(MessageFieldTest, EnsurePrivateLeavesInlineReferencesShared) {
  const MessageRef sub = GetMessageFromPool(3);
  MessageField field(TYPE_MESSAGE);
  ASSERT_EQ(field.AddDataItem(&sub, 8), StatusOK);
  MessageField copy(field);
  ASSERT_EQ(copy.EnsurePrivate(), StatusOK);
  EXPECT_EQ(copy.GetItemAtAsRefCountableRef(0).get(), static_cast<const RefCountable*>(sub.get()));
}

TEST(MessageFieldTest, ArrayReleasedByTheLastFieldGoesBackToItsPool) {
  ObjectPool<Int32DataArray>& pool = GetDataArrayPool<Int32DataArray>();
  // Counts are taken relative to this starting value, because the pool is shared and may already
  // have arrays in use.
  const uint32_t inUse = pool.GetNumObjectsInUse();
  {
    MessageField field = Int32Field({1, 2});
    MessageField copy(field);
    // The copy shares one array, giving +1. EnsurePrivate adds a second array, giving +2. Leaving
    // the block releases both fields, and the count returns to the starting value.
    EXPECT_EQ(pool.GetNumObjectsInUse(), inUse + 1);
    ASSERT_EQ(copy.EnsurePrivate(), StatusOK);
    EXPECT_EQ(pool.GetNumObjectsInUse(), inUse + 2);
  }
  EXPECT_EQ(pool.GetNumObjectsInUse(), inUse);
  // A recycled array must start empty. Otherwise 1 and 2 left from the block above would appear
  // ahead of 7 and 8.
  MessageField reused = Int32Field({7, 8});
  EXPECT_EQ(Int32Items(reused), (std::vector<int32_t>{7, 8})) << "a pooled array comes back empty";
}

TEST(MessageFieldTest, EqualityOfNumbers) {
  MessageField inlineSeven = Int32Field({7});
  MessageField arrayOfSeven = Int32Field({7, 8});
  // Removing one item leaves this field in array state holding just 7, so it can be compared with
  // the inline 7.
  ASSERT_EQ(arrayOfSeven.RemoveDataItem(1), StatusOK);
  MessageField sevenSeven = Int32Field({7, 7});
  MessageField floatSeven(TYPE_FLOAT);
  const float seven = 7.0f;
  ASSERT_EQ(floatSeven.AddDataItem(&seven, 4), StatusOK);

  struct Case {
    const char* description;
    // The cases hold references to fields owned by locals in this test, so the table must not
    // outlive them.
    const MessageField& a;
    const MessageField& b;
    bool compareContents;
    bool equal;
  };
  const MessageField oneTwo = Int32Field({1, 2});
  const MessageField threeFour = Int32Field({3, 4});
  const MessageField inlineEight = Int32Field({8});
  const MessageField empty1(TYPE_INT32);
  const MessageField empty2(TYPE_INT32);
  // Equality looks at items, not state: inline 7 equals the array reduced to {7}. A different item
  // count or type is unequal. With compareContents false, the differing values of {1, 2} and {3,
  // 4} are not looked at.
  const Case cases[] = {
      {"inline 7 and array of 7", inlineSeven, arrayOfSeven, true, true},
      {"array of 7 and inline 7", arrayOfSeven, inlineSeven, true, true},
      {"inline 7 and inline 8", inlineSeven, inlineEight, true, false},
      {"7, 7 and inline 7", sevenSeven, inlineSeven, true, false},
      {"7, 7 and array of 7", sevenSeven, arrayOfSeven, true, false},
      {"int32 and float", inlineSeven, floatSeven, true, false},
      {"1, 2 and 3, 4 without contents", oneTwo, threeFour, false, true},
      {"1, 2 and 3, 4 with contents", oneTwo, threeFour, true, false},
      {"empty and empty", empty1, empty2, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.IsEqualTo(c.b, c.compareContents), c.equal) << c.description;
  }
}

// As these cases expect, a NaN item makes a field unequal even to a copy of itself, inline or in
// an array. A 0.0 item equals -0.0.
TEST(MessageFieldTest, EqualityOfFloats) {
  auto floatField = [](std::vector<float> values) {
    MessageField field(TYPE_FLOAT);
    for (float value : values) EXPECT_EQ(field.AddDataItem(&value, 4), StatusOK);
    return field;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const MessageField singleNaN = floatField({nan});
  EXPECT_FALSE(singleNaN.IsEqualTo(MessageField(singleNaN), true));
  const MessageField arrayNaN = floatField({1.0f, nan});
  EXPECT_FALSE(arrayNaN.IsEqualTo(MessageField(arrayNaN), true));
  EXPECT_TRUE(floatField({0.0f}).IsEqualTo(floatField({-0.0f}), true));
  EXPECT_TRUE(floatField({1.0f, 0.0f}).IsEqualTo(floatField({1.0f, -0.0f}), true));
}

TEST(MessageFieldTest, EqualityOfSubMessagesAndObjects) {
  auto messageField = [](std::vector<MessageRef> items) {
    MessageField field(TYPE_MESSAGE);
    for (const MessageRef& item : items) EXPECT_EQ(field.AddDataItem(&item, 8), StatusOK);
    return field;
  };
  // Sub-Messages are compared by what they hold. Two messages with what 1 and x=1 are equal, a
  // message with what 2 is not, and an empty reference differs from a Message.
  MessageRef a = GetMessageFromPool(1);
  MessageRef b = GetMessageFromPool(1);
  ASSERT_EQ(a->AddInt32("x", 1), StatusOK);
  ASSERT_EQ(b->AddInt32("x", 1), StatusOK);
  MessageRef c = GetMessageFromPool(2);
  EXPECT_TRUE(messageField({a}).IsEqualTo(messageField({b}), true));
  EXPECT_FALSE(messageField({a}).IsEqualTo(messageField({c}), true));
  EXPECT_TRUE(messageField({a, c}).IsEqualTo(messageField({b, c}), true));
  EXPECT_FALSE(messageField({a, MessageRef()}).IsEqualTo(messageField({b, c}), true))
      << "an empty reference and a Message";

  auto objectField = [](uint32_t typeCode, std::vector<FlatCountableRef> items) {
    MessageField field(typeCode);
    for (const FlatCountableRef& item : items) EXPECT_EQ(field.AddDataItem(&item, 8), StatusOK);
    return field;
  };
  const uint8_t bytes[] = {1, 2, 3};
  const FlatCountableRef buffer1(GetPooledByteBuffer(3, bytes));
  const FlatCountableRef buffer2(GetPooledByteBuffer(3, bytes));
  const FlatCountableRef object1(new CodedObject(TYPE_RAW_DATA));
  const FlatCountableRef object2(new CodedObject(TYPE_RAW_DATA));
  // Buffers holding the same three bytes compare equal. Two separate CodedObject instances are
  // unequal, yet one instance equals itself. Fields of different type codes are unequal even when
  // they hold the same buffer.
  EXPECT_TRUE(
      objectField(TYPE_RAW_DATA, {buffer1}).IsEqualTo(objectField(TYPE_RAW_DATA, {buffer2}), true));
  EXPECT_TRUE(objectField(TYPE_RAW_DATA, {buffer1, buffer2})
                  .IsEqualTo(objectField(TYPE_RAW_DATA, {buffer2, buffer1}), true));
  EXPECT_FALSE(
      objectField(TYPE_RAW_DATA, {object1}).IsEqualTo(objectField(TYPE_RAW_DATA, {object2}), true));
  EXPECT_TRUE(
      objectField(TYPE_RAW_DATA, {object1}).IsEqualTo(objectField(TYPE_RAW_DATA, {object1}), true));
  EXPECT_FALSE(objectField(TYPE_RAW_DATA, {object1, buffer1})
                   .IsEqualTo(objectField(TYPE_RAW_DATA, {object2, buffer1}), true));
  EXPECT_FALSE(objectField(TYPE_RAW_DATA, {buffer1})
                   .IsEqualTo(objectField(TYPE_IP_ADDRESS, {buffer1}), true));
}

TEST(MessageFieldTest, SetArrayAndClear) {
  MessageField field(TYPE_STRING);
  kit_private::AbstractDataArrayRef array = CreateDataArray(TYPE_STRING);
  ASSERT_TRUE(array);
  // SetArray puts the field into array state with the given array's items, here none. Clear drops
  // the field's reference, leaving the local ref as the only holder, so the count is 1.
  field.SetArray(array);
  EXPECT_EQ(field.GetState(), MessageField::FIELD_STATE_ARRAY);
  EXPECT_EQ(field.GetNumItems(), 0u);
  field.Clear();
  EXPECT_EQ(field.GetState(), MessageField::FIELD_STATE_EMPTY);
  EXPECT_EQ(array->GetRefCount(), 1u);
}

// The GetInlineItemAs accessors stop the process, with a message naming the accessor, both on an
// empty field and on an inline item of another type, such as a String read as a Rect.
TEST(MessageFieldDeathTest, InlineAccessorOfAnotherStateStopsTheProcess) {
  MessageField empty(TYPE_INT32);
  EXPECT_DEATH((void)empty.GetInlineItemAsInt32(), "GetInlineItemAsInt32:  invalid state!");
  MessageField text(TYPE_STRING);
  const String hello("hello");
  ASSERT_EQ(text.AddDataItem(&hello, 16), StatusOK);
  EXPECT_DEATH((void)text.GetInlineItemAsRect(), "GetInlineItemAsRect:  invalid state!");
}

}  // namespace
}  // namespace kit
