/*
 * Tests the string and node-name query filters by building each from an archive Message and
 * checking Matches against small Messages and fake nodes. StringArchive writes the archive fields
 * that every test uses. One shared table of operator rows drives both filter kinds; the node-name
 * filter reads its text from the node instead of field "f". Further tests cover the default item,
 * the saved field layout, and what SetFromArchive resets on a filter that has already matched.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/regex/NodeNameQueryFilter.h"
#include "kit/regex/StringQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

// Returns a setup that writes an archive in this order: idx (only when index is nonzero), fn, val,
// an optional second val item that serves as the default, and op as one byte. With the default
// arguments the filter reads field "f" at index 0 and has no default item.
MessageSetup StringArchive(int op, const char* value, const char* defaultValue = nullptr,
                           const char* fieldName = "f", int32_t index = 0) {
  return [=](Message& m) {
    if (index != 0) {
      ASSERT_TRUE(m.AddInt32("idx", index).IsOK());
    }
    ASSERT_TRUE(m.AddString("fn", fieldName).IsOK());
    ASSERT_TRUE(m.AddString("val", value).IsOK());
    // The default is a second item of "val", so FieldLayout still lists val once, as the "index,
    // default" save case expects.
    if (defaultValue != nullptr) {
      ASSERT_TRUE(m.AddString("val", defaultValue).IsOK());
    }
    ASSERT_TRUE(m.AddInt8("op", static_cast<int8_t>(op)).IsOK());
  };
}

// One row of the operator table: op is the code written to the archive, s is the item tested (or
// the node's name), v is the filter's value, and expected is the result of Matches.
struct OperatorCase {
  int op;
  const char* s;
  const char* v;
  bool expected;
};

// clang-format off
const std::vector<OperatorCase> kOperatorCases = {
    {0, "abc", "abc", true}, {0, "abc", "abC", false}, {0, "", "", true},
    {1, "abc", "abd", true}, {1, "ab", "abc", true}, {1, "abc", "abc", false},
    {1, "\xE9", "z", false},  // bytes compare unsigned
    {2, "abd", "abc", true}, {2, "abc", "ab", true}, {2, "abc", "abc", false},
    {3, "abc", "abc", true}, {3, "abd", "abc", false},
    {4, "abc", "abc", true}, {4, "abb", "abc", false},
    {5, "abc", "abd", true}, {5, "abc", "abc", false},
    {6, "abcdef", "abc", true}, {6, "ab", "abc", false}, {6, "Abc", "abc", false},
    {7, "xxabc", "abc", true}, {7, "abcx", "abc", false},
    {8, "xabcx", "abc", true}, {8, "xabx", "abc", false}, {8, "x", "", true}, {8, "", "", false},
    {9, "ab", "abc", true}, {9, "bc", "abc", false}, {9, "", "abc", true},
    {10, "bc", "abc", true}, {10, "ab", "abc", false},
    {11, "b", "abc", true}, {11, "d", "abc", false}, {11, "", "", false}, {11, "x", "", false},
    {12, "ABC", "abc", true}, {12, "ABCD", "abc", false}, {12, "ab_", "AB_", true},
    {13, "_", "a", true}, {13, "_", "A", true}, {13, "a", "B", true}, {13, "b", "A", false},
    {14, "B", "a", true}, {14, "a", "A", false},
    {15, "A", "a", true}, {15, "b", "A", false},
    {16, "a", "A", true}, {16, "A", "b", false},
    {17, "ABC", "abd", true}, {17, "ABC", "abc", false},
    {18, "ABCdef", "abc", true}, {18, "AB", "abc", false},
    {19, "xxABC", "abc", true}, {19, "ABCx", "abc", false},
    {20, "xABCx", "abc", true}, {20, "", "", false}, {20, "x", "", true},
    {21, "ab", "abc", true}, {21, "AB", "abc", false},
    {22, "BC", "ABC", true}, {22, "bc", "ABC", false},
    {23, "B", "ABC", true}, {23, "b", "ABC", false}, {23, "x", "", false},
    {24, "abc", "a*", true}, {24, "xabc", "a*", false}, {24, "a.c", "a.c", true},
    {24, "abc", "a.c", false},
    {25, "xabcx", "b.", true}, {25, "ab", "^b", false}, {25, "anything", "(", false},
    {26, "abc", "abc", false}, {255, "abc", "abc", false},
};
// clang-format on

TEST(StringQueryFilterTest, EveryOperatorTestsTheItemAgainstTheValue) {
  // Each row gets its own filter, built from an archive whose value is v. It is tested against a
  // what-1 Message whose only item in "f" is s, with no node.
  for (const OperatorCase& c : kOperatorCases) {
    const std::string label = "op " + std::to_string(c.op) + " s='" + c.s + "' v='" + c.v + "'";
    const FilterPair pair = BuildBothWays(
        *MakeMessage(QUERY_FILTER_TYPE_STRING, StringArchive(c.op, c.v)));
    ExpectMatches(pair,
                  MakeMessage(1, [&](Message& m) { ASSERT_TRUE(m.AddString("f", c.s).IsOK()); }),
                  nullptr, c.expected, label);
  }
}

// Runs the same table through the node-name filter. The archive names field "ignored", the Message
// carries an unrelated "zzz", and s becomes the node's name, so each expected result can only come
// from the node.
TEST(StringQueryFilterTest, NodeNameUsesTheSameOperatorsOnTheNodesName) {
  for (const OperatorCase& c : kOperatorCases) {
    const std::string label = "op " + std::to_string(c.op) + " name='" + c.s + "' v='" + c.v + "'";
    const FilterPair pair = BuildBothWays(
        *MakeMessage(QUERY_FILTER_TYPE_NODENAME, StringArchive(c.op, c.v, nullptr, "ignored")));
    const FakeNode node(c.s, 0);
    // The Message's field "f" is not consulted.
    ExpectMatches(pair,
                  MakeMessage(1, [](Message& m) { ASSERT_TRUE(m.AddString("f", "zzz").IsOK()); }),
                  &node, c.expected, label);
    // With no node the filter never matches, even on rows whose expected result is true, such as
    // op 0 with two empty strings.
    ExpectMatches(pair, MakeMessage(1, nullptr), nullptr, false, label + " without a node");
  }
}

// When field "f" has no string at the filter's index, the second val item, if there is one, is
// compared in its place; an item that is present is compared instead. An int32 under "f" counts as
// no item, so the default "x" matches. An empty string still counts as a default.
TEST(StringQueryFilterTest, MissingItemsTakeTheDefault) {
  struct Case {
    const char* name;
    MessageSetup archive;
    MessageSetup message;
    bool expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"missing without default", StringArchive(0, "x"), nullptr, false},
      {"missing with default", StringArchive(0, "x", "x"), nullptr, true},
      {"the item wins over the default", StringArchive(0, "x", "x"),
       [](Message& m) { ASSERT_TRUE(m.AddString("f", "y").IsOK()); }, false},
      {"a field of another type is missing", StringArchive(0, "x", "x"),
       [](Message& m) { ASSERT_TRUE(m.AddInt32("f", 1).IsOK()); }, true},
      {"index 1", StringArchive(0, "b", nullptr, "f", 1),
       [](Message& m) {
         // There are two items under "f"; with idx 1 the filter compares the second one, "b",
         // against the value "b" and matches.
         ASSERT_TRUE(m.AddString("f", "a").IsOK());
         ASSERT_TRUE(m.AddString("f", "b").IsOK());
       }, true},
      {"index past the end", StringArchive(0, "b", nullptr, "f", 2),
       [](Message& m) {
         // Index 2 is past the two items and the archive has no default, so the item counts as
         // missing and nothing matches.
         ASSERT_TRUE(m.AddString("f", "a").IsOK());
         ASSERT_TRUE(m.AddString("f", "b").IsOK());
       }, false},
      {"the empty default is a default", StringArchive(0, "", ""), nullptr, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_STRING, c.archive));
    ExpectMatches(pair, MakeMessage(1, c.message), nullptr, c.expected, c.name);
  }
}

// Saving writes back the fields that were read, in the order idx, fn, val, op, and leaves idx out
// when it is zero. The node-name filter keeps its fn even though it never reads that field.
TEST(StringQueryFilterTest, SavesValueDefaultAndOperator) {
  struct Case {
    const char* name;
    uint32_t type;
    MessageSetup archive;
    std::vector<std::string> savedLayout;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"value and op 0", QUERY_FILTER_TYPE_STRING, StringArchive(0, "v"),
       {"fn:CSTR", "val:CSTR", "op:BYTE"}},
      {"index, default", QUERY_FILTER_TYPE_STRING, StringArchive(24, "v*", "d", "g", 2),
       {"idx:LONG", "fn:CSTR", "val:CSTR", "op:BYTE"}},
      {"node name", QUERY_FILTER_TYPE_NODENAME, StringArchive(25, "^n", "d"),
       {"fn:CSTR", "val:CSTR", "op:BYTE"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const MessageRef archive = MakeMessage(c.type, c.archive);
    const FilterPair pair = BuildBothWays(*archive);
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(saved->what, c.type) << c.name;
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    // Whole-Message equality also covers what FieldLayout does not show: the default as a second
    // val item and the op byte.
    EXPECT_TRUE(*saved == *archive) << c.name;
  }
}

// The filter keeps its built pattern between calls, so a reload must rebuild it. After "a*"
// becomes "b*", "abc" stops matching. Switching the op from 24 to 25 with the same "b*" changes
// the result again, so the rebuild depends on the op as well as on the value.
TEST(StringQueryFilterTest, ReloadingDropsTheBuiltPattern) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_STRING,
                                                         StringArchive(24, "a*")));
  ASSERT_TRUE(filter);
  const auto text = [](const char* s) {
    return MakeMessage(1, [&](Message& m) { ASSERT_TRUE(m.AddString("f", s).IsOK()); });
  };
  EXPECT_TRUE(filter->Matches(text("abc"), nullptr));
  EXPECT_TRUE(filter->Matches(text("a"), nullptr)) << "the kept pattern is reused";
  ASSERT_TRUE(filter->SetFromArchive(*MakeMessage(QUERY_FILTER_TYPE_STRING,
                                                  StringArchive(24, "b*"))).IsOK());
  EXPECT_TRUE(filter->Matches(text("bcd"), nullptr));
  EXPECT_FALSE(filter->Matches(text("abc"), nullptr));
  ASSERT_TRUE(filter->SetFromArchive(*MakeMessage(QUERY_FILTER_TYPE_STRING,
                                                  StringArchive(25, "b*"))).IsOK());
  EXPECT_TRUE(filter->Matches(text("abc"), nullptr)) << "a regular expression, found anywhere";
}

// A peer's archive once crashed the process with this pattern (the C library's back-reference
// matcher overflowed the stack on any Message) or spent seconds compiling it: the engine now
// refuses both, so they match nothing, default value or not.
TEST(StringQueryFilterTest, UnboundedRegularExpressionsFromPeersMatchNothing) {
  // Both archives carry the default "a". The first check covers the missing item, where a usable
  // default would otherwise be compared; the second covers a present item.
  for (const char* pattern : {"(|)(\\1\\1)*", "(a{1,255}){1,255}"}) {
    const FilterPair pair =
        BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_STRING, StringArchive(25, pattern, "a")));
    ExpectMatches(pair, MakeMessage(1, nullptr), nullptr, false, pattern);
    ExpectMatches(pair,
                  MakeMessage(1, [](Message& m) { ASSERT_TRUE(m.AddString("f", "aaaa").IsOK()); }),
                  nullptr, false, pattern);
  }
}

// SetFromArchive resets the default as well. An archive without a second val item leaves the
// filter with no default, so the empty Message that matched through "x" no longer does.
TEST(StringQueryFilterTest, ReloadingClearsTheDefault) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_STRING,
                                                         StringArchive(0, "x", "x")));
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->Matches(MakeMessage(1, nullptr), nullptr));
  ASSERT_TRUE(filter->SetFromArchive(*MakeMessage(QUERY_FILTER_TYPE_STRING,
                                                  StringArchive(0, "x"))).IsOK());
  EXPECT_FALSE(filter->Matches(MakeMessage(1, nullptr), nullptr));
}

}  // namespace
}  // namespace kit
