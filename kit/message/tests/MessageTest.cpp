// Message as a container: the field table, copies, equality, whole-field operations and pools.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/message/DataArrays.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/tests/TestObjects.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using kit_message_testing::NumberedTag;
using kit_private::MessageField;

// Collects field names in the order MessageFieldNameIterator visits them, keeping only fields of
// typeCode. The default TYPE_ANY keeps every field, so tests can check insertion order and type
// filtering with one vector comparison.
std::vector<std::string> Names(const Message& message, uint32_t typeCode = TYPE_ANY) {
  std::vector<std::string> names;
  for (MessageFieldNameIterator it(message, typeCode); it.HasData(); ++it) {
    names.push_back(it.GetFieldName().StdString());
  }
  return names;
}

using Names_t = std::vector<std::string>;

// Reads each item of an int32 field through GetInt32, using the field's item count as the bound. A
// missing field, or a name holding another type, yields an empty vector instead of failing, so
// tests can expect {} for absence.
std::vector<int32_t> Int32s(const Message& message, const char* name) {
  std::vector<int32_t> items;
  const MessageField* field = message.GetMessageField(name, TYPE_INT32);
  for (uint32_t i = 0; field != nullptr && i < field->GetNumItems(); ++i) {
    items.push_back(message.GetInt32(name, -1, i));
  }
  return items;
}

// A Message with a three-item array "list", a one-item field "one", a sub-Message "sub" and a
// string "text".
MessageRef MakeSample(MessageRef sub = GetMessageFromPool(77)) {
  MessageRef message = GetMessageFromPool(1234);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only appear in functions
  // returning void. A failed Add is still reported, and the Message is still returned.
  for (int32_t v = 1; v <= 3; ++v) EXPECT_EQ(message->AddInt32("list", v), StatusOK);
  EXPECT_EQ(message->AddInt32("one", 10), StatusOK);
  EXPECT_EQ(message->AddMessage("sub", sub), StatusOK);
  EXPECT_EQ(message->AddString("text", "hello"), StatusOK);
  return message;
}

// A default Message has what 0, and a constructed one keeps its code exactly. HasName("") is false
// here only because nothing was added; the next test shows an empty name becomes a real field once
// added.
TEST(MessageTest, NewMessageHasItsWhatCodeAndNoFields) {
  const Message plain;
  EXPECT_EQ(plain.what, 0u);
  EXPECT_EQ(plain.GetNumNames(), 0u);
  const Message coded(0x21506330);
  EXPECT_EQ(coded.what, 0x21506330u);
  EXPECT_FALSE(coded.HasName(""));
}

// Without an argument GetNumNames counts every field; with a type it counts only that type. The
// empty-named string therefore brings the TYPE_STRING count to 2: "c" plus "".
TEST(MessageTest, GetNumNamesCountsByType) {
  Message message;
  ASSERT_EQ(message.AddInt32("a", 1), StatusOK);
  ASSERT_EQ(message.AddInt32("b", 1), StatusOK);
  ASSERT_EQ(message.AddString("c", "x"), StatusOK);
  ASSERT_EQ(message.AddString("", "empty names are names too"), StatusOK);
  EXPECT_EQ(message.GetNumNames(), 4u);
  EXPECT_EQ(message.GetNumNames(TYPE_INT32), 2u);
  EXPECT_EQ(message.GetNumNames(TYPE_STRING), 2u);
  EXPECT_EQ(message.GetNumNames(TYPE_FLOAT), 0u);
  EXPECT_TRUE(message.HasName("a", TYPE_INT32));
  EXPECT_FALSE(message.HasName("a", TYPE_STRING));
  EXPECT_TRUE(message.HasName("a"));
  EXPECT_FALSE(message.HasName("A")) << "names are case-sensitive";
}

TEST(MessageTest, FieldsIterateInInsertionOrder) {
  Message message;
  ASSERT_EQ(message.AddInt32("b", 1), StatusOK);
  ASSERT_EQ(message.AddString("a", "x"), StatusOK);
  ASSERT_EQ(message.AddInt32("c", 1), StatusOK);
  EXPECT_EQ(Names(message), (Names_t{"b", "a", "c"}));
  EXPECT_EQ(Names(message, TYPE_INT32), (Names_t{"b", "c"}));
  EXPECT_EQ(Names(message, TYPE_STRING), (Names_t{"a"}));
  EXPECT_EQ(Names(message, TYPE_DOUBLE), Names_t{});
  // Removing "a" and adding it again puts it last ({"b","c","a"}), so order follows the latest
  // insertion of a name, not its first.
  ASSERT_EQ(message.RemoveName("a"), StatusOK);
  EXPECT_EQ(Names(message), (Names_t{"b", "c"}));
  ASSERT_EQ(message.AddString("a", "x"), StatusOK);
  EXPECT_EQ(Names(message), (Names_t{"b", "c", "a"}));
  // Removing an absent name reports DataNotFound and leaves the existing order untouched.
  EXPECT_EQ(message.RemoveName("missing"), DataNotFound);
  EXPECT_EQ(Names(message), (Names_t{"b", "c", "a"}));
}

TEST(MessageTest, GetOrCreateMessageFieldKeepsOneTypePerName) {
  Message message;
  // Creating a field without adding items still makes the name exist, with zero items.
  MessageField* created = message.GetOrCreateMessageField("n", TYPE_INT32);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetNumItems(), 0u);
  EXPECT_EQ(message.GetOrCreateMessageField("n", TYPE_INT32), created);
  // A name already holding int32 cannot be reopened as string; nullptr reports the type clash
  // instead of replacing the field.
  EXPECT_EQ(message.GetOrCreateMessageField("n", TYPE_STRING), nullptr);
  EXPECT_EQ(message.GetMessageField("n", TYPE_ANY), created);
  EXPECT_EQ(message.GetMessageField("n", TYPE_STRING), nullptr);

  ASSERT_EQ(message.AddInt32("n", 1), StatusOK);
  uint32_t typeCode = 0;
  // The field comes back only when the index is within its items. After one AddInt32, index 0 is
  // valid and fills typeCode, index 1 is past the end, and an unknown name also gives nullptr.
  EXPECT_EQ(message.GetMessageFieldAndTypeCode("n", 0, &typeCode), created);
  EXPECT_EQ(typeCode, TYPE_INT32);
  EXPECT_EQ(message.GetMessageFieldAndTypeCode("n", 1, &typeCode), nullptr);
  EXPECT_EQ(message.GetMessageFieldAndTypeCode("x", 0, &typeCode), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Whole-field operations

enum class FieldOperation { Copy, Share, Move };

// Maps the enum to CopyName, ShareName or MoveName so one case table can drive all three.
// GenericError is returned only for a value outside the enum.
Status Apply(FieldOperation operation, Message& source, const char* oldName, Message& destination,
             const char* newName) {
  switch (operation) {
    case FieldOperation::Copy:
      return source.CopyName(oldName, destination, newName);
    case FieldOperation::Share:
      return source.ShareName(oldName, destination, newName);
    case FieldOperation::Move:
      return source.MoveName(oldName, destination, newName);
  }
  return GenericError;
}

TEST(MessageTest, WholeFieldOperationsPlaceTheField) {
  // sourceNames and destinationNames are the expected name orders after the operation;
  // destinationNames is not checked when sameMessage is true.
  struct Case {
    const char* description;
    FieldOperation operation;
    bool sameMessage;
    const char* oldName;
    const char* newName;
    Status expected;
    Names_t sourceNames;
    Names_t destinationNames;
  };
  // Source fields: a (int32 1, 2), b (string), c (int32 5). Destination: x (string), b (double).
  const Case cases[] = {
      {"move a to z within one Message",
       FieldOperation::Move,
       true,
       "a",
       "z",
       StatusOK,
       {"b", "c", "z"},
       {}},
      {"copy a to z within one Message",
       FieldOperation::Copy,
       true,
       "a",
       "z",
       StatusOK,
       {"a", "b", "c", "z"},
       {}},
      {"share a onto c within one Message",
       FieldOperation::Share,
       true,
       "a",
       "c",
       StatusOK,
       {"a", "b", "c"},
       {}},
      {"copy onto itself", FieldOperation::Copy, true, "a", "a", StatusOK, {"a", "b", "c"}, {}},
      {"move onto itself", FieldOperation::Move, true, "a", "a", StatusOK, {"a", "b", "c"}, {}},
      {"copy a into the destination's b",
       FieldOperation::Copy,
       false,
       "a",
       "b",
       StatusOK,
       {"a", "b", "c"},
       {"x", "b"}},
      {"share a into the destination's b",
       FieldOperation::Share,
       false,
       "a",
       "b",
       StatusOK,
       {"a", "b", "c"},
       {"x", "b"}},
      {"move a into the destination's b",
       FieldOperation::Move,
       false,
       "a",
       "b",
       StatusOK,
       {"b", "c"},
       {"x", "b"}},
      {"move a to a new name in the destination",
       FieldOperation::Move,
       false,
       "a",
       "n",
       StatusOK,
       {"b", "c"},
       {"x", "b", "n"}},
      {"copy a missing name",
       FieldOperation::Copy,
       false,
       "none",
       "n",
       DataNotFound,
       {"a", "b", "c"},
       {"x", "b"}},
      {"share a missing name",
       FieldOperation::Share,
       false,
       "none",
       "n",
       DataNotFound,
       {"a", "b", "c"},
       {"x", "b"}},
      {"move a missing name",
       FieldOperation::Move,
       true,
       "none",
       "n",
       DataNotFound,
       {"a", "b", "c"},
       {}},
  };
  // Both Messages are rebuilt for each case, so no case sees changes made by an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Message source;
    ASSERT_EQ(source.AddInt32("a", 1), StatusOK);
    ASSERT_EQ(source.AddInt32("a", 2), StatusOK);
    ASSERT_EQ(source.AddString("b", "text"), StatusOK);
    ASSERT_EQ(source.AddInt32("c", 5), StatusOK);
    Message destination;
    ASSERT_EQ(destination.AddString("x", "other"), StatusOK);
    ASSERT_EQ(destination.AddDouble("b", 1.5), StatusOK);
    // With sameMessage, target is a reference to source, so in-Message operations pass the same
    // object on both sides.
    Message& target = c.sameMessage ? source : destination;

    EXPECT_EQ(Apply(c.operation, source, c.oldName, target, c.newName), c.expected);
    EXPECT_EQ(Names(source), c.sourceNames);
    if (!c.sameMessage) {
      EXPECT_EQ(Names(destination), c.destinationNames);
    }
    // Items are checked only on success with distinct names. For example, moving a into the
    // destination's b replaces the double 1.5 with int32 {1, 2}, and b keeps its place after x.
    // Sharing a onto c likewise gives c {1, 2} while c stays third.
    if (c.expected.IsOK() && std::string(c.oldName) != c.newName) {
      // The field under the new name has the type and items of a.
      EXPECT_EQ(Int32s(target, c.newName), (std::vector<int32_t>{1, 2}));
    }
  }
}

TEST(MessageTest, CopyNameGivesAPrivateArrayAndShareNameAShared) {
  Message source;
  for (int32_t v = 1; v <= 3; ++v) ASSERT_EQ(source.AddInt32("list", v), StatusOK);
  ASSERT_EQ(source.AddInt32("one", 7), StatusOK);
  Message destination;
  ASSERT_EQ(source.CopyName("list", destination, "copied"), StatusOK);
  ASSERT_EQ(source.ShareName("list", destination, "shared"), StatusOK);
  ASSERT_EQ(source.ShareName("one", destination, "oneShared"), StatusOK);

  // Appending to the copied field leaves the source at {1,2,3}, so CopyName gave destination its
  // own array.
  ASSERT_EQ(destination.AddInt32("copied", 4), StatusOK);
  EXPECT_EQ(Int32s(source, "list"), (std::vector<int32_t>{1, 2, 3}));
  // Appending 5 through the shared name shows up in the source as {1,2,3,5}, so ShareName put the
  // same array in both Messages.
  ASSERT_EQ(destination.AddInt32("shared", 5), StatusOK);
  EXPECT_EQ(Int32s(source, "list"), (std::vector<int32_t>{1, 2, 3, 5}));
  // A one-item field is copied even by ShareName, so replacing 7 with 8 in destination leaves the
  // source's 7.
  ASSERT_EQ(destination.ReplaceInt32(false, "oneShared", 0, 8), StatusOK);
  EXPECT_EQ(Int32s(source, "one"), (std::vector<int32_t>{7})) << "one item is copied, not shared";
}

TEST(MessageTest, CopyNameWithoutMemoryLeavesTheDestinationAsItWas) {
  Message source;
  for (int32_t v = 1; v <= 3; ++v) ASSERT_EQ(source.AddInt32("list", v), StatusOK);
  Message destination;
  ASSERT_EQ(destination.AddString("list", "mine"), StatusOK);
  {
    // The injected failure makes the copy's allocation fail. CopyName must then report OutOfMemory
    // and leave destination's string "list" in place rather than dropping it for a replacement
    // that never came.
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(source.CopyName("list", destination, "list"), OutOfMemory);
  }
  EXPECT_EQ(destination.GetNumNames(), 1u);
  EXPECT_TRUE(destination.HasName("list", TYPE_STRING));
}

// ---------------------------------------------------------------------------------------------
// Copies

TEST(MessageTest, LightweightCopySharesArraysOnly) {
  const MessageRef sub = GetMessageFromPool(77);
  const MessageRef source = MakeSample(sub);
  // A lightweight copy compares equal, and its multi-item list field holds the very same array
  // object as the source.
  const MessageRef copy = GetLightweightCopyOfMessageFromPool(*source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *source);
  EXPECT_EQ(copy->GetMessageField("list", TYPE_INT32)->GetArray(),
            source->GetMessageField("list", TYPE_INT32)->GetArray());

  // Appending through the copy changes the source's list to {1,2,3,4}, while the following
  // one-item int32 and string changes stay private to the copy.
  ASSERT_EQ(copy->AddInt32("list", 4), StatusOK);
  EXPECT_EQ(Int32s(*source, "list"), (std::vector<int32_t>{1, 2, 3, 4}))
      << "array items are shared";
  ASSERT_EQ(copy->AddInt32("one", 11), StatusOK);
  EXPECT_EQ(Int32s(*source, "one"), (std::vector<int32_t>{10})) << "a one-item field is not";
  ASSERT_EQ(copy->ReplaceString(false, "text", 0, "changed"), StatusOK);
  EXPECT_EQ(source->GetMessageField("text", TYPE_STRING)->GetItemAtAsString(0), "hello");

  MessageRef subOfCopy;
  ASSERT_EQ(copy->FindMessage("sub", 0, subOfCopy), StatusOK);
  EXPECT_EQ(subOfCopy.get(), sub.get()) << "a single sub-Message is the same object";

  // Removing a field or changing what on the copy touches only the copy's own field table and
  // code; the source keeps "list" and 1234.
  ASSERT_EQ(copy->RemoveName("list"), StatusOK);
  copy->what = 9;
  EXPECT_TRUE(source->HasName("list"));
  EXPECT_EQ(source->what, 1234u);
}

TEST(MessageTest, DeepCopySharesSubMessagesButNoArrays) {
  const MessageRef sub = GetMessageFromPool(77);
  const MessageRef source = MakeSample(sub);
  const MessageRef other = GetMessageFromPool(78);
  ASSERT_EQ(source->AddMessage("subs", sub), StatusOK);
  ASSERT_EQ(source->AddMessage("subs", other), StatusOK);

  const MessageRef copy = GetMessageFromPool(*source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *source);
  // Both the plain int32 array and the array of sub-Message references get new array objects in a
  // deep copy.
  for (const char* name : {"list", "subs"}) {
    EXPECT_NE(copy->GetMessageField(name, TYPE_ANY)->GetArray(),
              source->GetMessageField(name, TYPE_ANY)->GetArray())
        << name;
  }
  ASSERT_EQ(copy->AddInt32("list", 4), StatusOK);
  EXPECT_EQ(Int32s(*source, "list"), (std::vector<int32_t>{1, 2, 3}));

  MessageRef found;
  ASSERT_EQ(copy->FindMessage("sub", 0, found), StatusOK);
  EXPECT_EQ(found.get(), sub.get());
  // The references inside the copied "subs" array still point at the same Messages, so a change
  // made to a sub-Message through the copy is visible from the source.
  ASSERT_EQ(copy->FindMessage("subs", 1, found), StatusOK);
  EXPECT_EQ(found.get(), other.get()) << "sub-Messages inside a copied array are the same objects";

  Message assigned;
  ASSERT_EQ(assigned.AddInt32("old", 1), StatusOK);
  // Assignment replaces the whole content: the pre-existing "old" field is gone, not merged with
  // the source's fields.
  assigned = *source;
  EXPECT_EQ(assigned, *source);
  EXPECT_FALSE(assigned.HasName("old"));
  const Message& itself = assigned;
  // Assigning from a const reference to the same object must leave every field intact.
  assigned = itself;  // assignment from itself changes nothing
  EXPECT_EQ(assigned, *source);

  const Message constructed(*source);
  EXPECT_EQ(constructed, *source);
}

// A deep copy that cannot make its arrays private must not quietly share them with its source.
TEST(MessageTest, DeepCopyWithoutMemoryFailsInsteadOfSharing) {
  const MessageRef source = MakeSample();
  orvane::testing::LogCapture log;
  {
    ObjectPoolFailureInjection::Scope failSecond(1, 1);  // the Message comes, its array clone not
    const MessageRef copy = GetMessageFromPool(*source);
    // The failure yields an empty reference carrying OutOfMemory, not a Message whose arrays are
    // shared with the source.
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.GetStatus(), OutOfMemory);
  }
  {
    ObjectPoolFailureInjection::Scope failNext(1);  // Clone's Message is not pooled
    const Message* clone = source->Clone();
    EXPECT_EQ(clone, nullptr);
    // Deleting a null pointer does nothing, so this line only frees a clone if one had been
    // returned.
    delete clone;
  }
  Message target(5);
  ASSERT_EQ(target.AddString("kept", "yes"), StatusOK);
  {
    ObjectPoolFailureInjection::Scope failNext(1);
    // A failed CopyFrom keeps what at 5 and the "kept" field, as the checks below confirm.
    EXPECT_EQ(target.CopyFrom(*source), OutOfMemory);
  }
  EXPECT_EQ(target.what, 5u);
  EXPECT_EQ(Names(target), (Names_t{"kept"})) << "a failed copy leaves the target as it was";
  {
    ObjectPoolFailureInjection::Scope failNext(1);
    // Assignment cannot return a status; on failure the target must simply stay as it was, which
    // the next line checks.
    target = *source;
  }
  EXPECT_EQ(Names(target), (Names_t{"kept"}));
  // Four injected failures were hit (deep copy, Clone, CopyFrom and assignment), and each must log
  // the critical message exactly once.
  EXPECT_EQ(log.Count(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!"), 4u);

  // Without injection the same CopyFrom succeeds, so the earlier failures came only from the
  // injected allocation failures.
  EXPECT_EQ(target.CopyFrom(*source), StatusOK);
  EXPECT_EQ(target, *source);
}

TEST(MessageTest, CloneIsAnEqualMessageWithItsOwnArrays) {
  const MessageRef source = MakeSample();
  // Clone returns a raw pointer, which the MessageRef then holds.
  const MessageRef clone(source->Clone());
  ASSERT_TRUE(clone);
  EXPECT_NE(clone.get(), source.get());
  EXPECT_EQ(*clone, *source);
  EXPECT_NE(clone->GetMessageField("list", TYPE_INT32)->GetArray(),
            source->GetMessageField("list", TYPE_INT32)->GetArray());
  // Removing item 0 from the clone leaves the source's {1,2,3}, confirming its arrays are private.
  ASSERT_EQ(clone->RemoveData("list", 0), StatusOK);
  EXPECT_EQ(Int32s(*source, "list"), (std::vector<int32_t>{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// Equality

TEST(MessageTest, EqualityIgnoresFieldOrder) {
  // Fields are added in the given order. "n" gets two items, so item order inside a field matters;
  // "m" holds a sub-Message with float 0.5; any other name becomes a bool true.
  auto build = [](uint32_t what, std::vector<std::string> order) {
    Message message(what);
    for (const std::string& name : order) {
      if (name == "n") {
        EXPECT_EQ(message.AddInt32("n", 1), StatusOK);
        EXPECT_EQ(message.AddInt32("n", 2), StatusOK);
      } else if (name == "s") {
        EXPECT_EQ(message.AddString("s", "x"), StatusOK);
      } else if (name == "m") {
        const MessageRef sub = GetMessageFromPool(3);
        EXPECT_EQ(sub->AddFloat("f", 0.5f), StatusOK);
        EXPECT_EQ(message.AddMessage("m", sub), StatusOK);
      } else {
        EXPECT_EQ(message.AddBool(String(name), true), StatusOK);
      }
    }
    return message;
  };
  const Message reference = build(7, {"n", "s", "m"});
  struct Case {
    const char* description;
    Message other;
    bool equal;
  };
  // Each case differs from the reference in one respect only: field order, what code, field count,
  // or one name.
  const Case cases[] = {
      {"same order", build(7, {"n", "s", "m"}), true},
      {"other order", build(7, {"m", "n", "s"}), true},
      {"other what", build(8, {"n", "s", "m"}), false},
      {"one field more", build(7, {"n", "s", "m", "extra"}), false},
      {"one field less", build(7, {"n", "s"}), false},
      {"same count, other name", build(7, {"n", "s", "other"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference == c.other, c.equal) << c.description;
    // Both operand orders and != are checked, so equality must be symmetric and != its exact
    // negation.
    EXPECT_EQ(c.other == reference, c.equal) << c.description << " (swapped)";
    EXPECT_EQ(reference != c.other, !c.equal) << c.description;
  }
  EXPECT_TRUE(reference == reference);

  Message changedItem = build(7, {"n", "s", "m"});
  // Item 1 (value 2) becomes 3: names, types and counts stay equal, but one item differs, so the
  // Messages are unequal.
  ASSERT_EQ(changedItem.ReplaceInt32(false, "n", 1, 3), StatusOK);
  EXPECT_FALSE(changedItem == reference);
  Message changedSub = build(7, {"n", "s", "m"});
  MessageRef sub;
  ASSERT_EQ(changedSub.FindMessage("m", 0, sub), StatusOK);
  // Adding a second item to the nested "f" field gives {0.5, 1.0}, and that difference one level
  // down must make the outer Messages unequal.
  ASSERT_EQ(sub->AddFloat("f", 1.0f), StatusOK);
  EXPECT_FALSE(changedSub == reference) << "sub-Messages are compared to any depth";
}

// ---------------------------------------------------------------------------------------------
// Pools and the empty Message

TEST(MessageTest, ReleasedMessageComesBackReset) {
  ObjectPool<Message>& pool = GetMessagePool();
  // The counts are read as a baseline because other tests may leave pooled objects in use.
  const uint32_t messagesInUse = pool.GetNumObjectsInUse();
  const uint32_t arraysInUse = GetDataArrayPool<Int32DataArray>().GetNumObjectsInUse();
  Message* address = nullptr;
  {
    MessageRef message = MakeSample();
    // The raw address is kept so it can be compared with the next Message taken after release.
    address = message.get();
    EXPECT_GT(pool.GetNumObjectsInUse(), messagesInUse);
  }
  // Once the last reference goes out of scope, both the Message count and the int32 array count
  // return to their baselines.
  EXPECT_EQ(pool.GetNumObjectsInUse(), messagesInUse);
  EXPECT_EQ(GetDataArrayPool<Int32DataArray>().GetNumObjectsInUse(), arraysInUse)
      << "the fields' arrays went back to their pool";
  const MessageRef again = GetMessageFromPool(0);
  ASSERT_TRUE(again);
  // GetMessageFromPool(0) must hand back that recycled object with what 0 and no fields left from
  // MakeSample.
  EXPECT_EQ(again.get(), address) << "the most recently returned Message is handed out first";
  EXPECT_EQ(again->what, 0u);
  EXPECT_EQ(again->GetNumNames(), 0u);
}

TEST(MessageTest, EmptyPoolGivesAnEmptyReferenceWithOutOfMemory) {
  const Message source(3);
  struct Case {
    const char* description;
    MessageRef (*obtain)(const Message&);
  };
  // The lambdas capture nothing, so each converts to the plain function pointer that Case stores.
  const Case cases[] = {
      {"by what code", [](const Message&) { return GetMessageFromPool(5); }},
      {"deep copy", [](const Message& m) { return GetMessageFromPool(m); }},
      {"lightweight copy", [](const Message& m) { return GetLightweightCopyOfMessageFromPool(m); }},
      {"from bytes", [](const Message&) { return GetMessageFromPool(nullptr, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    orvane::testing::LogCapture log;
    // The failure is injected and the log captured anew in each iteration, so each way of
    // obtaining a Message must fail and log on its own. Even the nullptr, 0 byte path first needs
    // a pooled Message, so it too reports OutOfMemory.
    ObjectPoolFailureInjection::Scope failNext(1);
    const MessageRef message = c.obtain(source);
    EXPECT_FALSE(message);
    EXPECT_EQ(message.GetStatus(), OutOfMemory);
    EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!"));
  }
}

TEST(MessageTest, BytesThatDoNotReadGiveTheReadersStatus) {
  const uint32_t inUse = GetMessagePool().GetNumObjectsInUse();
  const uint8_t garbage[] = {1, 2, 3, 4, 5};
  // These five bytes do not read as a flattened Message. The reference carries the reader's error
  // rather than OutOfMemory, and the Message taken for the attempt goes back to the pool, as the
  // last check shows.
  const MessageRef message = GetMessageFromPool(garbage, sizeof(garbage));
  EXPECT_FALSE(message);
  EXPECT_TRUE(message.GetStatus().IsError());
  EXPECT_NE(message.GetStatus(), OutOfMemory);
  EXPECT_EQ(GetMessagePool().GetNumObjectsInUse(), inUse) << "the Message went back to the pool";
}

TEST(MessageTest, EmptyMessageIsOneUncountedMessage) {
  const ConstMessageRef& first = GetEmptyMessageRef();
  const ConstMessageRef& second = GetEmptyMessageRef();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  // The shared empty Message is a single object whose references do not count. Copying the
  // reference leaves its count at 0, as the last two lines check.
  EXPECT_FALSE(first.IsRefCounting());
  EXPECT_EQ(first->what, 0u);
  EXPECT_EQ(first->GetNumNames(), 0u);
  const ConstMessageRef copy = first;  // copies do not count either
  EXPECT_EQ(first->GetRefCount(), 0u);
}

TEST(MessageTest, FlattenableIdentity) {
  const Message message;
  // A Message reports TYPE_MESSAGE and variable size. It accepts TYPE_MESSAGE and TYPE_RAW_DATA as
  // type codes, but not an item type such as int32.
  EXPECT_EQ(message.TypeCode(), TYPE_MESSAGE);
  EXPECT_FALSE(message.IsFixedSize());
  EXPECT_TRUE(message.AllowsTypeCode(TYPE_MESSAGE));
  EXPECT_TRUE(message.AllowsTypeCode(TYPE_RAW_DATA));
  EXPECT_FALSE(message.AllowsTypeCode(TYPE_INT32));
}

TEST(MessageTest, TagsAndSubMessagesAreReleasedWithTheirMessage) {
  const RefCountableRef tag(new NumberedTag(1));
  const MessageRef sub = GetMessageFromPool(1);
  {
    MessageRef message = GetMessageFromPool(0);
    ASSERT_EQ(message->AddTag("tag", tag), StatusOK);
    ASSERT_EQ(message->AddTag("tag", tag), StatusOK);
    ASSERT_EQ(message->AddMessage("sub", sub), StatusOK);
    // The tag count of 3 is the test's own reference plus the two items of "tag". The sub count of
    // 2 is the test's reference plus the "sub" field.
    EXPECT_EQ(tag->GetRefCount(), 3u);
    EXPECT_EQ(sub->GetRefCount(), 2u);
  }
  // Releasing the Message drops every reference its fields held, leaving only the test's own.
  EXPECT_EQ(tag->GetRefCount(), 1u);
  EXPECT_EQ(sub->GetRefCount(), 1u);
}

}  // namespace
}  // namespace kit
