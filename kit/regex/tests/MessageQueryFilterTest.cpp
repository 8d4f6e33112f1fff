#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/MessageQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

MessageRef NodeNameArchive(const char* name) {
  return MakeMessage(QUERY_FILTER_TYPE_NODENAME, [&](Message& m) {
    m.AddString("fn", "");
    m.AddString("val", name);
    m.AddInt8("op", 0);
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
      {"no child", [](Message& m) { m.AddString("fn", "sub"); }, {"fn:CSTR"}},
      {"index and child",
       [](Message& m) {
         m.AddMessage("kid", AlwaysArchive()); m.AddString("fn", "sub"); m.AddInt32("idx", 2);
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
  const MessageSetup noChild = [](Message& m) { m.AddString("fn", "sub"); };
  const MessageSetup secondItemNoChild = [](Message& m) {
    m.AddString("fn", "sub");
    m.AddInt32("idx", 1);
  };
  const MessageSetup whatIs7 = [](Message& m) {
    m.AddString("fn", "sub");
    m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_WHATCODE, [](Message& k) {
      k.AddInt32("min", 7);
    }));
  };
  const MessageSetup nodeIsN = [](Message& m) {
    m.AddString("fn", "sub");
    m.AddMessage("kid", NodeNameArchive("n"));
  };
  const MessageSetup oneSub = [](Message& m) { m.AddMessage("sub", GetMessageFromPool(7)); };
  const MessageSetup twoSubs = [](Message& m) {
    m.AddMessage("sub", GetMessageFromPool(1));
    m.AddMessage("sub", GetMessageFromPool(7));
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no child: any sub-Message", noChild, oneSub, false, true},
      {"no child: no field", noChild, nullptr, false, false},
      {"no child: field of another type", noChild,
       [](Message& m) { m.AddString("sub", "x"); }, false, false},
      {"no child: index 1 of one item", secondItemNoChild, oneSub, false, false},
      {"no child: index 1 of two items", secondItemNoChild, twoSubs, false, true},
      {"child tests the sub-Message", whatIs7, oneSub, false, true},
      {"child refuses item 0", whatIs7, twoSubs, false, false},
      {"child sees the same node", nodeIsN, oneSub, true, true},
      {"child without a node", nodeIsN, oneSub, false, false},
  };
  // clang-format on
  const FakeNode node("n", 0);
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_MESSAGE, c.archive));
    ExpectMatches(pair, MakeMessage(7, c.message), c.withNode ? &node : nullptr, c.expected,
                  c.name);
  }
}

TEST(MessageQueryFilterTest, AChildThatCannotBeSavedFailsTheSave) {
  ScopedProbeFactory probe;
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& m) {
    m.AddString("fn", "sub");
    m.AddMessage("kid", UnsaveableProbeArchive());
  }));
  ASSERT_TRUE(filter);
  const MessageRef archive = GetMessageFromPool();
  EXPECT_EQ(filter->SaveToArchive(*archive), BadArgument);
}

TEST(MessageQueryFilterTest, FailedChildLoadLeavesNoChild) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& m) {
    m.AddString("fn", "sub");
    m.AddMessage("kid", NeverArchive());
  }));
  ASSERT_TRUE(filter);
  const MessageRef broken = MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& m) {
    m.AddString("fn", "sub");
    m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_STRING, nullptr));
  });
  EXPECT_EQ(filter->SetFromArchive(*broken), CreateQueryFilterFailed);
  EXPECT_FALSE(static_cast<const MessageQueryFilter&>(*filter).GetChildFilter());
}

}  // namespace
}  // namespace kit
