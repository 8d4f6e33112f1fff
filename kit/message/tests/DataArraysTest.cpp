// The data-array classes, CreateDataArray, GetElementSize and the array pools.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using kit_message_testing::NumberedTag;
using kit_private::AbstractDataArray;
using kit_private::AbstractDataArrayRef;

// The item at index by value (a test failure and a default item when there is none).
template <class Array>
auto ItemAt(const Array& array, uint32_t index) -> std::decay_t<decltype(*array.GetItemAt(0))> {
  // GetItemAt gives null past the end; ADD_FAILURE records a non-fatal failure, so the test runs
  // on with a value-initialized item instead of reading through null.
  const auto* item = array.GetItemAt(index);
  if (item == nullptr) {
    ADD_FAILURE() << "no item " << index;
    return {};
  }
  return *item;
}

// Each character is cast through uint8_t first, so a character above 127 cannot sign-extend into
// the higher bytes; the first character lands in the most significant byte, as the type codes are
// laid out.
constexpr uint32_t FourChars(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

// The static_asserts are checked when the test compiles; SUCCEED only gives the test a body that
// passes at run time.
TEST(DataArraysTest, TypeCodesAreTheirFourCharacters) {
  static_assert(TYPE_ANY == FourChars("ANYT"));
  static_assert(TYPE_BOOL == FourChars("BOOL"));
  static_assert(TYPE_INT8 == FourChars("BYTE"));
  static_assert(TYPE_INT16 == FourChars("SHRT"));
  static_assert(TYPE_INT32 == FourChars("LONG"));
  static_assert(TYPE_INT64 == FourChars("LLNG"));
  static_assert(TYPE_FLOAT == FourChars("FLOT"));
  static_assert(TYPE_DOUBLE == FourChars("DBLE"));
  static_assert(TYPE_POINT == FourChars("BPNT"));
  static_assert(TYPE_RECT == FourChars("RECT"));
  static_assert(TYPE_STRING == FourChars("CSTR"));
  static_assert(TYPE_MESSAGE == FourChars("MSGG"));
  static_assert(TYPE_POINTER == FourChars("PNTR"));
  static_assert(TYPE_TAG == FourChars("MTAG"));
  static_assert(TYPE_RAW_DATA == FourChars("RAWT"));
  static_assert(TYPE_IP_ADDRESS == FourChars("IP__"));
  static_assert(TYPE_IP_ADDRESS_AND_PORT == FourChars("IPaP"));
  SUCCEED();
}

// One row per type code: which data-array class CreateDataArray must return, and what the sizes
// and flags of that class must be.
struct ClassCase {
  const char* description;
  uint32_t typeCode;
  std::function<bool(const AbstractDataArray*)> isExpectedClass;
  uint32_t elementSize;  // GetElementSize
  uint32_t itemSize;     // what adds pass as numBytes
  bool elementsFixed;
  bool flattenable;
};

// The predicate uses dynamic_cast, so it also holds for a class derived from Leaf.
template <class Leaf>
std::function<bool(const AbstractDataArray*)> Is() {
  return [](const AbstractDataArray* array) { return dynamic_cast<const Leaf*>(array) != nullptr; };
}

// Built once, on the first call. The IP address, audio chunk and TYPE_ANY rows all expect a
// ByteBufferDataArray with element size 0 and item size 8, because every code not named in
// GetItemKind falls to the Object kind. The tag row pairs element size 0 (GetElementSize's
// default) with item size 8 (a reference), which shows that the two size functions differ.
const std::vector<ClassCase>& ClassCases() {
  static const std::vector<ClassCase> cases = {
      {"bool", TYPE_BOOL, Is<BoolDataArray>(), 1, 1, true, true},
      {"int8", TYPE_INT8, Is<Int8DataArray>(), 1, 1, true, true},
      {"int16", TYPE_INT16, Is<Int16DataArray>(), 2, 2, true, true},
      {"int32", TYPE_INT32, Is<Int32DataArray>(), 4, 4, true, true},
      {"int64", TYPE_INT64, Is<Int64DataArray>(), 8, 8, true, true},
      {"float", TYPE_FLOAT, Is<FloatDataArray>(), 4, 4, true, true},
      {"double", TYPE_DOUBLE, Is<DoubleDataArray>(), 8, 8, true, true},
      {"pointer", TYPE_POINTER, Is<PointerDataArray>(), 8, 8, true, false},
      {"point", TYPE_POINT, Is<PointDataArray>(), 8, 8, true, true},
      {"rect", TYPE_RECT, Is<RectDataArray>(), 16, 16, true, true},
      {"string", TYPE_STRING, Is<StringDataArray>(), 16, 16, false, true},
      {"message", TYPE_MESSAGE, Is<MessageDataArray>(), 8, 8, false, true},
      {"tag", TYPE_TAG, Is<TagDataArray>(), 0, 8, true, false},
      {"raw", TYPE_RAW_DATA, Is<ByteBufferDataArray>(), 0, 8, false, true},
      {"IP address", TYPE_IP_ADDRESS, Is<ByteBufferDataArray>(), 0, 8, false, true},
      {"audio chunk", audionet::AudioChunk::TYPE_CODE, Is<ByteBufferDataArray>(), 0, 8, false,
       true},
      {"any", TYPE_ANY, Is<ByteBufferDataArray>(), 0, 8, false, true},
  };
  return cases;
}

// For every row: the class, the type code kept by the array, the empty start, both sizes and both
// flags. AddDataItem must refuse itemSize + 1 with BadArgument and accept exactly itemSize.
TEST(DataArraysTest, CreateDataArrayChoosesTheClassByTypeCode) {
  for (const ClassCase& c : ClassCases()) {
    SCOPED_TRACE(c.description);
    const AbstractDataArrayRef array = CreateDataArray(c.typeCode);
    ASSERT_TRUE(array);
    EXPECT_TRUE(c.isExpectedClass(array.get()));
    EXPECT_EQ(array->TypeCode(), c.typeCode);
    EXPECT_EQ(array->GetNumItems(), 0u);
    EXPECT_EQ(GetElementSize(c.typeCode), c.elementSize);
    EXPECT_EQ(kit_private::GetItemSizeOfKind(kit_private::GetItemKind(c.typeCode)), c.itemSize);
    EXPECT_EQ(array->ElementsAreFixedSize(), c.elementsFixed);
    EXPECT_EQ(array->IsFlattenable(), c.flattenable);
    EXPECT_FALSE(array->IsFixedSize());
    // Only the item size is accepted (a null item is the default item).
    EXPECT_EQ(array->AddDataItem(nullptr, c.itemSize + 1), BadArgument);
    // ASSERT inside the loop ends the whole test at the first row whose add fails, so the item
    // count is never checked after a failed add.
    ASSERT_EQ(array->AddDataItem(nullptr, c.itemSize), StatusOK);
    EXPECT_EQ(array->GetNumItems(), 1u);
  }
}

// GetItemSize gives the byte size of one item, not the size passed to adds. For "abc" it is 3
// characters plus the NUL, so 4. A 10-byte buffer gives 10, a null buffer item gives 0, and a tag
// gives 8. A value array such as Int32 has no reference to give back.
TEST(DataArraysTest, ItemSizesOfTheVariableSizeClasses) {
  StringDataArray strings;
  const String text("abc");
  ASSERT_EQ(strings.AddDataItem(&text, 16), StatusOK);
  EXPECT_EQ(strings.GetItemSize(0), 4u);

  ByteBufferDataArray buffers;
  const FlatCountableRef buffer(GetPooledByteBuffer(10));
  ASSERT_EQ(buffers.AddDataItem(&buffer, 8), StatusOK);
  ASSERT_EQ(buffers.AddDataItem(nullptr, 8), StatusOK);
  EXPECT_EQ(buffers.GetItemSize(0), 10u);
  EXPECT_EQ(buffers.GetItemSize(1), 0u);
  EXPECT_EQ(buffers.GetItemAtAsRefCountableRef(0).get(),
            static_cast<const RefCountable*>(buffer.get()));

  TagDataArray tags;
  const RefCountableRef tag(new NumberedTag(1));
  ASSERT_EQ(tags.AddDataItem(&tag, 8), StatusOK);
  EXPECT_EQ(tags.GetItemSize(0), 8u);
  EXPECT_EQ(tags.GetItemAtAsRefCountableRef(0).get(), tag.get());

  Int32DataArray numbers;
  ASSERT_EQ(numbers.AddDataItem(nullptr, 4), StatusOK);
  EXPECT_FALSE(numbers.GetItemAtAsRefCountableRef(0));
}

// A clone of an IP-address array keeps TYPE_IP_ADDRESS. A ByteBufferDataArray made afterwards for
// TYPE_RAW_DATA still reports TYPE_RAW_DATA.
TEST(DataArraysTest, ByteBufferArraysKeepTheirTypeCodeThroughCloneButNotThroughThePool) {
  const AbstractDataArrayRef array = CreateDataArray(TYPE_IP_ADDRESS);
  ASSERT_TRUE(array);
  const AbstractDataArrayRef clone = array->Clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->TypeCode(), TYPE_IP_ADDRESS);
  EXPECT_EQ(CreateDataArray(TYPE_RAW_DATA)->TypeCode(), TYPE_RAW_DATA);
}

// A clone holds the same Message objects, checked by pointer. String items are copied: replacing
// item 0 of the clone leaves "abc" in the original.
TEST(DataArraysTest, CloneCopiesValuesAndSharesReferences) {
  MessageDataArray messages;
  const MessageRef first = GetMessageFromPool(1);
  const MessageRef second = GetMessageFromPool(2);
  ASSERT_EQ(messages.AddDataItem(&first, 8), StatusOK);
  ASSERT_EQ(messages.AddDataItem(&second, 8), StatusOK);
  const AbstractDataArrayRef clone = messages.Clone();
  ASSERT_TRUE(clone);
  ASSERT_EQ(clone->GetNumItems(), 2u);
  EXPECT_EQ(clone->GetItemAtAsRefCountableRef(0).get(),
            static_cast<const RefCountable*>(first.get()));
  EXPECT_EQ(clone->GetItemAtAsRefCountableRef(1).get(),
            static_cast<const RefCountable*>(second.get()));

  StringDataArray strings;
  const String text("abc");
  ASSERT_EQ(strings.AddDataItem(&text, 16), StatusOK);
  const AbstractDataArrayRef stringClone = strings.Clone();
  const String other("xyz");
  ASSERT_EQ(stringClone->ReplaceDataItem(0, &other, 16), StatusOK);
  EXPECT_EQ(ItemAt(strings, 0), "abc");
}

// The failure-injection scope is set to 2. Both CreateDataArray and Clone then come back empty;
// the first reference also carries OutOfMemory. The log must hold exactly one critical allocation
// line for each of the two failures.
TEST(DataArraysTest, EmptyPoolGivesTheEmptyReferenceAfterTheWarning) {
  orvane::testing::LogCapture log;
  ObjectPoolFailureInjection::Scope failTwo(2);
  const AbstractDataArrayRef created = CreateDataArray(TYPE_INT32);
  EXPECT_FALSE(created);
  EXPECT_EQ(created.GetStatus(), OutOfMemory);
  Int32DataArray numbers;
  EXPECT_FALSE(numbers.Clone());
  EXPECT_EQ(log.Count(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!"), 2u);
}

// Copies the items into std::string values, so that EXPECT_EQ can compare the whole vector and
// print it on a mismatch.
std::vector<std::string> StringItems(const StringDataArray& array) {
  std::vector<std::string> items;
  for (uint32_t i = 0; i < array.GetNumItems(); ++i) items.push_back(ItemAt(array, i).StdString());
  return items;
}

// Sort(from, to) sorts the half-open range [from, to). A to past the count is cut down to the
// count, as the 0..100 case sorts all four items. A from at or past the count, or a to before
// from, leaves the array unchanged. Uppercase sorts before lowercase, so "B" comes before "a".
// Example: [0, 2) turns "b", "B" into "B", "b". The ranges [1, 3) and [1, 4) are already in order.
TEST(DataArraysTest, SortOrdersAndBounds) {
  struct Case {
    const char* description;
    uint32_t from;
    uint32_t to;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"whole array", 0, 100, {"B", "a", "ab", "b"}},
      {"from at the count", 4, 100, {"b", "B", "a", "ab"}},
      {"from past the end", 9, 100, {"b", "B", "a", "ab"}},
      {"to before from", 3, 1, {"b", "B", "a", "ab"}},
      {"middle two", 1, 3, {"b", "B", "a", "ab"}},
      {"first two", 0, 2, {"B", "b", "a", "ab"}},
      {"last three, already in order", 1, 4, {"b", "B", "a", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    StringDataArray array;
    for (const char* text : {"b", "B", "a", "ab"}) {
      const String item(text);
      ASSERT_EQ(array.AddDataItem(&item, 16), StatusOK);
    }
    array.Sort(c.from, c.to);
    EXPECT_EQ(StringItems(array), c.expected);
  }
}

TEST(DataArraysTest, SortPutsNaNsLastAndKeepsNumbersInOrder) {
  FloatDataArray array;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {3.0f, nan, -1.0f, nan, 2.0f, 0.0f, nan, -5.0f};
  // Eight rounds of the eight values give 64 items, with duplicates and 24 NaNs.
  for (int round = 0; round < 8; ++round) {
    for (float value : values) ASSERT_EQ(array.AddDataItem(&value, 4), StatusOK);
  }
  array.Sort(0, array.GetNumItems());
  bool seenNaN = false;
  for (uint32_t i = 0; i < array.GetNumItems(); ++i) {
    const float value = ItemAt(array, i);
    if (std::isnan(value)) {
      seenNaN = true;
    } else {
      // Once a NaN has been seen, any later number is a failure. Order is checked only between two
      // neighbouring numbers.
      EXPECT_FALSE(seenNaN) << "a number after a NaN at " << i;
      if (i > 0 && !std::isnan(ItemAt(array, i - 1))) {
        EXPECT_LE(ItemAt(array, i - 1), value);
      }
    }
  }
  EXPECT_TRUE(seenNaN);
}

// Bools sort false before true. Points sort by x, then by y, so (0,9) comes before (1,2), which
// comes before (1,5).
TEST(DataArraysTest, SortOfOtherClasses) {
  BoolDataArray bools;
  for (bool value : {true, false, true, false}) ASSERT_EQ(bools.AddDataItem(&value, 1), StatusOK);
  bools.Sort(0, 4);
  EXPECT_FALSE(ItemAt(bools, 1));
  EXPECT_TRUE(ItemAt(bools, 2));

  Int16DataArray shorts;
  for (int16_t value : {int16_t{5}, int16_t{-3}, int16_t{0}})
    ASSERT_EQ(shorts.AddDataItem(&value, 2), StatusOK);
  shorts.Sort(0, 3);
  EXPECT_EQ(ItemAt(shorts, 0), -3);
  EXPECT_EQ(ItemAt(shorts, 2), 5);

  PointDataArray points;
  for (const Point& point : {Point(1, 5), Point(0, 9), Point(1, 2)}) {
    ASSERT_EQ(points.AddDataItem(&point, 8), StatusOK);
  }
  points.Sort(0, 3);
  EXPECT_EQ(ItemAt(points, 0), Point(0, 9));
  EXPECT_EQ(ItemAt(points, 1), Point(1, 2));
  EXPECT_EQ(ItemAt(points, 2), Point(1, 5));
}

// Prepending 0 to 5 leaves item i holding 5 - i. Normalize must make the storage contiguous from
// item 0, so that the pointer from FindDataItem(0) can be indexed as a plain array of six values.
TEST(DataArraysTest, NormalizeLaysItemsOutInOrder) {
  Int32DataArray array;
  // Prepends wrap the ring buffer, so item 0 does not start the storage.
  for (int32_t value = 0; value < 6; ++value) ASSERT_EQ(array.PrependDataItem(&value, 4), StatusOK);
  array.Normalize();
  const void* first = nullptr;
  ASSERT_EQ(array.FindDataItem(0, &first), StatusOK);
  const int32_t* items = static_cast<const int32_t*>(first);
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(items[i], 5 - i);
}

// The count of 3 is the local reference plus one for each of the two items. RemoveDataItem drops
// one of them, and Clear(false) releases the last one held by the array.
TEST(DataArraysTest, ClearAndRemoveReleaseReferences) {
  const RefCountableRef tag(new NumberedTag(1));
  TagDataArray tags;
  ASSERT_EQ(tags.AddDataItem(&tag, 8), StatusOK);
  ASSERT_EQ(tags.AddDataItem(&tag, 8), StatusOK);
  EXPECT_EQ(tag->GetRefCount(), 3u);
  ASSERT_EQ(tags.RemoveDataItem(0), StatusOK);
  EXPECT_EQ(tag->GetRefCount(), 2u);
  tags.Clear(false);
  EXPECT_EQ(tag->GetRefCount(), 1u);
  EXPECT_EQ(tags.GetNumItems(), 0u);
}

// An Int32 0 and a float 0 have the same bytes, yet arrays of different classes are unequal.
// Arrays with different item counts are unequal. Tags compare by object: an array holding the same
// tag is equal, but a separate NumberedTag(1) is not.
TEST(DataArraysTest, ArraysOfDifferentClassesAreNeverEqual) {
  Int32DataArray int32s;
  FloatDataArray floats;
  const int32_t zero = 0;
  const float zeroFloat = 0.0f;
  ASSERT_EQ(int32s.AddDataItem(&zero, 4), StatusOK);
  ASSERT_EQ(floats.AddDataItem(&zeroFloat, 4), StatusOK);
  EXPECT_FALSE(int32s.IsEqualTo(&floats));
  Int32DataArray other;
  EXPECT_FALSE(int32s.IsEqualTo(&other)) << "fewer items on the other side";
  ASSERT_EQ(other.AddDataItem(&zero, 4), StatusOK);
  EXPECT_TRUE(int32s.IsEqualTo(&other));

  TagDataArray tags;
  const RefCountableRef tag(new NumberedTag(1));
  ASSERT_EQ(tags.AddDataItem(&tag, 8), StatusOK);
  TagDataArray sameTags;
  ASSERT_EQ(sameTags.AddDataItem(&tag, 8), StatusOK);
  TagDataArray otherTags;
  const RefCountableRef otherTag(new NumberedTag(1));
  ASSERT_EQ(otherTags.AddDataItem(&otherTag, 8), StatusOK);
  EXPECT_TRUE(tags.IsEqualTo(&sameTags));
  EXPECT_FALSE(tags.IsEqualTo(&otherTags));
}

}  // namespace
}  // namespace kit
