/*
 * Tests the value-exists query filter. It checks which archive fields the filter saves back, and
 * that Matches holds when the named field has an item of the wanted type, with TYPE_ANY accepting
 * any type. Each case builds its filter from its own archive Message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/ValueExistsQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

// An index of 0 and a type of TYPE_ANY are not written back. The fields that are written come out
// in the order idx, fn, type, whatever order the archive used.
TEST(ValueExistsQueryFilterTest, SavesIndexAndTypeOnlyWhenNotDefault) {
  struct Case {
    const char* name;
    MessageSetup archive;
    std::vector<std::string> savedLayout;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"name only", [](Message& m) { ASSERT_TRUE(m.AddString("fn", "a").IsOK()); }, {"fn:CSTR"}},
      {"index 0 and TYPE_ANY are not written",
       [](Message& m) {
         ASSERT_TRUE(m.AddInt32("idx", 0).IsOK());
         ASSERT_TRUE(m.AddString("fn", "a").IsOK());
         ASSERT_TRUE(m.AddInt32("type", AsInt32(TYPE_ANY)).IsOK());
       },
       {"fn:CSTR"}},
      {"index and type",
       [](Message& m) {
         ASSERT_TRUE(m.AddInt32("type", AsInt32(TYPE_INT32)).IsOK());
         ASSERT_TRUE(m.AddString("fn", "a").IsOK());
         ASSERT_TRUE(m.AddInt32("idx", 3).IsOK());
       },
       {"idx:LONG", "fn:CSTR", "type:LONG"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const MessageRef archive = MakeMessage(QUERY_FILTER_TYPE_VALUEEXISTS, c.archive);
    const FilterPair pair = BuildBothWays(*archive);
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    String fieldName;
    EXPECT_TRUE(saved->FindString("fn", 0, fieldName).IsOK());
    EXPECT_EQ(fieldName.StdString(), "a");
    // In the second case the saved Message has no idx while the archive holds 0, so this check
    // relies on the missing field reading as 0.
    EXPECT_EQ(saved->GetInt32("idx"), archive->GetInt32("idx")) << c.name;
    EXPECT_EQ(saved->GetInt32("type", AsInt32(TYPE_ANY)),
              archive->GetInt32("type", AsInt32(TYPE_ANY))) << c.name;
  }
}

// The type must match exactly: an int32 filter refuses strings and int64 items. TYPE_ANY takes
// strings and sub-Messages alike and refuses only a missing field. The stored idx plays no part,
// as the index-3 case with a single item shows.
TEST(ValueExistsQueryFilterTest, MatchesWhenTheFieldHasAnItemOfTheType) {
  struct Case {
    const char* name;
    MessageSetup archive;
    MessageSetup message;
    bool expected;
  };
  const MessageSetup anyType = [](Message& m) { ASSERT_TRUE(m.AddString("fn", "f").IsOK()); };
  const MessageSetup int32Only = [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "f").IsOK());
    ASSERT_TRUE(m.AddInt32("type", AsInt32(TYPE_INT32)).IsOK());
  };
  const MessageSetup index3 = [](Message& m) {
    ASSERT_TRUE(m.AddString("fn", "f").IsOK());
    ASSERT_TRUE(m.AddInt32("idx", 3).IsOK());
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"any type: strings", anyType, [](Message& m) {
        ASSERT_TRUE(m.AddString("f", "x").IsOK());
      }, true},
      {"any type: a sub-Message", anyType,
       [](Message& m) { ASSERT_TRUE(m.AddMessage("f", GetMessageFromPool(1)).IsOK()); }, true},
      {"any type: missing", anyType, [](Message& m) {
        ASSERT_TRUE(m.AddString("g", "x").IsOK());
      }, false},
      {"int32: int32 items", int32Only, [](Message& m) {
        ASSERT_TRUE(m.AddInt32("f", 1).IsOK());
      }, true},
      {"int32: strings do not count", int32Only, [](Message& m) {
        ASSERT_TRUE(m.AddString("f", "1").IsOK());
      }, false},
      {"int32: int64 items do not count", int32Only, [](Message& m) {
        ASSERT_TRUE(m.AddInt64("f", 1).IsOK());
      }, false},
      {"index 3 is not consulted", index3, [](Message& m) {
        // There is one item at index 0 while the archive asks for index 3, yet the filter matches.
        ASSERT_TRUE(m.AddInt8("f", 1).IsOK());
      }, true},
      {"empty Message", anyType, nullptr, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_VALUEEXISTS, c.archive));
    ExpectMatches(pair, MakeMessage(7, c.message), nullptr, c.expected, c.name);
  }
}

}  // namespace
}  // namespace kit
