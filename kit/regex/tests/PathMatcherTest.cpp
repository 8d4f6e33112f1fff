/*
 * Tests PathMatcher, which stores slash-separated path patterns as entries keyed by their text.
 * Each entry holds a queue of per-clause string matchers and an optional query filter. Free
 * functions measure a path's depth, find a clause and apply a prefix. PutPathString,
 * PutPathsFromMatcher and PutPathsFromMessage add entries; SetFilterForEntry, RemovePathString and
 * Clear change them. MatchesPath checks a path against the clauses and, when a Message is given,
 * against the filters. The tests also fix the filter count, entry order and entry text, and check
 * that a failed put changes nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/regex/PathMatcher.h"
#include "kit/regex/StringMatcherQueue.h"
#include "kit/regex/tests/QueryFilterTesting.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using namespace testing_support;

// Keys come in the matcher's iteration order, which the tests expect to be insertion order, with a
// replaced key keeping its place.
std::vector<std::string> Keys(const PathMatcher& matcher) {
  std::vector<std::string> keys;
  for (auto entry : matcher.GetEntries()) keys.push_back(entry.key.StdString());
  return keys;
}

// A missing key fails the expectation but returns a static empty entry, so the test can continue
// without a null dereference.
const PathPatternEntry& EntryOf(const PathMatcher& matcher, const char* key) {
  const PathPatternEntry* entry = matcher.GetEntries().Get(key);
  EXPECT_NE(entry, nullptr) << key;
  static const PathPatternEntry kNone;
  return entry != nullptr ? *entry : kNone;
}

// A filter that passes Messages whose what code is `what`.
ConstQueryFilterRef WhatIs(uint32_t what) {
  // Only "min" is set; later tests show the filter passes what and refuses what + 1.
  return BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_WHATCODE, [&](Message& m) {
    ASSERT_TRUE(m.AddInt32("min", static_cast<int32_t>(what)).IsOK());
  }));
}

// One leading slash is skipped, and each remaining slash adds a clause except a trailing one. So
// "a/" and "a" both have depth 1, "a//" has 2, and "a//b" has 3 because of its empty middle
// clause. An empty or null path and "/" have depth 0, while "//" has 1.
TEST(PathMatcherTest, DepthCountsClausesAfterOneLeadingSlash) {
  struct Case {
    const char* path;
    uint32_t depth;
  };
  const std::vector<Case> cases = {{"", 0},    {"/", 0},     {"a", 1},      {"/a", 1},
                                   {"a/", 1},  {"a/b", 2},   {"/a/b", 2},   {"a//b", 3},
                                   {"//", 1},  {"a//", 2},   {"a/b/c/", 3}, {"/a/b/c/d", 4}};
  for (const Case& c : cases) EXPECT_EQ(GetPathDepth(c.path), c.depth) << "'" << c.path << "'";
  EXPECT_EQ(GetPathDepth(nullptr), 0u);
}

// Clauses are counted from the very start of the path, so the leading slash of "/a/b" makes an
// empty clause 0 and depth 1 starts at "a/b". A negative depth acts as 0. A depth past the last
// clause gives a null start and empty text. An empty clause, such as depth 1 of "a/", gives an
// empty string rather than null. The start runs to the end of the path, while the text stops at
// the next slash.
TEST(PathMatcherTest, ClauseStartAndTextFindTheDepthThClause) {
  struct Case {
    int32_t depth;
    const char* path;
    const char* start;  // null: none
    const char* text;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, "a/b/c", "a/b/c", "a"}, {-3, "a/b", "a/b", "a"}, {1, "a/b/c", "b/c", "b"},
      {2, "a/b/c", "c", "c"}, {3, "a/b/c", nullptr, ""}, {1, "/a/b", "a/b", "a"},
      {1, "a//b", "/b", ""}, {2, "a//b", "b", "b"}, {1, "a/", "", ""}, {0, "", "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const char* start = GetPathClauseStart(c.depth, c.path);
    // Null in the table means no clause is expected, so only then is a null start accepted.
    if (c.start == nullptr) {
      EXPECT_EQ(start, nullptr) << c.depth << " '" << c.path << "'";
    } else {
      ASSERT_NE(start, nullptr) << c.depth << " '" << c.path << "'";
      EXPECT_STREQ(start, c.start) << c.depth << " '" << c.path << "'";
    }
    EXPECT_EQ(GetPathClauseText(c.depth, c.path).StdString(), c.text)
        << c.depth << " '" << c.path << "'";
  }
}

// A relative path gets the prefix and a slash in front. An absolute path loses one leading slash
// and gets no prefix, so "//x" becomes "/x". An empty path or "/" ends up empty, and a null or
// empty prefix leaves a relative path unchanged.
TEST(PathMatcherTest, PrefixAppliesOnlyToRelativePaths) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"", "*/*", ""},         {"x/y", "*/*", "*/*/x/y"}, {"/h/s/x", "*/*", "h/s/x"},
      {"/", "*/*", ""},        {"x", nullptr, "x"},       {"/x", nullptr, "x"},
      {"x", "", "x"},          {"//x", "p", "/x"},
  };
  for (const Case& c : cases) {
    String path(c.path);
    ApplyPathPrefix(path, c.prefix);
    EXPECT_EQ(path.StdString(), c.expected) << "'" << c.path << "'";
  }
}

// PutPathString uses the path text as the key and splits it at every slash, leading and trailing
// ones included, so "/a" gets an empty first clause. A lone "*" clause gets no matcher and prints
// as "(null)". Every other clause, even "x*,y" or "<1-5>", gets one simple matcher holding the
// clause text. Without a filter, the entry text is the clause text inside "Parser=[...]".
TEST(PathMatcherTest, PutSplitsEveryClauseAndStarsCostNoMatcher) {
  struct Case {
    const char* path;
    std::vector<const char*> clauses;  // null: a "*" clause
    const char* text;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"*/*/x", {nullptr, nullptr, "x"}, "(null) (null) x"},
      {"a/b/", {"a", "b", ""}, "a b "},
      {"/a", {"", "a"}, " a"},
      {"a//b", {"a", "", "b"}, "a  b"},
      {"x*,y", {"x*,y"}, "x*,y"},
      {"<1-5>/*z", {"<1-5>", "*z"}, "<1-5> *z"},
  };
  // clang-format on
  for (const Case& c : cases) {
    PathMatcher matcher;
    ASSERT_TRUE(matcher.PutPathString(c.path, ConstQueryFilterRef()).IsOK()) << c.path;
    EXPECT_EQ(Keys(matcher), std::vector<std::string>{c.path});
    const PathPatternEntry& entry = EntryOf(matcher, c.path);
    ASSERT_TRUE(entry.GetClauses()) << c.path;
    const Queue<StringMatcherRef>& matchers = entry.GetClauses()->GetMatchers();
    ASSERT_EQ(matchers.GetNumItems(), c.clauses.size()) << c.path;
    // The queue and c.clauses were already checked to have the same size, so indexing both stays
    // in range.
    for (uint32_t i = 0; i < matchers.GetNumItems(); ++i) {
      if (c.clauses[i] == nullptr) {
        EXPECT_FALSE(matchers[i]) << c.path << " clause " << i;
      } else {
        ASSERT_TRUE(matchers[i]) << c.path << " clause " << i;
        EXPECT_EQ(matchers[i]->GetPattern().StdString(), c.clauses[i]);
        EXPECT_TRUE(matchers[i]->IsSimple());
      }
    }
    EXPECT_EQ(entry.GetClauses()->ToString().StdString(), c.text) << c.path;
    EXPECT_EQ(entry.ToString().StdString(), std::string("Parser=[") + c.text + "]") << c.path;
  }
}

TEST(PathMatcherTest, PatternsMatchPathsOfExactlyTheirDepth) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a/*", "a/b", true}, {"a/*", "/a/b", true}, {"a/*", "a", false}, {"a/*", "a/b/c", false},
      {"a/*", "a/b/", true}, {"a/*", "b/b", false},
      {"*/*/x", "h/s/x", true}, {"*/*/x", "/h/s/y", false},
      {"a/b/", "a/b/", false}, {"a/b/", "a/b//", true}, {"a/b/", "a/b/c", false},
      {"a//b", "a//b", true}, {"a//b", "a/x/b", false},
      {"x?z/<2-4>", "xyz/3", true}, {"x?z/<2-4>", "xyz/5", false},
      {"a,b/c", "b/c", true}, {"a,b/c", "ab/c", false},
      {"~a/c", "b/c", true}, {"~a/c", "a/c", false},
      {"a", "", false}, {"a", "/", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    PathMatcher matcher;
    ASSERT_TRUE(matcher.PutPathString(c.pattern, ConstQueryFilterRef()).IsOK()) << c.pattern;
    // With a null Message and a null node, only the clauses decide.
    EXPECT_EQ(matcher.MatchesPath(c.path, nullptr, nullptr), c.expected)
        << "'" << c.pattern << "' on '" << c.path << "'";
  }
}

// An empty path returns OK, with or without a prefix, but stores nothing. So no filter is counted
// and the empty path matches nothing.
TEST(PathMatcherTest, EmptyPathIsAcceptedAndAddsNothing) {
  PathMatcher matcher;
  EXPECT_TRUE(matcher.PutPathString("", WhatIs(1)).IsOK());
  EXPECT_TRUE(matcher.PutPathString("", WhatIs(1), "*/*").IsOK());
  EXPECT_TRUE(matcher.GetEntries().IsEmpty());
  EXPECT_EQ(matcher.GetFilterCount(), 0u);
  EXPECT_FALSE(matcher.MatchesPath("", nullptr, nullptr));
}

TEST(PathMatcherTest, PutWithPrefixStoresTheAdjustedText) {
  PathMatcher matcher;
  ASSERT_TRUE(matcher.PutPathString("x/y", ConstQueryFilterRef(), "*/*").IsOK());
  ASSERT_TRUE(matcher.PutPathString("/h/s/x", ConstQueryFilterRef(), "*/*").IsOK());
  EXPECT_EQ(Keys(matcher), (std::vector<std::string>{"*/*/x/y", "h/s/x"}));
  EXPECT_TRUE(matcher.MatchesPath("/any/session/x/y", nullptr, nullptr));
  EXPECT_TRUE(matcher.MatchesPath("h/s/x", nullptr, nullptr));
  EXPECT_FALSE(matcher.MatchesPath("x/y", nullptr, nullptr));
  EXPECT_EQ(matcher.RemovePathString("x"), DataNotFound);
  EXPECT_EQ(matcher.RemovePathString("x/y"), DataNotFound) << "only the stored text is removed";
}

// A put that fails, through a bad pattern or a failed allocation, must leave the keys, the filter
// count, the "a/b" entry's filter object and its matching unchanged.
TEST(PathMatcherTest, FailedPutLeavesTheMatcherUnchanged) {
  PathMatcher matcher;
  ASSERT_TRUE(matcher.PutPathString("a/b", WhatIs(1)).IsOK());
  ASSERT_TRUE(matcher.PutPathString("c", ConstQueryFilterRef()).IsOK());
  const std::vector<std::string> before = Keys(matcher);
  const QueryFilter* filterBefore = EntryOf(matcher, "a/b").GetFilter().get();

  // An unclosed "(", and with a prefix an unclosed "[", are refused with BadArgument.
  EXPECT_EQ(matcher.PutPathString("a/(", WhatIs(2)), BadArgument);
  EXPECT_EQ(matcher.PutPathString("x/y/[z", WhatIs(2), "*/*"), BadArgument);
  // Raw clauses from peers that the C library could not match or compile in bounded time.
  EXPECT_EQ(matcher.PutPathString("`(|)(\\1\\1)*", WhatIs(2)), BadArgument);
  EXPECT_EQ(matcher.PutPathString("a/`(a{1,255}){1,255}", WhatIs(2)), BadArgument);
  // The clause list, then each clause's matcher, is taken from a pool.
  for (uint32_t numToSkip = 0; numToSkip < 3; ++numToSkip) {
    // The allocation failure is logged as a critical error; the capture keeps it off the console
    // and lets the test look for it.
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    // Stepping numToSkip from 0 to 2 moves the failing take across the three that "a/b" needs: the
    // list and one matcher per clause. Each of these puts must return OutOfMemory.
    ObjectPoolFailureInjection::Scope noMemory(1, numToSkip);
    EXPECT_EQ(matcher.PutPathString("a/b", ConstQueryFilterRef()), OutOfMemory) << numToSkip;
    EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE")) << numToSkip;
  }
  EXPECT_EQ(Keys(matcher), before);
  EXPECT_EQ(matcher.GetFilterCount(), 1u);
  EXPECT_EQ(EntryOf(matcher, "a/b").GetFilter().get(), filterBefore);
  EXPECT_TRUE(matcher.MatchesPath("a/b", nullptr, nullptr));
}

// The steps run in order on one matcher. After each step, the status is checked, and
// GetFilterCount is checked against a count made by walking the entries. In the merge step,
// other's "a" (no filter) replaces the "a" holding filterB and "o1" adds filterA, so the count
// stays 1. Failed steps, such as setting a filter on the missing "z" or removing "b" a second
// time, leave the count unchanged.
TEST(PathMatcherTest, FilterCountFollowsEveryChange) {
  PathMatcher matcher;
  struct Step {
    const char* name;
    std::function<Status()> change;
    Status expectedStatus;
    uint32_t expectedCount;
  };
  // An empty ref, used to mean no filter.
  const ConstQueryFilterRef none;
  const ConstQueryFilterRef filterA = WhatIs(1);
  const ConstQueryFilterRef filterB = WhatIs(2);
  PathMatcher other;
  ASSERT_TRUE(other.PutPathString("o1", filterA).IsOK());
  ASSERT_TRUE(other.PutPathString("a", none).IsOK());
  // clang-format off
  const std::vector<Step> steps = {
      {"put a with a filter", [&] { return matcher.PutPathString("a", filterA); }, StatusOK, 1},
      {"put b without", [&] { return matcher.PutPathString("b", none); }, StatusOK, 1},
      {"replace a, filter to filter", [&] { return matcher.PutPathString("a", filterB); },
       StatusOK, 1},
      {"replace b, none to filter", [&] { return matcher.PutPathString("b", filterA); },
       StatusOK, 2},
      {"replace a, filter to none", [&] { return matcher.PutPathString("a", none); }, StatusOK, 1},
      {"set filter on a", [&] { return matcher.SetFilterForEntry("a", filterA); }, StatusOK, 2},
      {"set filter on a again", [&] { return matcher.SetFilterForEntry("a", filterB); },
       StatusOK, 2},
      {"clear filter on b", [&] { return matcher.SetFilterForEntry("b", none); }, StatusOK, 1},
      {"set filter on a missing entry", [&] { return matcher.SetFilterForEntry("z", filterA); },
       DataNotFound, 1},
      {"remove a (filtered)", [&] { return matcher.RemovePathString("a"); }, StatusOK, 0},
      {"remove b (plain)", [&] { return matcher.RemovePathString("b"); }, StatusOK, 0},
      {"remove a missing entry", [&] { return matcher.RemovePathString("b"); }, DataNotFound, 0},
      {"put a filtered again", [&] { return matcher.PutPathString("a", filterB); }, StatusOK, 1},
      {"take the other matcher's entries (replacing a)",
       [&] { return matcher.PutPathsFromMatcher(other); }, StatusOK, 1},
      {"put c filtered", [&] { return matcher.PutPathString("c", filterB); }, StatusOK, 2},
      {"clear", [&] { matcher.Clear(); return StatusOK; }, StatusOK, 0},
  };
  // clang-format on
  for (const Step& step : steps) {
    EXPECT_EQ(step.change(), step.expectedStatus) << step.name;
    EXPECT_EQ(matcher.GetFilterCount(), step.expectedCount) << step.name;
    uint32_t counted = 0;
    for (auto entry : matcher.GetEntries()) counted += entry.value.GetFilter() ? 1u : 0u;
    EXPECT_EQ(matcher.GetFilterCount(), counted) << step.name << ": the count is the truth";
  }
  // The last step was Clear, so no entries remain.
  EXPECT_TRUE(matcher.GetEntries().IsEmpty());
}

// Entries from source are placed after the target's own entries, in source order. The target
// shares the source's clause queue and filter objects rather than building new ones.
TEST(PathMatcherTest, PutPathsFromMatcherSharesClausesAndFiltersInOrder) {
  PathMatcher source;
  ASSERT_TRUE(source.PutPathString("b/*", WhatIs(1)).IsOK());
  ASSERT_TRUE(source.PutPathString("a", ConstQueryFilterRef()).IsOK());
  PathMatcher target;
  ASSERT_TRUE(target.PutPathString("z", ConstQueryFilterRef()).IsOK());
  ASSERT_TRUE(target.PutPathsFromMatcher(source).IsOK());
  EXPECT_EQ(Keys(target), (std::vector<std::string>{"z", "b/*", "a"}));
  EXPECT_EQ(EntryOf(target, "b/*").GetClauses().get(), EntryOf(source, "b/*").GetClauses().get());
  EXPECT_EQ(EntryOf(target, "b/*").GetFilter().get(), EntryOf(source, "b/*").GetFilter().get());
  EXPECT_EQ(target.GetFilterCount(), 1u);
}

// The second put replaces the filter but keeps the key in its first position, ahead of "c".
TEST(PathMatcherTest, PuttingAPathTwiceKeepsOneEntryWithTheSecondFilter) {
  PathMatcher matcher;
  const ConstQueryFilterRef first = WhatIs(1);
  const ConstQueryFilterRef second = WhatIs(2);
  ASSERT_TRUE(matcher.PutPathString("a/b", first).IsOK());
  ASSERT_TRUE(matcher.PutPathString("c", ConstQueryFilterRef()).IsOK());
  ASSERT_TRUE(matcher.PutPathString("a/b", second).IsOK());
  EXPECT_EQ(Keys(matcher), (std::vector<std::string>{"a/b", "c"}));
  EXPECT_EQ(EntryOf(matcher, "a/b").GetFilter().get(), second.get());
  EXPECT_EQ(matcher.GetFilterCount(), 1u);
}

TEST(PathMatcherTest, FiltersDecideOnlyWhenAMessageIsGiven) {
  PathMatcher matcher;
  ASSERT_TRUE(matcher.PutPathString("a/*", WhatIs(1)).IsOK());
  ASSERT_TRUE(matcher.PutPathString("*/b", WhatIs(2)).IsOK());
  ASSERT_TRUE(matcher
                  .PutPathString("n/*", BuildFilter(*MakeMessage(
                                            QUERY_FILTER_TYPE_NODENAME,
                                            [](Message& m) {
                                              ASSERT_TRUE(m.AddString("fn", "").IsOK());
                                              ASSERT_TRUE(m.AddString("val", "x*").IsOK());
                                              ASSERT_TRUE(m.AddInt8("op", 24).IsOK());
                                            })))
                  .IsOK());
  const FakeNode node("xy", 0);
  struct Case {
    const char* name;
    const char* path;
    uint32_t what;  // 0: no Message
    const QueryFilterNode* node;
    bool expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no Message: the clauses decide", "a/c", 0, nullptr, true},
      {"the filter passes", "a/c", 1, nullptr, true},
      {"the filter refuses", "a/c", 3, nullptr, false},
      {"first entry refuses, second passes", "a/b", 2, nullptr, true},
      {"both refuse", "a/b", 3, nullptr, false},
      {"the node reaches the filter", "n/q", 9, &node, true},
      {"no node: the node-name filter refuses", "n/q", 9, nullptr, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A what code of 0 means no Message, so a null ref is passed.
    const MessageRef message = c.what != 0 ? MakeMessage(c.what, nullptr) : MessageRef();
    EXPECT_EQ(matcher.MatchesPath(c.path, message.get(), c.node), c.expected) << c.name;
  }
}

// PutPathsFromMessage takes each string in field "p", applies the prefix, and gives path i the
// filter built from archive i of field "f". When there are fewer archives than paths, the
// remaining paths use the last archive: with two archives, p1 gets archive 0 and p2 and p3 get
// archive 1. An archive that does not build gives its path no filter. Fields of the wrong type add
// nothing. A bad path makes the call return BadArgument, but the other paths still go in.
TEST(PathMatcherTest, PathsFromAMessageInheritTheNearestEarlierFilter) {
  struct Case {
    const char* name;
    MessageSetup message;
    Status expectedStatus;
    // per stored key: the what code its filter passes, 0 for no filter
    std::vector<std::pair<std::string, uint32_t>> expected;
  };
  const auto whatArchive = [](uint32_t what) {
    return MakeMessage(QUERY_FILTER_TYPE_WHATCODE, [=](Message& m) {
      ASSERT_TRUE(m.AddInt32("min", static_cast<int32_t>(what)).IsOK());
    });
  };
  // An archive whose what code builds no filter; the cases rely only on that build failing.
  const auto unbuildable = [] { return MakeMessage(0x71666C43, nullptr); };
  // clang-format off
  const std::vector<Case> cases = {
      {"one archive serves all three paths",
       [&](Message& m) {
         ASSERT_TRUE(m.AddString("p", "p1").IsOK());
         ASSERT_TRUE(m.AddString("p", "p2").IsOK());
         ASSERT_TRUE(m.AddString("p", "p3").IsOK());
         ASSERT_TRUE(m.AddMessage("f", whatArchive(5)).IsOK());
       },
       StatusOK, {{"*/*/p1", 5}, {"*/*/p2", 5}, {"*/*/p3", 5}}},
      {"an unbuildable archive gives no filter",
       [&](Message& m) {
         ASSERT_TRUE(m.AddString("p", "p1").IsOK()); ASSERT_TRUE(m.AddString("p", "p2").IsOK());
         ASSERT_TRUE(m.AddMessage("f", whatArchive(5)).IsOK());
         ASSERT_TRUE(m.AddMessage("f", unbuildable()).IsOK());
       },
       StatusOK, {{"*/*/p1", 5}, {"*/*/p2", 0}}},
      {"a later archive takes over",
       [&](Message& m) {
         ASSERT_TRUE(m.AddString("p", "p1").IsOK());
         ASSERT_TRUE(m.AddString("p", "p2").IsOK());
         ASSERT_TRUE(m.AddString("p", "p3").IsOK());
         ASSERT_TRUE(m.AddMessage("f", whatArchive(5)).IsOK());
         ASSERT_TRUE(m.AddMessage("f", whatArchive(6)).IsOK());
       },
       StatusOK, {{"*/*/p1", 5}, {"*/*/p2", 6}, {"*/*/p3", 6}}},
      {"no filter field", [](Message& m) {
        ASSERT_TRUE(m.AddString("p", "/abs").IsOK());
      }, StatusOK, {{"abs", 0}}},
      {"a filter field of another type holds no archives",
       [](Message& m) {
         ASSERT_TRUE(m.AddString("p", "p1").IsOK());
         ASSERT_TRUE(m.AddString("f", "x").IsOK());
       },
       StatusOK, {{"*/*/p1", 0}}},
      {"a path field of another type puts nothing", [](Message& m) {
        ASSERT_TRUE(m.AddInt32("p", 1).IsOK());
      },
       StatusOK, {}},
      {"a bad path fails, the others go in",
       [&](Message& m) {
         ASSERT_TRUE(m.AddString("p", "p1").IsOK());
         ASSERT_TRUE(m.AddString("p", "b(d").IsOK());
         ASSERT_TRUE(m.AddString("p", "/p3").IsOK());
         ASSERT_TRUE(m.AddMessage("f", whatArchive(5)).IsOK());
       },
       BadArgument, {{"*/*/p1", 5}, {"p3", 5}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    PathMatcher matcher;
    EXPECT_EQ(matcher.PutPathsFromMessage("p", "f", *MakeMessage(1, c.message), "*/*"),
              c.expectedStatus)
        << c.name;
    std::vector<std::string> expectedKeys;
    uint32_t expectedFilters = 0;
    // A filter must exist exactly when what is non-zero, and it must pass what and refuse what +
    // 1, which shows the archive it came from.
    for (const auto& [key, what] : c.expected) {
      expectedKeys.push_back(key);
      const ConstQueryFilterRef& filter = EntryOf(matcher, key.c_str()).GetFilter();
      EXPECT_EQ(static_cast<bool>(filter), what != 0) << c.name << " " << key;
      if (!filter || what == 0) continue;
      ++expectedFilters;
      EXPECT_TRUE(filter->Matches(MakeMessage(what, nullptr), nullptr)) << c.name << " " << key;
      EXPECT_FALSE(filter->Matches(MakeMessage(what + 1, nullptr), nullptr)) << c.name;
    }
    EXPECT_EQ(Keys(matcher), expectedKeys) << c.name;
    // The keys must come in path order with no extra entries, and the filter count must match the
    // filters found.
    EXPECT_EQ(matcher.GetFilterCount(), expectedFilters) << c.name;
  }
}

// With a null filter field name no filter is taken, even though "f" holds an archive, and a null
// prefix leaves "a" unchanged.
TEST(PathMatcherTest, PathsFromAMessageWithoutFilterFieldName) {
  PathMatcher matcher;
  const MessageRef message = MakeMessage(1, [](Message& m) {
    ASSERT_TRUE(m.AddString("p", "a").IsOK());
    ASSERT_TRUE(m.AddMessage("f", AlwaysArchive()).IsOK());
  });
  EXPECT_TRUE(matcher.PutPathsFromMessage("p", nullptr, *message, nullptr).IsOK());
  EXPECT_EQ(Keys(matcher), std::vector<std::string>{"a"});
  EXPECT_EQ(matcher.GetFilterCount(), 0u);
}

// An entry's text is the clause text inside "Parser=[...]", followed by " filter=%p" when a filter
// is set. With no clause queue only "filter=%p" remains, with no leading space, and an empty entry
// prints nothing.
TEST(PathMatcherTest, EntryTextNamesTheFilterObject) {
  PathMatcher matcher;
  const ConstQueryFilterRef filter = WhatIs(1);
  ASSERT_TRUE(matcher.PutPathString("a/*", filter).IsOK());
  const std::string expected = "Parser=[a (null)]" +
                               String::Format(" filter=%p", static_cast<const void*>(filter.get()))
                                   .StdString();
  EXPECT_EQ(EntryOf(matcher, "a/*").ToString().StdString(), expected);
  EXPECT_EQ(PathPatternEntry(StringMatcherQueueRef(), filter).ToString().StdString(),
            String::Format("filter=%p", static_cast<const void*>(filter.get())).StdString());
  EXPECT_EQ(PathPatternEntry().ToString().StdString(), "");
}

}  // namespace
}  // namespace kit
