/*
 * Tests the filter that tests one item of a Message field, built from a QUERY_FILTER_TYPE_MESSAGE
 * archive with "fn" (the field name), an optional "idx" and an optional child archive "kid". The
 * tests cover what a save writes, which item is tested and by what, and how a child's failing save
 * or load surfaces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/MessageQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

// A node-name archive with an empty "fn", the given "val" and op 0; the cases below expect it to
// match only when the FakeNode built from "n" is passed to Matches.
MessageRef NodeNameArchive(const char* name) {
  return MakeMessage(QUERY_FILTER_TYPE_NODENAME, [&](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "").IsOK());
    ASSERT_TRUE(m.AddString("val", name).IsOK());
    ASSERT_TRUE(m.AddInt8("op", 0).IsOK());
  });
}

TEST(MessageQueryFilterTest, SavesNameIndexAndChild) {
  struct Case {
    const char* name;
    MessageSetup archive;
    std::vector<std::string> savedLayout;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no child", [](Message& m) { ASSERT_TRUE(m.AddString("fn", "sub").IsOK()); }, {"fn:CSTR"}},
      {"index and child",
       [](Message& m) {
         // The fields are added as kid, fn, idx, and the save lays them out as idx, fn, kid, yet
         // the two archives are expected to compare equal; with idx left at 0, only "fn" is saved.
         ASSERT_TRUE(m.AddMessage("kid", AlwaysArchive()).IsOK());
         ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
         ASSERT_TRUE(m.AddInt32("idx", 2).IsOK());
       },
       {"idx:LONG", "fn:CSTR", "kid:MSGG"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const MessageRef archive = MakeMessage(QUERY_FILTER_TYPE_MESSAGE, c.archive);
    const FilterPair pair = BuildBothWays(*archive);
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    EXPECT_TRUE(*saved == *archive) << c.name;
  }
}

TEST(MessageQueryFilterTest, MatchesASubMessageThatPassesTheChild) {
  struct Case {
    const char* name;
    MessageSetup archive;
    MessageSetup message;
    bool withNode;
    bool expected;
  };
  // Default index 0 and no child: any Message item in "sub" matches, but a missing field or a
  // "sub" field holding a string does not.
  const MessageSetup noChild = [](Message& m) { ASSERT_TRUE(m.AddString("fn", "sub").IsOK()); };
  // Index 1 matches only when "sub" holds at least two Message items.
  const MessageSetup secondItemNoChild = [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
    ASSERT_TRUE(m.AddInt32("idx", 1).IsOK());
  };
  // A what-code child with only "min" 7, so its range is [7, 7]; with twoSubs it sees item 0,
  // whose what is 1, and refuses.
  const MessageSetup whatIs7 = [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
    ASSERT_TRUE(m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_WHATCODE,
                                                [](Message& k) {
                                                  ASSERT_TRUE(k.AddInt32("min", 7).IsOK());
                                                }))
                    .IsOK());
  };
  // The case with withNode true expects the node given to the outer filter to reach this child.
  const MessageSetup nodeIsN = [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
    ASSERT_TRUE(m.AddMessage("kid", NodeNameArchive("n")).IsOK());
  };
  const MessageSetup oneSub = [](Message& m) {
    ASSERT_TRUE(m.AddMessage("sub", GetMessageFromPool(7)).IsOK());
  };
  const MessageSetup twoSubs = [](Message& m) {
    ASSERT_TRUE(m.AddMessage("sub", GetMessageFromPool(1)).IsOK());
    ASSERT_TRUE(m.AddMessage("sub", GetMessageFromPool(7)).IsOK());
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no child: any sub-Message", noChild, oneSub, false, true},
      {"no child: no field", noChild, nullptr, false, false},
      {"no child: field of another type", noChild,
       [](Message& m) { ASSERT_TRUE(m.AddString("sub", "x").IsOK()); }, false, false},
      {"no child: index 1 of one item", secondItemNoChild, oneSub, false, false},
      {"no child: index 1 of two items", secondItemNoChild, twoSubs, false, true},
      {"child tests the sub-Message", whatIs7, oneSub, false, true},
      {"child refuses item 0", whatIs7, twoSubs, false, false},
      {"child sees the same node", nodeIsN, oneSub, true, true},
      {"child without a node", nodeIsN, oneSub, false, false},
  };
  // clang-format on
  const FakeNode node("n", 0);
  // The outer Message's what is also 7; the "child refuses item 0" case shows that the child tests
  // the sub-Message, not this one.
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_MESSAGE, c.archive));
    ExpectMatches(pair, MakeMessage(7, c.message), c.withNode ? &node : nullptr, c.expected,
                  c.name);
  }
}

// One child whose save fails must turn the parent's whole SaveToArchive into BadArgument.
TEST(MessageQueryFilterTest, AChildThatCannotBeSavedFailsTheSave) {
  ScopedProbeFactory probe;
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
    ASSERT_TRUE(m.AddMessage("kid", UnsaveableProbeArchive()).IsOK());
  }));
  ASSERT_TRUE(filter);
  const MessageRef archive = GetMessageFromPool();
  EXPECT_EQ(filter->SaveToArchive(*archive), BadArgument);
}

TEST(MessageQueryFilterTest, FailedChildLoadLeavesNoChild) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
    ASSERT_TRUE(m.AddMessage("kid", NeverArchive()).IsOK());
  }));
  ASSERT_TRUE(filter);
  const MessageRef broken = MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
    ASSERT_TRUE(m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_STRING, nullptr)).IsOK());
  });
  // A child archive of string type with no fields cannot be built, and the earlier Never child
  // must not survive the failed load.
  EXPECT_EQ(filter->SetFromArchive(*broken), CreateQueryFilterFailed);
  EXPECT_FALSE(static_cast<const MessageQueryFilter&>(*filter).GetChildFilter());
}

}  // namespace
}  // namespace kit
