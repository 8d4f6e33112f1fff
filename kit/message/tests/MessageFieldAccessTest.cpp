// The item operations of Message: per type, raw bytes, objects, tags and flattened values.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageField.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/ObjectPoolFailureInjection.h"

namespace kit {
namespace {

using kit_message_testing::CodedObject;
using kit_message_testing::NumberedTag;
using kit_private::MessageField;

// ---------------------------------------------------------------------------------------------
// One row per item type: its operations, driven by small numbers that each type turns into a
// value of its own and back.

char gPointerTargets[32];

// Turns a small test number into a value of type Value and back, so one table row can drive every
// item type with plain ints. The default casts both ways, which round-trips the numbers these
// tests use (1 to 9) for every integer type, int8 included. Each specialization must keep
// Number(Make(n)) equal to n, or to n % 2 for bool, or the order checks compare the wrong numbers.
template <class Value>
struct Codec {
  static Value Make(int n) { return static_cast<Value>(n); }
  static int Number(const Value& value) { return static_cast<int>(value); }
};
template <>
struct Codec<bool> {
  // Odd numbers become true, so only parity survives the round trip. For example, 5 gives true,
  // which gives 1. This is why the bool row is two-valued and compared through Canonical.
  static bool Make(int n) { return n % 2 != 0; }
  static int Number(bool value) { return value ? 1 : 0; }
};
template <>
struct Codec<int64_t> {
  // For n = 5 this gives (5 << 40) + 5 = 5497558138885. Number keeps only the low 16 bits, which
  // gives back 5.
  static int64_t Make(int n) { return (int64_t{n} << 40) + n; }  // needs all 64 bits
  static int Number(int64_t value) { return static_cast<int>(value & 0xFFFF); }
};
template <>
struct Codec<float> {
  // The half is added so the value is not a whole number. Number removes it again and truncates,
  // so 5 gives 5.5, which gives 5.
  static float Make(int n) { return static_cast<float>(n) + 0.5f; }
  static int Number(float value) { return static_cast<int>(value - 0.5f); }
};
template <>
struct Codec<double> {
  // Uses the same scheme as float with a quarter, so 9 gives 9.25, which gives 9.
  static double Make(int n) { return n + 0.25; }
  static int Number(double value) { return static_cast<int>(value - 0.25); }
};
template <>
struct Codec<void*> {
  // The value is the address of the nth byte of gPointerTargets, so n must stay below 32. Number
  // takes the offset from the start of the array, so the pointer is mapped back to n without being
  // dereferenced.
  static void* Make(int n) { return &gPointerTargets[n]; }
  static int Number(void* value) {
    return static_cast<int>(static_cast<char*>(value) - gPointerTargets);
  }
};
template <>
struct Codec<Point> {
  // Only x carries the number and y is fixed at -1. Number reads x back.
  static Point Make(int n) { return Point(static_cast<float>(n), -1.0f); }
  static int Number(const Point& value) { return static_cast<int>(value.x); }
};
template <>
struct Codec<Rect> {
  // Only left carries the number; the other three edges are constants.
  static Rect Make(int n) { return Rect(static_cast<float>(n), 1.0f, 2.0f, 3.0f); }
  static int Number(const Rect& value) { return static_cast<int>(value.left); }
};
template <>
struct Codec<String> {
  // Stores the number as decimal text, for example 9 as "9", and parses it back with std::stoi.
  static String Make(int n) { return String(std::to_string(n)); }
  static int Number(const String& value) { return std::stoi(value.StdString()); }
};
template <>
struct Codec<MessageRef> {
  // The pooled message's what code carries the number. Number gives -1 for an empty reference, so
  // a missing sub-message never matches a test number.
  static MessageRef Make(int n) { return GetMessageFromPool(static_cast<uint32_t>(n)); }
  static int Number(const MessageRef& value) { return value ? static_cast<int>(value->what) : -1; }
};
template <>
struct Codec<RefCountableRef> {
  // The number lives in a NumberedTag. Number gives -1 when the reference is empty or points to
  // another class, because dynamic_cast then yields null.
  static RefCountableRef Make(int n) { return RefCountableRef(new NumberedTag(n)); }
  static int Number(const RefCountableRef& value) {
    const auto* tag = dynamic_cast<const NumberedTag*>(value.get());
    return tag != nullptr ? tag->GetNumber() : -1;
  }
};

// Adapts a typed member function into the common signature (Message&, name, int) so that each row
// can hold a plain function pointer. The same template serves both the Add and the Prepend
// members, since they share a shape.
template <class Value, auto AddFunction>
Status AddVia(Message& message, const String& name, int n) {
  return (message.*AddFunction)(name, Codec<Value>::Make(n));
}
// Forwards okayToAdd unchanged, so one adapter covers both the replace-only and the replace-or-add
// cases.
template <class Value, auto ReplaceFunction>
Status ReplaceVia(Message& message, bool okayToAdd, const String& name, uint32_t index, int n) {
  return (message.*ReplaceFunction)(okayToAdd, name, index, Codec<Value>::Make(n));
}
// The value starts default-initialized, and n is written only when the find succeeds. A caller's
// sentinel therefore survives a failed find, and Items relies on this to mark missing items.
template <class Value, auto FindFunction>
Status FindVia(const Message& message, const String& name, uint32_t index, int& n) {
  Value value{};
  const Status status = (message.*FindFunction)(name, index, value);
  if (status.IsOK()) n = Codec<Value>::Number(value);
  return status;
}

// FindString is overloaded: the tests below also call it with const char* and const String*
// outputs. The cast picks the overload that copies into a String, so the auto template parameter
// gets one function.
constexpr auto kFindStringCopy =
    static_cast<Status (Message::*)(const String&, uint32_t, String&) const>(&Message::FindString);
// Picks the MessageRef overload of FindMessage. A ConstMessageRef form exists as well, so a plain
// &Message::FindMessage would be ambiguous.
constexpr auto kFindMessageRef =
    static_cast<Status (Message::*)(const String&, uint32_t, MessageRef&) const>(
        &Message::FindMessage);
// Picks the RefCountableRef overload of FindTag rather than the typed form that takes a Ref of a
// specific class.
constexpr auto kFindTagRef =
    static_cast<Status (Message::*)(const String&, uint32_t, RefCountableRef&) const>(
        &Message::FindTag);

// Holds one row per item type: its code, its four operations in the int-based form, and the two
// ways its results differ from the common case.
struct ItemType {
  const char* name;
  // This is the code the field must carry. It is passed to GetMessageField to look the field up as
  // this type.
  uint32_t typeCode;
  Status (*add)(Message&, const String&, int);
  Status (*prepend)(Message&, const String&, int);
  // The bool argument is okayToAdd and the uint32_t is the item index.
  Status (*replace)(Message&, bool, const String&, uint32_t, int);
  Status (*find)(const Message&, const String&, uint32_t, int&);
  // What a find at index 1 of a one-item field gives: the finds that go through the field's own
  // single-item rule say "Bad Argument", the ones that check the item count say "Data not Found".
  Status findPastSingleItem;
  bool twoValued;  // bool: numbers are compared modulo 2
};

// The table holds thirteen rows. The first eight (bool to pointer) answer a find at index 1 of a
// one-item field with BadArgument; point, rect, string, message and tag answer it with
// DataNotFound. Only the bool row is two-valued.
const ItemType kItemTypes[] = {
    {"bool", TYPE_BOOL, &AddVia<bool, &Message::AddBool>, &AddVia<bool, &Message::PrependBool>,
     &ReplaceVia<bool, &Message::ReplaceBool>, &FindVia<bool, &Message::FindBool>, BadArgument,
     true},
    {"int8", TYPE_INT8, &AddVia<int8_t, &Message::AddInt8>, &AddVia<int8_t, &Message::PrependInt8>,
     &ReplaceVia<int8_t, &Message::ReplaceInt8>, &FindVia<int8_t, &Message::FindInt8>, BadArgument,
     false},
    {"int16", TYPE_INT16, &AddVia<int16_t, &Message::AddInt16>,
     &AddVia<int16_t, &Message::PrependInt16>, &ReplaceVia<int16_t, &Message::ReplaceInt16>,
     &FindVia<int16_t, &Message::FindInt16>, BadArgument, false},
    {"int32", TYPE_INT32, &AddVia<int32_t, &Message::AddInt32>,
     &AddVia<int32_t, &Message::PrependInt32>, &ReplaceVia<int32_t, &Message::ReplaceInt32>,
     &FindVia<int32_t, &Message::FindInt32>, BadArgument, false},
    {"int64", TYPE_INT64, &AddVia<int64_t, &Message::AddInt64>,
     &AddVia<int64_t, &Message::PrependInt64>, &ReplaceVia<int64_t, &Message::ReplaceInt64>,
     &FindVia<int64_t, &Message::FindInt64>, BadArgument, false},
    {"float", TYPE_FLOAT, &AddVia<float, &Message::AddFloat>,
     &AddVia<float, &Message::PrependFloat>, &ReplaceVia<float, &Message::ReplaceFloat>,
     &FindVia<float, &Message::FindFloat>, BadArgument, false},
    {"double", TYPE_DOUBLE, &AddVia<double, &Message::AddDouble>,
     &AddVia<double, &Message::PrependDouble>, &ReplaceVia<double, &Message::ReplaceDouble>,
     &FindVia<double, &Message::FindDouble>, BadArgument, false},
    {"pointer", TYPE_POINTER, &AddVia<void*, &Message::AddPointer>,
     &AddVia<void*, &Message::PrependPointer>, &ReplaceVia<void*, &Message::ReplacePointer>,
     &FindVia<void*, &Message::FindPointer>, BadArgument, false},
    {"point", TYPE_POINT, &AddVia<Point, &Message::AddPoint>,
     &AddVia<Point, &Message::PrependPoint>, &ReplaceVia<Point, &Message::ReplacePoint>,
     &FindVia<Point, &Message::FindPoint>, DataNotFound, false},
    {"rect", TYPE_RECT, &AddVia<Rect, &Message::AddRect>, &AddVia<Rect, &Message::PrependRect>,
     &ReplaceVia<Rect, &Message::ReplaceRect>, &FindVia<Rect, &Message::FindRect>, DataNotFound,
     false},
    {"string", TYPE_STRING, &AddVia<String, &Message::AddString>,
     &AddVia<String, &Message::PrependString>, &ReplaceVia<String, &Message::ReplaceString>,
     &FindVia<String, kFindStringCopy>, DataNotFound, false},
    {"message", TYPE_MESSAGE, &AddVia<MessageRef, &Message::AddMessage>,
     &AddVia<MessageRef, &Message::PrependMessage>,
     &ReplaceVia<MessageRef, &Message::ReplaceMessage>, &FindVia<MessageRef, kFindMessageRef>,
     DataNotFound, false},
    {"tag", TYPE_TAG, &AddVia<RefCountableRef, &Message::AddTag>,
     &AddVia<RefCountableRef, &Message::PrependTag>,
     &ReplaceVia<RefCountableRef, &Message::ReplaceTag>, &FindVia<RefCountableRef, kFindTagRef>,
     DataNotFound, false},
};

// Reduces a number to what the type can hold. For bool, 6 gives 0 and 9 gives 1; every other type
// keeps n as it is.
int Canonical(const ItemType& type, int n) { return type.twoValued ? n % 2 : n; }

// The numbers of all items of field name, in order (-1000 for an item that cannot be found).
std::vector<int> Items(const ItemType& type, const Message& message, const String& name) {
  // The field is looked up with the tested type's code, and each item is read with that type's
  // find.
  std::vector<int> numbers;
  const MessageField* field = message.GetMessageField(name, type.typeCode);
  // A missing field counts as zero items, which gives an empty vector.
  const uint32_t count = field != nullptr ? field->GetNumItems() : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The sentinel stays in place when the find fails, because FindVia writes n only on success.
    int n = -1000;
    (void)type.find(message, name, i, n);
    numbers.push_back(n);
  }
  return numbers;
}

// Takes the vector by value and maps each number in place, so expected lists such as {5, 6}
// compare with what the bool row reads back ({1, 0}).
std::vector<int> CanonicalAll(const ItemType& type, std::vector<int> numbers) {
  for (int& n : numbers) n = Canonical(type, n);
  return numbers;
}

// ---------------------------------------------------------------------------------------------

TEST(MessageFieldAccessTest, EveryTypeKeepsItemOrderThroughPromotion) {
  // Each case runs in a fresh Message per type. SCOPED_TRACE names the type in any failure
  // message.
  for (const ItemType& type : kItemTypes) {
    SCOPED_TRACE(type.name);
    Message message;
    // A single item is held inline in the field.
    ASSERT_EQ(type.add(message, "f", 5), StatusOK);
    EXPECT_EQ(message.GetMessageField("f", type.typeCode)->GetState(),
              MessageField::FIELD_STATE_INLINE);
    // A second item moves the field into an array, and both items must keep their order through
    // that move.
    ASSERT_EQ(type.add(message, "f", 6), StatusOK);
    EXPECT_EQ(message.GetMessageField("f", type.typeCode)->GetState(),
              MessageField::FIELD_STATE_ARRAY);
    EXPECT_EQ(Items(type, message, "f"), CanonicalAll(type, {5, 6}));
    // A prepend onto a field that is already an array puts the new item at index 0.
    ASSERT_EQ(type.prepend(message, "f", 4), StatusOK);
    EXPECT_EQ(Items(type, message, "f"), CanonicalAll(type, {4, 5, 6}));

    // This case prepends onto a field still in the inline state, so the promotion must place the
    // prepended item ahead of the stored one.
    Message prepended;
    ASSERT_EQ(type.add(prepended, "f", 5), StatusOK);
    ASSERT_EQ(type.prepend(prepended, "f", 4), StatusOK);  // the promotion puts the new item first
    EXPECT_EQ(Items(type, prepended, "f"), CanonicalAll(type, {4, 5}));

    // The field is created by a prepend, not an add.
    Message startsWithPrepend;
    ASSERT_EQ(type.prepend(startsWithPrepend, "f", 7), StatusOK);
    EXPECT_EQ(Items(type, startsWithPrepend, "f"), CanonicalAll(type, {7}));
    // A TYPE_ANY lookup finds the field whatever its type, and the field must carry the tested
    // type's code.
    EXPECT_EQ(startsWithPrepend.GetMessageField("f", TYPE_ANY)->TypeCode(), type.typeCode);
  }
}

// Describes the state field "f" is in before an action.
enum class Setup { Nothing, OneItem, ThreeItems, OtherType };

// A field "f" as the case needs it; OtherType holds one item of a type other than the one tested.
void Prepare(const ItemType& type, Setup setup, Message& message) {
  // The function returns void because gtest's ASSERT macros return from the enclosing function
  // when they fail.
  switch (setup) {
    case Setup::Nothing:
      break;
    case Setup::OneItem:
      ASSERT_EQ(type.add(message, "f", 1), StatusOK);
      break;
    case Setup::ThreeItems:
      // Creates items 1, 2 and 3 in that order.
      for (int n = 1; n <= 3; ++n) ASSERT_EQ(type.add(message, "f", n), StatusOK);
      break;
    case Setup::OtherType:
      // The int32 row needs a string field instead, because an int32 field would be the tested
      // type itself.
      if (type.typeCode == TYPE_INT32) {
        ASSERT_EQ(message.AddString("f", "x"), StatusOK);
      } else {
        ASSERT_EQ(message.AddInt32("f", 1), StatusOK);
      }
      break;
  }
}

// Lists the operations tried on field "f". Remove is the same call for every type.
enum class Action { Find, Add, Prepend, Replace, ReplaceOrAdd, Remove };

// Holds one case of the status table, applied to every row of kItemTypes.
struct StatusCase {
  const char* description;
  Setup setup;
  Action action;
  uint32_t index;
  Status expected;  // ignored when usePastSingleItemStatus
  bool usePastSingleItemStatus;
  int itemsAfter;    // -1: no field "f" afterwards
  int newItemIndex;  // where the written value 9 must be found afterwards, -1: nowhere
};

// Traced cases: a replace of item 1 of one fails with BadArgument, but a replace-or-add there
// appends at index 1. A replace-or-add at index 5 or 1000000 of three appends at index 3, the end,
// not at the given index. A replace in another type's field says DataNotFound, while a
// replace-or-add there says TypeMismatch. A remove of the only item leaves no field.
const StatusCase kStatusCases[] = {
    {"find item 0 of one", Setup::OneItem, Action::Find, 0, StatusOK, false, 1, -1},
    {"find item 1 of one", Setup::OneItem, Action::Find, 1, StatusOK, true, 1, -1},
    {"find item 2 of three", Setup::ThreeItems, Action::Find, 2, StatusOK, false, 3, -1},
    {"find item 3 of three", Setup::ThreeItems, Action::Find, 3, DataNotFound, false, 3, -1},
    {"find in a missing field", Setup::Nothing, Action::Find, 0, DataNotFound, false, -1, -1},
    {"find in a field of another type", Setup::OtherType, Action::Find, 0, DataNotFound, false, 1,
     -1},
    {"add to a field of another type", Setup::OtherType, Action::Add, 0, TypeMismatch, false, 1,
     -1},
    {"prepend to a field of another type", Setup::OtherType, Action::Prepend, 0, TypeMismatch,
     false, 1, -1},
    {"add to a missing field", Setup::Nothing, Action::Add, 0, StatusOK, false, 1, 0},
    {"prepend to three", Setup::ThreeItems, Action::Prepend, 0, StatusOK, false, 4, 0},
    {"replace item 0 of one", Setup::OneItem, Action::Replace, 0, StatusOK, false, 1, 0},
    {"replace item 1 of one", Setup::OneItem, Action::Replace, 1, BadArgument, false, 1, -1},
    {"replace item 1 of three", Setup::ThreeItems, Action::Replace, 1, StatusOK, false, 3, 1},
    {"replace item 5 of three", Setup::ThreeItems, Action::Replace, 5, BadArgument, false, 3, -1},
    {"replace in a missing field", Setup::Nothing, Action::Replace, 0, DataNotFound, false, -1, -1},
    {"replace in a field of another type", Setup::OtherType, Action::Replace, 0, DataNotFound,
     false, 1, -1},
    {"replace-or-add item 0 of one", Setup::OneItem, Action::ReplaceOrAdd, 0, StatusOK, false, 1,
     0},
    {"replace-or-add item 1 of one", Setup::OneItem, Action::ReplaceOrAdd, 1, StatusOK, false, 2,
     1},
    {"replace-or-add item 5 of three", Setup::ThreeItems, Action::ReplaceOrAdd, 5, StatusOK, false,
     4, 3},
    {"replace-or-add far past the end", Setup::ThreeItems, Action::ReplaceOrAdd, 1000000, StatusOK,
     false, 4, 3},
    {"replace-or-add in a missing field", Setup::Nothing, Action::ReplaceOrAdd, 7, StatusOK, false,
     1, 0},
    {"replace-or-add in a field of another type", Setup::OtherType, Action::ReplaceOrAdd, 0,
     TypeMismatch, false, 1, -1},
    {"remove item 0 of one", Setup::OneItem, Action::Remove, 0, StatusOK, false, -1, -1},
    {"remove item 1 of one", Setup::OneItem, Action::Remove, 1, BadArgument, false, 1, -1},
    {"remove item 1 of three", Setup::ThreeItems, Action::Remove, 1, StatusOK, false, 2, -1},
    {"remove item 3 of three", Setup::ThreeItems, Action::Remove, 3, BadArgument, false, 3, -1},
    {"remove from a missing field", Setup::Nothing, Action::Remove, 0, DataNotFound, false, -1, -1},
};

// Every write stores the number 9, and newItemIndex says where it must appear. The value a find
// produces is discarded, because only the status counts here.
Status Perform(const ItemType& type, Action action, Message& message, uint32_t index) {
  int found = 0;
  switch (action) {
    case Action::Find:
      return type.find(message, "f", index, found);
    case Action::Add:
      return type.add(message, "f", 9);
    case Action::Prepend:
      return type.prepend(message, "f", 9);
    case Action::Replace:
      return type.replace(message, false, "f", index, 9);
    case Action::ReplaceOrAdd:
      return type.replace(message, true, "f", index, 9);
    case Action::Remove:
      // RemoveData takes no type, so this branch acts the same for every row.
      return message.RemoveData("f", index);
  }
  // This line is reached only with a value outside the enumerators, since each case returns.
  return GenericError;
}

// Each status case runs for each item type in a fresh Message, so no case sees another's
// leftovers.
TEST(MessageFieldAccessTest, StatusesOfEveryOperationForEveryType) {
  for (const ItemType& type : kItemTypes) {
    for (const StatusCase& c : kStatusCases) {
      SCOPED_TRACE(std::string(type.name) + ": " + c.description);
      Message message;
      Prepare(type, c.setup, message);
      // The other type's code is recorded before the action so that it can be checked afterwards.
      const uint32_t otherTypeCode =
          c.setup == Setup::OtherType ? message.GetMessageField("f", TYPE_ANY)->TypeCode() : 0;
      // Takes a snapshot of the items before the action. For a field of another type it reads as
      // the tested type.
      const std::vector<int> before = Items(type, message, "f");

      // Only "find item 1 of one" uses the row's own status, which is BadArgument or DataNotFound
      // depending on the type.
      const Status expected = c.usePastSingleItemStatus ? type.findPastSingleItem : c.expected;
      EXPECT_EQ(Perform(type, c.action, message, c.index), expected);

      // A TYPE_ANY lookup also sees a field of another type, and sees a field that an add or
      // remove created or dropped.
      const MessageField* field = message.GetMessageField("f", TYPE_ANY);
      if (c.itemsAfter < 0) {
        EXPECT_EQ(field, nullptr);
        continue;
      }
      ASSERT_NE(field, nullptr);
      // This checks the count for every surviving field. A successful remove has no further check,
      // because it neither writes 9 nor keeps the items.
      EXPECT_EQ(field->GetNumItems(), static_cast<uint32_t>(c.itemsAfter));
      if (c.setup == Setup::OtherType) {
        // A failed add, prepend or replace-or-add must not retype or refill a field that holds
        // another type.
        EXPECT_EQ(field->TypeCode(), otherTypeCode)
            << "a field of another type must stay as it was";
      } else if (c.newItemIndex >= 0) {
        int n = -1;
        EXPECT_EQ(type.find(message, "f", static_cast<uint32_t>(c.newItemIndex), n), StatusOK);
        // Both sides are canonical, so for bool the written 9 is expected back as 1.
        EXPECT_EQ(Canonical(type, n), Canonical(type, 9));
      } else if (expected.IsError() || c.action == Action::Find) {
        // Failed actions and finds must leave both the count and the values as they were.
        EXPECT_EQ(Items(type, message, "f"), before) << "a failed operation changed the items";
      }
    }
  }
}

// Checks that a failed find never touches the caller's variable, whether the failure comes from
// the index rule, a missing field, or a type that does not match.
TEST(MessageFieldAccessTest, FoundValueIsLeftAloneOnFailure) {
  Message message;
  ASSERT_EQ(message.AddInt32("n", 1), StatusOK);
  int32_t value = 77;
  // Index 1 of a one-item int32 field gives BadArgument, as in the int32 row of kItemTypes.
  EXPECT_EQ(message.FindInt32("n", 1, value), BadArgument);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(message.FindInt32("missing", 0, value), DataNotFound);
  EXPECT_EQ(value, 77);
  String text("kept");
  // The field "n" holds int32, so a string find reports DataNotFound rather than TypeMismatch.
  EXPECT_EQ(message.FindString("n", 0, text), DataNotFound);
  EXPECT_EQ(text, "kept");
}

// Checks that a write of another type changes neither the field count nor the stored item.
TEST(MessageFieldAccessTest, AddOfAnotherTypeLeavesTheFieldItsOneItem) {
  Message message;
  ASSERT_EQ(message.AddInt32("n", 1), StatusOK);
  EXPECT_EQ(message.AddString("n", "x"), TypeMismatch);
  EXPECT_EQ(message.GetNumNames(), 1u);
  EXPECT_EQ(message.GetInt32("n"), 1);
  // Even with okayToAdd set, a replace of another type is refused with TypeMismatch and leaves the
  // int32 in place.
  EXPECT_EQ(message.ReplaceString(true, "n", 0, "x"), TypeMismatch);
  EXPECT_EQ(message.GetInt32("n"), 1);
}

// A find does not widen between integer widths: an int16 item is not found as int32.
TEST(MessageFieldAccessTest, FindOfAnInt16FieldAsInt32IsDataNotFound) {
  Message message;
  ASSERT_EQ(message.AddInt16("n", 3), StatusOK);
  int32_t value = 0;
  EXPECT_EQ(message.FindInt32("n", 0, value), DataNotFound);
}

// Checks that each getter returns its default argument when the find fails. The getter's arguments
// are the name, the default, and then an optional index.
TEST(MessageFieldAccessTest, GettersFallBackToTheirDefault) {
  Message message;
  ASSERT_EQ(message.AddInt32("n", 10), StatusOK);
  ASSERT_EQ(message.AddInt32("n", 11), StatusOK);
  ASSERT_EQ(message.AddString("s", "x"), StatusOK);
  ASSERT_EQ(message.AddBool("b", true), StatusOK);
  ASSERT_EQ(message.AddDouble("d", 2.5), StatusOK);

  struct Case {
    const char* description;
    int32_t actual;
    int32_t expected;
  };
  // The getters run while the array is built, and the loop only compares. For example, index 2 of
  // the two int32 items gives the default -1.
  const Case cases[] = {
      {"item 0", message.GetInt32("n", -1), 10},
      {"item 1", message.GetInt32("n", -1, 1), 11},
      {"past the end", message.GetInt32("n", -1, 2), -1},
      {"missing", message.GetInt32("missing", -2), -2},
      {"another type", message.GetInt32("s", -3), -3},
      {"int16 of an int32 field", message.GetInt16("n", 4), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.description;
  EXPECT_TRUE(message.GetBool("b"));
  EXPECT_TRUE(message.GetBool("missing", true));
  EXPECT_DOUBLE_EQ(message.GetDouble("d"), 2.5);
  // A double field is not read as float, so the default 1.5 comes back.
  EXPECT_FLOAT_EQ(message.GetFloat("d", 1.5f), 1.5f);
  EXPECT_EQ(message.GetInt8("missing", 8), 8);
  EXPECT_EQ(message.GetInt64("missing", 64), 64);
}

// Checks the three FindString forms: a pointer to the characters, a copy, and a pointer to the
// stored String. The characters pointer is the stored String's own buffer, not a copy.
TEST(MessageFieldAccessTest, FindStringGivesCharactersCopyAndStoredString) {
  Message message;
  ASSERT_EQ(message.AddString("s", "one"), StatusOK);
  const char* characters = nullptr;
  String copy;
  const String* stored = nullptr;
  ASSERT_EQ(message.FindString("s", 0, characters), StatusOK);
  ASSERT_EQ(message.FindString("s", 0, copy), StatusOK);
  ASSERT_EQ(message.FindString("s", 0, stored), StatusOK);
  EXPECT_STREQ(characters, "one");
  EXPECT_EQ(copy, "one");
  EXPECT_EQ(stored->Cstr(), characters);
  // A string field answers index 1 of one with DataNotFound, matching the string row's
  // findPastSingleItem.
  EXPECT_EQ(message.FindString("s", 1, copy), DataNotFound);
}

// Both the MessageRef and ConstMessageRef forms hand back the very object that was added, not a
// copy.
TEST(MessageFieldAccessTest, FindMessageGivesTheStoredSubMessage) {
  Message message;
  MessageRef sub = GetMessageFromPool(42);
  ASSERT_EQ(message.AddMessage("m", sub), StatusOK);
  MessageRef found;
  ASSERT_EQ(message.FindMessage("m", 0, found), StatusOK);
  EXPECT_EQ(found.get(), sub.get());
  ConstMessageRef constFound;
  ASSERT_EQ(message.FindMessage("m", 0, constFound), StatusOK);
  EXPECT_EQ(constFound.get(), sub.get());
}

TEST(MessageFieldAccessTest, FindMessageOnAStoredEmptyReferenceIsBadObject) {
  Message message;
  // A data array's null item is the empty reference (a peer's byte form can leave one too).
  MessageField* field = message.GetOrCreateMessageField("m", TYPE_MESSAGE);
  // The second null item moves the field into its array form, so the two finds below meet one
  // inline null item and one array null item.
  ASSERT_EQ(field->AddDataItem(nullptr, 8), StatusOK);
  ASSERT_EQ(field->AddDataItem(nullptr, 8), StatusOK);
  MessageRef found;
  EXPECT_EQ(message.FindMessage("m", 0, found), StatusOK);  // the inline null item: a new empty one
  // The null item stored in the array makes the find fail with BadObject rather than return an
  // empty reference.
  EXPECT_EQ(message.FindMessage("m", 1, found), BadObject);
}

// Checks that empty references are refused before any field is made, so the name count stays zero.
// AddFlatAux with the raw data code reports TypeMismatch here where AddFlat reports BadArgument.
TEST(MessageFieldAccessTest, EmptyReferencesAreRefusedAndCreateNoField) {
  Message message;
  EXPECT_EQ(message.AddMessage("m", MessageRef()), BadArgument);
  EXPECT_EQ(message.PrependMessage("m", MessageRef()), BadArgument);
  EXPECT_EQ(message.ReplaceMessage(true, "m", 0, MessageRef()), BadArgument);
  EXPECT_EQ(message.AddTag("t", RefCountableRef()), BadArgument);
  EXPECT_EQ(message.PrependTag("t", RefCountableRef()), BadArgument);
  EXPECT_EQ(message.ReplaceTag(true, "t", 0, RefCountableRef()), BadArgument);
  EXPECT_EQ(message.AddFlat("f", FlatCountableRef()), BadArgument);
  EXPECT_EQ(message.PrependFlat("f", FlatCountableRef()), BadArgument);
  EXPECT_EQ(message.AddFlatAux("f", FlatCountableRef(), TYPE_RAW_DATA), TypeMismatch);
  EXPECT_EQ(message.GetNumNames(), 0u);
}

// Checks that removing the last item drops the field while the remaining names keep their order of
// creation.
TEST(MessageFieldAccessTest, RemovingTheLastItemRemovesTheFieldAndKeepsTheOrder) {
  Message message;
  ASSERT_EQ(message.AddInt32("a", 1), StatusOK);
  ASSERT_EQ(message.AddInt32("b", 2), StatusOK);
  ASSERT_EQ(message.AddInt32("b", 3), StatusOK);
  ASSERT_EQ(message.AddInt32("c", 4), StatusOK);
  // Removing item 0 of the two-item field shifts 3 down to index 0.
  ASSERT_EQ(message.RemoveData("b", 0), StatusOK);
  EXPECT_EQ(message.GetInt32("b"), 3);
  ASSERT_EQ(message.RemoveData("b", 0), StatusOK);  // the array is now empty: the field goes
  ASSERT_EQ(message.RemoveData("a", 0), StatusOK);
  std::vector<std::string> names;
  // The iterator yields the remaining names in the order they were added. After the removals only
  // "c" is left.
  for (MessageFieldNameIterator it(message); it.HasData(); ++it)
    names.push_back(it.GetFieldName().StdString());
  EXPECT_EQ(names, (std::vector<std::string>{"c"}));
  // "a" is gone with its last item, so a second remove finds nothing.
  EXPECT_EQ(message.RemoveData("a", 0), DataNotFound);
}

// ---------------------------------------------------------------------------------------------
// Raw bytes

struct AddDataCase {
  // Holds one AddData case: the type, the bytes, the expected status, and the item count of "f"
  // afterwards.
  const char* description;
  uint32_t typeCode;
  std::vector<uint8_t> bytes;
  Status expected;
  uint32_t itemsAfter;
};

// Checks how AddData splits bytes into items. Fixed-size types need a byte count that is a
// non-zero multiple of the item size, for example 6 bytes into three int16 items, while 5 or 0
// bytes are refused. Raw data and IP address codes store the whole span as one buffer. Each bool
// takes one byte.
TEST(MessageFieldAccessTest, AddDataCutsBytesIntoItems) {
  const std::vector<uint8_t> six = {1, 0, 2, 0, 3, 0};
  const AddDataCase cases[] = {
      {"int16, 6 bytes: three items", TYPE_INT16, six, StatusOK, 3},
      {"int16, 5 bytes", TYPE_INT16, {1, 0, 2, 0, 3}, BadArgument, 0},
      {"int16, 0 bytes", TYPE_INT16, {}, BadArgument, 0},
      {"int32, 8 bytes", TYPE_INT32, {1, 0, 0, 0, 2, 0, 0, 0}, StatusOK, 2},
      {"raw, 10 bytes: one buffer", TYPE_RAW_DATA, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, StatusOK, 1},
      {"IP address code, 3 bytes: one buffer", TYPE_IP_ADDRESS, {1, 2, 3}, StatusOK, 1},
      {"rect, 16 bytes", TYPE_RECT, std::vector<uint8_t>(16, 0), StatusOK, 1},
      {"rect, 8 bytes", TYPE_RECT, std::vector<uint8_t>(8, 0), BadArgument, 0},
      {"bool, 3 bytes", TYPE_BOOL, {0, 2, 1}, StatusOK, 3},
  };
  for (const AddDataCase& c : cases) {
    SCOPED_TRACE(c.description);
    Message message;
    EXPECT_EQ(
        message.AddData("f", c.typeCode, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
        c.expected);
    // The field is looked up with the case's own code.
    const MessageField* field = message.GetMessageField("f", c.typeCode);
    // A missing field reads as zero items, so a refused add passes whether or not it left an empty
    // field.
    EXPECT_EQ(field != nullptr ? field->GetNumItems() : 0u, c.itemsAfter);
  }
}

TEST(MessageFieldAccessTest, AddDataValuesReadBackAsTyped) {
  Message message;
  // The first byte is padding, so the six data bytes start at an odd address.
  const uint8_t int16Bytes[] = {0xFF, 0xFF, 0x02, 0x00, 0x00, 0x80, 0x00};
  // At an odd address: raw bytes need no alignment.
  ASSERT_EQ(message.AddData("n", TYPE_INT16, int16Bytes + 1, 6), StatusOK);
  int16_t expected[3];
  // The expected values come from the same bytes through memcpy, so the test holds whatever the
  // host byte order is.
  std::memcpy(expected, int16Bytes + 1, 6);
  // This getter passes the default 0 and reads item i.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(message.GetInt16("n", 0, i), expected[i]);

  const uint8_t boolBytes[] = {0, 2};
  // Two one-byte bools are stored, 0 and 2.
  ASSERT_EQ(message.AddData("b", TYPE_BOOL, boolBytes, 2), StatusOK);
  EXPECT_FALSE(message.GetBool("b", true, 0));
  EXPECT_TRUE(message.GetBool("b", false, 1));  // any non-zero byte is true, stored as true
  const void* data = nullptr;
  uint32_t numBytes = 0;
  // FindData shows the stored byte itself: one byte holding 1, not the 2 that was passed in.
  ASSERT_EQ(message.FindData("b", TYPE_BOOL, 1, data, &numBytes), StatusOK);
  EXPECT_EQ(numBytes, 1u);
  EXPECT_EQ(*static_cast<const uint8_t*>(data), 1u);
}

// Checks that PrependData puts each item at the front in turn, so the list comes out reversed: {1,
// 2} prepended to {9} reads 2, 1, 9.
TEST(MessageFieldAccessTest, PrependDataAddsEachItemInFront) {
  Message message;
  ASSERT_EQ(message.AddInt32("n", 9), StatusOK);
  const int32_t values[] = {1, 2};
  ASSERT_EQ(message.PrependData("n", TYPE_INT32, values, sizeof(values)), StatusOK);
  EXPECT_EQ(message.GetInt32("n", 0, 0), 2);
  EXPECT_EQ(message.GetInt32("n", 0, 1), 1);
  EXPECT_EQ(message.GetInt32("n", 0, 2), 9);
}

// Checks that AddData into a string field with another code is refused and leaves the string's
// single item.
TEST(MessageFieldAccessTest, AddDataOfAnotherTypeIsTypeMismatch) {
  Message message;
  ASSERT_EQ(message.AddString("f", "x"), StatusOK);
  const int32_t value = 1;
  EXPECT_EQ(message.AddData("f", TYPE_INT32, &value, 4), TypeMismatch);
  EXPECT_EQ(message.GetMessageField("f", TYPE_STRING)->GetNumItems(), 1u);
}

// Checks the path where no buffer can be had. While the failure-injection scope lives, the raw add
// reports OutOfMemory. After the scope closes, the same add succeeds on the field that was left.
TEST(MessageFieldAccessTest, AddDataStopsWhenNoBufferCanBeHad) {
  Message message;
  const uint8_t bytes[] = {1, 2, 3};
  {
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(message.AddData("r", TYPE_RAW_DATA, bytes, 3), OutOfMemory);
  }
  // The field made for the add stays, without items.
  ASSERT_NE(message.GetMessageField("r", TYPE_RAW_DATA), nullptr);
  EXPECT_EQ(message.GetMessageField("r", TYPE_RAW_DATA)->GetNumItems(), 0u);
  EXPECT_EQ(message.AddData("r", TYPE_RAW_DATA, bytes, 3), StatusOK);
}

TEST(MessageFieldAccessTest, RawStringBytesAreNeverReadPastTheirCount) {
  // Exactly three bytes on the heap, no NUL: a read past them shows under the address sanitizer.
  std::unique_ptr<char[]> abc(new char[3]{'a', 'b', 'c'});
  // The NUL in the middle ends the text at "ab" even though five bytes are given.
  const char withNul[] = {'a', 'b', 0, 'c', 'd'};
  struct Case {
    const char* description;
    const char* bytes;
    uint32_t numBytes;
    const char* expected;
  };
  // A null pointer with a non-zero count yields the empty string.
  const Case cases[] = {
      {"all bytes, no NUL", abc.get(), 3, "abc"},
      {"one byte of three", abc.get(), 1, "a"},
      {"stops at a NUL", withNul, 5, "ab"},
      {"null data", nullptr, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Message message;
    // Each of add, prepend and replace must respect the count. The replace targets item 1, the
    // item the first add stored, which the prepend pushed to index 1.
    ASSERT_EQ(message.AddData("s", TYPE_STRING, c.bytes, c.numBytes), StatusOK);
    ASSERT_EQ(message.PrependData("s", TYPE_STRING, c.bytes, c.numBytes), StatusOK);
    ASSERT_EQ(message.ReplaceData(false, "s", TYPE_STRING, 1, c.bytes, c.numBytes), StatusOK);
    for (uint32_t i = 0; i < 2; ++i) {
      String text;
      ASSERT_EQ(message.FindString("s", i, text), StatusOK);
      EXPECT_EQ(text, c.expected);
    }
    const void* data = nullptr;
    uint32_t numBytes = 0;
    ASSERT_EQ(message.FindData("s", TYPE_STRING, 0, data, &numBytes), StatusOK);
    // The stored size includes the NUL, so "abc" gives 4 and "ab" from the five bytes gives 3.
    EXPECT_EQ(numBytes, std::strlen(c.expected) + 1);
  }
}

// Checks that raw bytes can write neither a message, a tag, nor a TYPE_ANY field. Every such call
// is refused with BadArgument and creates no field, and a replace does not disturb a stored
// sub-message.
TEST(MessageFieldAccessTest, RawBytesNeverBecomeReferences) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const uint32_t typeCode : {TYPE_MESSAGE, TYPE_TAG, TYPE_ANY}) {
    // The type code is a number, so the trace shows it as one.
    SCOPED_TRACE(typeCode);
    Message message;
    EXPECT_EQ(message.AddData("f", typeCode, bytes, 8), BadArgument);
    EXPECT_EQ(message.PrependData("f", typeCode, bytes, 8), BadArgument);
    EXPECT_EQ(message.ReplaceData(true, "f", typeCode, 0, bytes, 8), BadArgument);
    EXPECT_EQ(message.GetNumNames(), 0u);
  }
  Message message;
  MessageRef sub = GetMessageFromPool(3);
  ASSERT_EQ(message.AddMessage("m", sub), StatusOK);
  EXPECT_EQ(message.ReplaceData(false, "m", TYPE_MESSAGE, 0, bytes, 8), BadArgument);
  MessageRef found;
  ASSERT_EQ(message.FindMessage("m", 0, found), StatusOK);
  EXPECT_EQ(found.get(), sub.get());
}

// Holds one ReplaceData case against the int16 field "n" holding {1, 2, 3}. The name may point
// elsewhere, and itemsAfter lists "n" after the call.
struct ReplaceDataCase {
  const char* description;
  bool okayToAdd;
  const char* name;
  uint32_t index;
  uint32_t numBytes;
  Status expected;
  std::vector<int16_t> itemsAfter;
};

TEST(MessageFieldAccessTest, ReplaceDataStatusesAndItems) {
  // These are the replacement items. numBytes picks how many of them are used, two bytes each.
  const int16_t data[] = {7, 8, 9};
  // Traced cases: 4 bytes at index 1 overwrite items 1 and 2, giving {1, 7, 8}. 4 bytes at index 2
  // write 7 into item 2 and then fail with BadArgument, which leaves {1, 2, 7}. With okayToAdd,
  // index 5 appends a single 7 at the end.
  const ReplaceDataCase cases[] = {
      {"items 1 and 2", false, "n", 1, 4, StatusOK, {1, 7, 8}},
      {"item 0", false, "n", 0, 2, StatusOK, {7, 2, 3}},
      {"runs past the end: the items before stay", false, "n", 2, 4, BadArgument, {1, 2, 7}},
      {"index past the end", false, "n", 5, 2, BadArgument, {1, 2, 3}},
      {"index past the end, okayToAdd", true, "n", 5, 2, StatusOK, {1, 2, 3, 7}},
      {"odd byte count", false, "n", 0, 3, BadArgument, {1, 2, 3}},
      {"missing field", false, "m", 0, 2, DataNotFound, {1, 2, 3}},
      {"missing field, okayToAdd", true, "m", 0, 6, StatusOK, {1, 2, 3}},
  };
  for (const ReplaceDataCase& c : cases) {
    SCOPED_TRACE(c.description);
    Message message;
    // Each case starts from a fresh field holding 1, 2 and 3.
    for (int16_t v = 1; v <= 3; ++v) ASSERT_EQ(message.AddInt16("n", v), StatusOK);
    EXPECT_EQ(message.ReplaceData(c.okayToAdd, c.name, TYPE_INT16, c.index, data, c.numBytes),
              c.expected);
    std::vector<int16_t> items;
    // The loop always reads "n", so the cases that name "m" show that "n" was left alone.
    for (uint32_t i = 0; i < message.GetMessageField("n", TYPE_INT16)->GetNumItems(); ++i) {
      items.push_back(message.GetInt16("n", -1, i));
    }
    EXPECT_EQ(items, c.itemsAfter);
  }
  // A replace with okayToAdd on a missing field creates it with every item of the data, 6 bytes
  // giving 3 items.
  Message added;
  ASSERT_EQ(added.ReplaceData(true, "m", TYPE_INT16, 0, data, 6), StatusOK);
  EXPECT_EQ(added.GetMessageField("m", TYPE_INT16)->GetNumItems(), 3u);
}

TEST(MessageFieldAccessTest, ReplaceDataOfObjectsMakesNewBuffers) {
  Message message;
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4, 5};
  ASSERT_EQ(message.AddData("r", TYPE_RAW_DATA, first, 3), StatusOK);
  // A byte count of zero is refused with TypeMismatch before the buffer is touched.
  EXPECT_EQ(message.ReplaceData(false, "r", TYPE_RAW_DATA, 0, second, 0), TypeMismatch);
  // The replacement buffer takes the new size, 2 bytes, not the 3 of the old buffer.
  ASSERT_EQ(message.ReplaceData(false, "r", TYPE_RAW_DATA, 0, second, 2), StatusOK);
  const void* data = nullptr;
  uint32_t numBytes = 0;
  ASSERT_EQ(message.FindData("r", TYPE_RAW_DATA, 0, data, &numBytes), StatusOK);
  ASSERT_EQ(numBytes, 2u);
  EXPECT_EQ(std::memcmp(data, second, 2), 0);
}

// Checks FindData's status and reported size for each kind of item. TYPE_ANY matches a field of
// any type. Past the end of an array is DataNotFound, but index 1 of a one-item field is
// BadArgument. A string's size counts its NUL, and an object that is no byte buffer gives
// TypeMismatch.
TEST(MessageFieldAccessTest, FindDataStatusesAndSizes) {
  Message message;
  const int16_t shorts[] = {10, 20, 30};
  ASSERT_EQ(message.AddData("shorts", TYPE_INT16, shorts, 6), StatusOK);
  const uint8_t raw[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(message.AddData("raw", TYPE_RAW_DATA, raw, 10), StatusOK);
  ASSERT_EQ(message.AddInt32("one", 5), StatusOK);
  ASSERT_EQ(message.AddString("text", "abc"), StatusOK);
  ASSERT_EQ(message.AddFlat("chunk", Ref<audionet::AudioChunk>(new audionet::AudioChunk(1))),
            StatusOK);

  struct Case {
    const char* description;
    const char* name;
    uint32_t typeCode;
    uint32_t index;
    Status expected;
    uint32_t numBytes;
  };
  const Case cases[] = {
      {"any type, item 2 of three int16", "shorts", TYPE_ANY, 2, StatusOK, 2},
      {"int16 item 0", "shorts", TYPE_INT16, 0, StatusOK, 2},
      {"int16 past the end", "shorts", TYPE_INT16, 3, DataNotFound, 0},
      {"any type, raw buffer", "raw", TYPE_ANY, 0, StatusOK, 10},
      {"raw buffer", "raw", TYPE_RAW_DATA, 0, StatusOK, 10},
      {"one-item field, index 1", "one", TYPE_INT32, 1, BadArgument, 0},
      {"one-item field as another type", "one", TYPE_INT16, 0, DataNotFound, 0},
      {"string: characters and NUL", "text", TYPE_STRING, 0, StatusOK, 4},
      {"object that is no byte buffer", "chunk", audionet::AudioChunk::TYPE_CODE, 0, TypeMismatch,
       0},
      {"missing", "none", TYPE_ANY, 0, DataNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const void* data = nullptr;
    uint32_t numBytes = 0;
    EXPECT_EQ(message.FindData(c.name, c.typeCode, c.index, data, &numBytes), c.expected);
    // The data pointer and size are checked only on success, since failures make no promise about
    // the outputs.
    if (c.expected.IsOK()) {
      EXPECT_NE(data, nullptr);
      EXPECT_EQ(numBytes, c.numBytes);
    }
  }
  const void* data = nullptr;
  // A null size pointer is accepted, and only the data is wanted.
  ASSERT_EQ(message.FindData("shorts", TYPE_ANY, 2, data, nullptr), StatusOK);
  int16_t third = 0;
  // Copying the bytes reads the item without assuming anything about its alignment.
  std::memcpy(&third, data, 2);
  EXPECT_EQ(third, 30);
  ASSERT_EQ(message.FindData("raw", TYPE_ANY, 0, data, nullptr), StatusOK);
  EXPECT_EQ(std::memcmp(data, raw, 10), 0);
}

TEST(MessageFieldAccessTest, FindDataOfAnyOnAFieldCodedAnyEnds) {
  // A field restored from bytes may carry the code TYPE_ANY itself; it holds objects.
  Message message;
  // Creating the field with the TYPE_ANY code keeps that code on the field.
  MessageField* field = message.GetOrCreateMessageField("x", TYPE_ANY);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->TypeCode(), TYPE_ANY);
  const uint8_t bytes[] = {5, 6};
  // A pooled byte buffer holding the two bytes becomes the field's item.
  const FlatCountableRef buffer(GetPooledByteBuffer(2, bytes));
  ASSERT_EQ(field->AddDataItem(&buffer, 8), StatusOK);
  const void* data = nullptr;
  uint32_t numBytes = 0;
  ASSERT_EQ(message.FindData("x", TYPE_ANY, 0, data, &numBytes), StatusOK);
  // The reported size is the buffer's two bytes.
  EXPECT_EQ(numBytes, 2u);
}

// Checks what GetFieldItemBytes returns for each kind of item. Strings give their characters and
// NUL ("hello" gives 6), an int32 gives 4 bytes, and raw data gives its buffer. A flattenable
// object or a sub-message gives no bytes but fills the optional object output. A tag, or an index
// past the end, gives neither.
TEST(MessageFieldAccessTest, GetFieldItemBytesByItemKind) {
  Message message;
  ASSERT_EQ(message.AddString("text", "hello"), StatusOK);
  ASSERT_EQ(message.AddString("texts", "a"), StatusOK);
  ASSERT_EQ(message.AddString("texts", "bcd"), StatusOK);
  ASSERT_EQ(message.AddInt32("number", 0x01020304), StatusOK);
  const uint8_t raw[] = {9, 8, 7};
  ASSERT_EQ(message.AddData("raw", TYPE_RAW_DATA, raw, 3), StatusOK);
  Ref<audionet::AudioChunk> chunk(new audionet::AudioChunk(2));
  ASSERT_EQ(message.AddFlat("chunk", chunk), StatusOK);
  MessageRef sub = GetMessageFromPool(1);
  ASSERT_EQ(message.AddMessage("sub", sub), StatusOK);
  ASSERT_EQ(message.AddTag("tag", RefCountableRef(new NumberedTag(1))), StatusOK);

  struct Case {
    const char* name;
    uint32_t index;
    bool expectBytes;
    uint32_t numBytes;
    const void* expectedObject;
  };
  const Case cases[] = {
      {"text", 0, true, 6, nullptr},       {"texts", 1, true, 4, nullptr},
      {"number", 0, true, 4, nullptr},     {"raw", 0, true, 3, nullptr},
      {"chunk", 0, false, 0, chunk.get()}, {"sub", 0, false, 0, sub.get()},
      {"tag", 0, false, 0, nullptr},       {"number", 1, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageField* field = message.GetMessageField(c.name, TYPE_ANY);
    ASSERT_NE(field, nullptr);
    // 99 is only a starting value. The size is checked only when bytes come back.
    uint32_t numBytes = 99;
    ConstFlatCountableRef object(new CodedObject(1));  // must be cleared
    const uint8_t* bytes = Message::GetFieldItemBytes(*field, c.index, numBytes, &object);
    EXPECT_EQ(bytes != nullptr, c.expectBytes);
    if (c.expectBytes) {
      EXPECT_EQ(numBytes, c.numBytes);
    }
    // This line also checks that the pre-set object is cleared for the tag and past-end cases.
    EXPECT_EQ(static_cast<const void*>(object.get()), c.expectedObject);
  }

  // A string item's bytes are its characters, not the String object.
  const MessageField* text = message.GetMessageField("texts", TYPE_STRING);
  uint32_t numBytes = 0;
  // The object output is optional and is left out here.
  const uint8_t* bytes = Message::GetFieldItemBytes(*text, 1, numBytes);
  const char* characters = nullptr;
  ASSERT_EQ(message.FindString("texts", 1, characters), StatusOK);
  EXPECT_EQ(static_cast<const void*>(bytes), static_cast<const void*>(characters));
  // Four bytes are compared, so the NUL after "bcd" is part of the item.
  EXPECT_EQ(std::memcmp(bytes, "bcd", 4), 0);
}

// ---------------------------------------------------------------------------------------------
// Flattenable objects and tags

TEST(MessageFieldAccessTest, AddFlatChoosesTheFieldByTheObjectsTypeCode) {
  // Checks which field AddFlat chooses by the object's own type code. Objects that claim a
  // built-in value code (point, string, rect, int32) are refused with TypeMismatch, and one that
  // claims the message code without being a Message is refused with BadArgument. Raw data and
  // private codes get a field of that code.
  struct Case {
    const char* description;
    uint32_t objectTypeCode;
    Status expected;
    uint32_t fieldTypeCode;  // 0: no field
  };
  const Case cases[] = {
      {"point-coded object", TYPE_POINT, TypeMismatch, 0},
      {"string-coded object", TYPE_STRING, TypeMismatch, 0},
      {"rect-coded object", TYPE_RECT, TypeMismatch, 0},
      {"message-coded object that is no Message", TYPE_MESSAGE, BadArgument, 0},
      {"int32-coded object", TYPE_INT32, TypeMismatch, 0},
      {"raw-coded object", TYPE_RAW_DATA, StatusOK, TYPE_RAW_DATA},
      {"object of its own code", 0x7A7A7A7A, StatusOK, 0x7A7A7A7A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Message message;
    EXPECT_EQ(message.AddFlat("f", FlatCountableRef(new CodedObject(c.objectTypeCode))),
              c.expected);
    const MessageField* field = message.GetMessageField("f", TYPE_ANY);
    // Here 0 means the add must have made no field at all.
    if (c.fieldTypeCode == 0) {
      EXPECT_EQ(field, nullptr);
    } else {
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->TypeCode(), c.fieldTypeCode);
    }
  }
  // A real Message passed to AddFlat lands in a message field, and FindMessage returns the same
  // object.
  Message message;
  MessageRef sub = GetMessageFromPool(5);
  ASSERT_EQ(message.AddFlat("m", sub), StatusOK);
  MessageRef found;
  ASSERT_EQ(message.FindMessage("m", 0, found), StatusOK);
  EXPECT_EQ(found.get(), sub.get());
}

// Checks that chunks are stored as references: the finds return the very objects that were added,
// under a field coded with the chunk's TYPE_CODE.
TEST(MessageFieldAccessTest, AudioChunksTravelByReferenceAndKeepTheirClass) {
  Message message;
  Ref<audionet::AudioChunk> first(new audionet::AudioChunk(1));
  Ref<audionet::AudioChunk> second(new audionet::AudioChunk(2));
  ASSERT_EQ(message.AddFlat("chunk", first), StatusOK);
  // The prepend puts second at index 0 and moves first to index 1.
  ASSERT_EQ(message.PrependFlat("chunk", FlatCountableRef(second)), StatusOK);
  EXPECT_EQ(message.GetMessageField("chunk", TYPE_ANY)->TypeCode(),
            audionet::AudioChunk::TYPE_CODE);

  Ref<audionet::AudioChunk> found;
  ASSERT_EQ(message.FindFlat("chunk", 0, found), StatusOK);
  EXPECT_EQ(found.get(), second.get());
  ConstRef<audionet::AudioChunk> constFound;
  ASSERT_EQ(message.FindFlat("chunk", 1, constFound), StatusOK);
  EXPECT_EQ(constFound.get(), first.get());

  Ref<CodedObject> other;
  // Asking for another class is refused with TypeMismatch rather than converting the stored
  // object.
  EXPECT_EQ(message.FindFlat("chunk", 0, other), TypeMismatch);
  EXPECT_EQ(message.FindFlat("chunk", 2, found), DataNotFound);
  EXPECT_EQ(message.FindFlat("none", 0, found), DataNotFound);
}

// Checks that FindFlat refuses plain values, strings and tags with TypeMismatch. Past the single
// int64 item it gives DataNotFound, where FindInt64 at the same index gives BadArgument, as in the
// int64 row of kItemTypes.
TEST(MessageFieldAccessTest, FindFlatOfItemsThatAreNoObjects) {
  Message message;
  ASSERT_EQ(message.AddInt64("n", -1), StatusOK);
  ASSERT_EQ(message.AddString("s", "x"), StatusOK);
  ASSERT_EQ(message.AddTag("t", RefCountableRef(new NumberedTag(1))), StatusOK);
  ConstFlatCountableRef object;
  EXPECT_EQ(message.FindFlat("n", 0, object), TypeMismatch);
  EXPECT_EQ(message.FindFlat("s", 0, object), TypeMismatch);
  EXPECT_EQ(message.FindFlat("t", 0, object), TypeMismatch);
  EXPECT_EQ(message.FindFlat("n", 1, object), DataNotFound);
}

// Checks that AddFlatAux stores an object only under a code that holds objects. Of the codes
// tried, only raw data is accepted. Each refusal leaves no field behind.
TEST(MessageFieldAccessTest, FlatAuxStoresObjectsOnlyInObjectFields) {
  Message message;
  const FlatCountableRef object(new CodedObject(1));
  EXPECT_EQ(message.AddFlatAux("n", object, TYPE_INT32), TypeMismatch);
  EXPECT_EQ(message.AddFlatAux("s", object, TYPE_STRING), TypeMismatch);
  EXPECT_EQ(message.AddFlatAux("a", object, TYPE_ANY), TypeMismatch);
  EXPECT_EQ(message.AddFlatAux("m", object, TYPE_MESSAGE), TypeMismatch);
  EXPECT_EQ(message.GetNumNames(), 0u);

  ASSERT_EQ(message.AddFlatAux("r", object, TYPE_RAW_DATA), StatusOK);
  // The prepended object takes index 0, so the first object moves to index 1.
  ASSERT_EQ(message.PrependFlatAux("r", FlatCountableRef(new CodedObject(2)), TYPE_RAW_DATA),
            StatusOK);
  ConstFlatCountableRef found;
  ASSERT_EQ(message.FindFlat("r", 1, found), StatusOK);
  EXPECT_EQ(found.get(), object.get());

  const FlatCountableRef replacement(new CodedObject(3));
  // Index 5 of a two-item field without okayToAdd is refused with BadArgument.
  EXPECT_EQ(message.ReplaceFlatAux(false, "r", 5, replacement, TYPE_RAW_DATA), BadArgument);
  EXPECT_EQ(message.ReplaceFlatAux(false, "none", 0, replacement, TYPE_RAW_DATA), DataNotFound);
  ASSERT_EQ(message.ReplaceFlatAux(false, "r", 1, replacement, TYPE_RAW_DATA), StatusOK);
  ASSERT_EQ(message.FindFlat("r", 1, found), StatusOK);
  EXPECT_EQ(found.get(), replacement.get());
  // With okayToAdd, index 9 appends at the end, so the field grows to three items.
  ASSERT_EQ(message.ReplaceFlatAux(true, "r", 9, object, TYPE_RAW_DATA), StatusOK);
  EXPECT_EQ(message.GetMessageField("r", TYPE_RAW_DATA)->GetNumItems(), 3u);
}

// Checks the typed tag lookups. FindTag and GetTag return the stored object only when it is of the
// asked class. A tag of another class gives TypeMismatch, or an empty reference from GetTag, and a
// missing name gives DataNotFound.
TEST(MessageFieldAccessTest, TagsOfAClass) {
  Message message;
  Ref<audionet::IAudioFilter> filter(new audionet::IAudioFilter());
  ASSERT_EQ(message.AddTag("filter", filter), StatusOK);
  ASSERT_EQ(message.AddTag("other", RefCountableRef(new NumberedTag(4))), StatusOK);

  Ref<audionet::IAudioFilter> found;
  ASSERT_EQ(message.FindTag("filter", 0, found), StatusOK);
  EXPECT_EQ(found.get(), filter.get());
  EXPECT_EQ(message.GetTag<audionet::IAudioFilter>("filter").get(), filter.get());

  EXPECT_EQ(message.FindTag("other", 0, found), TypeMismatch);
  EXPECT_FALSE(message.GetTag<audionet::IAudioFilter>("other"));
  EXPECT_FALSE(message.GetTag<audionet::IAudioFilter>("missing"));
  EXPECT_EQ(message.FindTag("missing", 0, found), DataNotFound);
}

// Checks that flattened values such as IPAddress are stored as their bytes in a field of their own
// code and read back equal. GetFlat also accepts raw data holding the full flattened bytes, and
// gives INVALID_IP_ADDRESS for a short buffer, a string, an object, a missing name, or a field of
// another flattened type.
TEST(MessageFieldAccessTest, FlattenedValuesRoundTrip) {
  Message message;
  const IPAddress address = IPAddress::FromIPv4(0x0A000007, 3);
  ASSERT_EQ(message.AddFlat("address", address), StatusOK);
  const MessageField* field = message.GetMessageField("address", TYPE_IP_ADDRESS);
  ASSERT_NE(field, nullptr);
  // The item is exactly the flattened size, not a reference.
  EXPECT_EQ(field->GetItemSize(0), IPAddress::FLATTENED_SIZE);
  EXPECT_EQ(message.GetFlat<IPAddress>("address"), address);

  const IPAddressAndPort endpoint(IPV4_LOOPBACK_ADDRESS, 9000);
  // With okayToAdd, replacing index 0 of a missing field creates the field.
  ASSERT_EQ(message.ReplaceFlat(true, "endpoint", 0, endpoint), StatusOK);
  EXPECT_EQ(message.GetFlat<IPAddressAndPort>("endpoint"), endpoint);
  const IPAddressAndPort moved(IPV6_LOOPBACK_ADDRESS, 9001);
  ASSERT_EQ(message.ReplaceFlat(false, "endpoint", 0, moved), StatusOK);
  EXPECT_EQ(message.GetFlat<IPAddressAndPort>("endpoint"), moved);
  EXPECT_EQ(message.ReplaceFlat(false, "none", 0, moved), DataNotFound);

  // Raw data holding the bytes reads as well; other fields give the invalid address.
  uint8_t bytes[IPAddress::FLATTENED_SIZE];
  address.FlattenToBytes(bytes, sizeof(bytes));
  ASSERT_EQ(message.AddData("raw", TYPE_RAW_DATA, bytes, sizeof(bytes)), StatusOK);
  EXPECT_EQ(message.GetFlat<IPAddress>("raw"), address);
  // Five bytes are fewer than the flattened size, so the "short" field must not read as an
  // address.
  ASSERT_EQ(message.AddData("short", TYPE_RAW_DATA, bytes, 5), StatusOK);
  ASSERT_EQ(message.AddString("text", "10.0.0.7"), StatusOK);
  ASSERT_EQ(message.AddFlat("chunk", Ref<audionet::AudioChunk>(new audionet::AudioChunk(1))),
            StatusOK);
  for (const char* name : {"short", "text", "chunk", "missing", "endpoint"}) {
    EXPECT_EQ(message.GetFlat<IPAddress>(name), INVALID_IP_ADDRESS) << name;
  }
}

// Checks that when the byte buffer for a flattened value cannot be had, AddFlat reports
// TypeMismatch and leaves no field. The failure-injection scope here lasts to the end of the test.
TEST(MessageFieldAccessTest, FlattenedValueWithoutABufferIsTypeMismatch) {
  Message message;
  ObjectPoolFailureInjection::Scope failNext(1);
  EXPECT_EQ(message.AddFlat("address", IPV4_LOOPBACK_ADDRESS), TypeMismatch);
  EXPECT_EQ(message.GetNumNames(), 0u);
}

}  // namespace
}  // namespace kit
