/*
 * Tests the filters over a list of children: min-match and max-match with their thresholds, and
 * xor. Probe children record their ids in probe->evaluations, so each case checks both the result
 * and which children ran, in order. Other tests cover what a save writes, appending to an archive
 * that already holds "kid" items, a failing child save, a "kid" field of another type and
 * reloading over existing children.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/MaximumThresholdQueryFilter.h"
#include "kit/regex/MinimumThresholdQueryFilter.h"
#include "kit/regex/MultiQueryFilter.h"
#include "kit/regex/XorQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

// -1 lies outside every uint32 threshold, so the int64 columns can use it to mean "no field".
constexpr int64_t kNoThreshold = -1;

// A multi-filter over probe children with the given results (ids 0, 1, ...).
MessageRef ProbeMultiArchive(uint32_t type, int64_t threshold, const std::vector<bool>& results) {
  return MakeMessage(type, [&](Message& m) {
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(m.AddMessage("kid", ProbeArchive(results[i], static_cast<int32_t>(i))).IsOK());
    }
    if (threshold != kNoThreshold) {
      const char* name = type == QUERY_FILTER_TYPE_MINMATCH ? "min" : "max";
      // The threshold goes through uint32 to int32 and keeps its 32-bit pattern: 0xFFFFFFFF is
      // stored as -1 and 0xFFFFFFFE as -2.
      ASSERT_TRUE(m.AddInt32(name, static_cast<int32_t>(static_cast<uint32_t>(threshold))).IsOK());
    }
  });
}

// Per these cases, with threshold k, min-match needs more than k matches and max-match allows at
// most k. A threshold at or above the child count acts as count minus one: min 0xFFFFFFFE over two
// children needs both, and max 5 over three fails only when all three match. Evaluation stops once
// the outcome is settled, as in min 2 over (F,F,T,T): only two children remain, but three matches
// are needed.
TEST(MultiQueryFilterTest, ThresholdsDecideAndStopAsSoonAsTheOutcomeIsSettled) {
  struct Case {
    const char* name;
    uint32_t type;
    int64_t threshold;  // kNoThreshold: the archive has no threshold field
    std::vector<bool> children;
    bool expected;
    std::vector<int32_t> evaluated;  // the children evaluated, in order
  };
  const uint32_t kMin = QUERY_FILTER_TYPE_MINMATCH;
  const uint32_t kMax = QUERY_FILTER_TYPE_MAXMATCH;
  const uint32_t kXor = QUERY_FILTER_TYPE_XOR;
  // clang-format off
  const std::vector<Case> cases = {
      {"min default: all must match", kMin, kNoThreshold, {true, false}, false, {0, 1}},
      {"min default: a first false settles it", kMin, kNoThreshold, {false, true}, false, {0}},
      {"min default: (T,T,T)", kMin, kNoThreshold, {true, true, true}, true, {0, 1, 2}},
      {"min 0: one match is enough and ends the walk", kMin, 0, {true, false}, true, {0}},
      {"min 0: the last child decides", kMin, 0, {false, false, true}, true, {0, 1, 2}},
      {"min 0: none match", kMin, 0, {false, false}, false, {0, 1}},
      {"min: an empty list matches", kMin, kNoThreshold, {}, true, {}},
      {"min 1: stops at the second match", kMin, 1, {true, false, true, true}, true, {0, 1, 2}},
      {"min 2: too few children left", kMin, 2, {false, false, true, true}, false, {0, 1}},
      {"min 0xFFFFFFFE over two children: both", kMin, 0xFFFFFFFE, {true, true}, true, {0, 1}},
      {"max default: no child may match", kMax, kNoThreshold, {false, false}, true, {0, 1}},
      {"max default: (T,F) fails at once", kMax, kNoThreshold, {true, false}, false, {0}},
      {"max 5 over (T,T,F)", kMax, 5, {true, true, false}, true, {0, 1, 2}},
      {"max 5 over (T,T,T)", kMax, 5, {true, true, true}, false, {0, 1, 2}},
      {"max 0xFFFFFFFF: not all may match", kMax, 0xFFFFFFFF, {true, false}, true, {0, 1}},
      {"max 0xFFFFFFFF over (F,T) stops early", kMax, 0xFFFFFFFF, {false, true}, true, {0}},
      {"max: an empty list does not match", kMax, kNoThreshold, {}, false, {}},
      {"xor (T,T,T) is odd", kXor, kNoThreshold, {true, true, true}, true, {0, 1, 2}},
      {"xor (T,T) is even", kXor, kNoThreshold, {true, true}, false, {0, 1}},
      {"xor evaluates everything", kXor, kNoThreshold, {true, false, false, false}, true,
       {0, 1, 2, 3}},
      {"xor: an empty list does not match", kXor, kNoThreshold, {}, false, {}},
  };
  // clang-format on
  ScopedProbeFactory probe;
  // One Message, with what 1 and no fields, is tested against every case.
  const MessageRef message = MakeMessage(1, nullptr);
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*ProbeMultiArchive(c.type, c.threshold, c.children));
    ASSERT_TRUE(pair.direct && pair.rebuilt) << c.name;
    for (const QueryFilterRef& filter : {pair.direct, pair.rebuilt}) {
      // Cleared before each filter, so both filters of the pair must show the same evaluation
      // order on their own.
      probe->evaluations.clear();
      EXPECT_EQ(filter->Matches(message, nullptr), c.expected) << c.name;
      EXPECT_EQ(probe->evaluations, c.evaluated) << c.name;
    }
  }
}

// A min threshold of 0xFFFFFFFF and a max of 0 are the defaults and are not saved. Any other value
// is written after the children, even when there are none, which is why the expected archive is
// rebuilt from savedThreshold.
TEST(MultiQueryFilterTest, SavesChildrenInOrderThenTheThresholdWhenNotDefault) {
  struct Case {
    const char* name;
    uint32_t type;
    int64_t threshold;
    std::vector<bool> children;
    std::vector<std::string> savedLayout;
    int64_t savedThreshold;  // the threshold field the saved archive holds
  };
  const uint32_t kMin = QUERY_FILTER_TYPE_MINMATCH;
  const uint32_t kMax = QUERY_FILTER_TYPE_MAXMATCH;
  // clang-format off
  const std::vector<Case> cases = {
      {"min default", kMin, 0xFFFFFFFF, {true, false}, {"kid:MSGG"}, kNoThreshold},
      {"min 0", kMin, 0, {true}, {"kid:MSGG", "min:LONG"}, 0},
      {"max default", kMax, 0, {false, true}, {"kid:MSGG"}, kNoThreshold},
      {"max 3", kMax, 3, {false}, {"kid:MSGG", "max:LONG"}, 3},
      {"no children, max 3", kMax, 3, {}, {"max:LONG"}, 3},
      {"xor", QUERY_FILTER_TYPE_XOR, kNoThreshold, {true, true, false}, {"kid:MSGG"}, kNoThreshold},
      {"empty xor", QUERY_FILTER_TYPE_XOR, kNoThreshold, {}, {}, kNoThreshold},
  };
  // clang-format on
  ScopedProbeFactory probe;
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*ProbeMultiArchive(c.type, c.threshold, c.children));
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(saved->what, c.type) << c.name;
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    EXPECT_TRUE(*saved == *ProbeMultiArchive(c.type, c.savedThreshold, c.children)) << c.name;
  }
}

// The archive starts with what 0 and one probe "kid" item. Saving sets what to xor and appends
// Always then Never after that item, for exactly three items.
TEST(MultiQueryFilterTest, SavingAppendsChildrenAfterExistingKidItems) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_XOR, [](Message& m) {
    ASSERT_TRUE(m.AddMessage("kid", AlwaysArchive()).IsOK());
    ASSERT_TRUE(m.AddMessage("kid", NeverArchive()).IsOK());
  }));
  ASSERT_TRUE(filter);
  const MessageRef archive = MakeMessage(
      0, [](Message& m) { ASSERT_TRUE(m.AddMessage("kid", ProbeArchive(true, 9)).IsOK()); });
  ASSERT_TRUE(filter->SaveToArchive(*archive).IsOK());
  EXPECT_EQ(archive->what, QUERY_FILTER_TYPE_XOR);
  ConstMessageRef kid;
  ASSERT_TRUE(archive->FindMessage("kid", 0, kid).IsOK());
  EXPECT_EQ(kid->what, kProbeFilterType) << "the old item stays first";
  ASSERT_TRUE(archive->FindMessage("kid", 1, kid).IsOK());
  EXPECT_TRUE(*kid == *AlwaysArchive());
  ASSERT_TRUE(archive->FindMessage("kid", 2, kid).IsOK());
  EXPECT_TRUE(*kid == *NeverArchive());
  EXPECT_FALSE(archive->FindMessage("kid", 3, kid).IsOK());
}

// For each of the three types, one child that cannot be saved among saveable ones makes the whole
// save return BadArgument.
TEST(MultiQueryFilterTest, AChildThatCannotBeSavedFailsTheSave) {
  ScopedProbeFactory probe;
  for (const uint32_t type :
       {QUERY_FILTER_TYPE_MINMATCH, QUERY_FILTER_TYPE_MAXMATCH, QUERY_FILTER_TYPE_XOR}) {
    const QueryFilterRef filter = BuildFilter(*MakeMessage(type, [](Message& m) {
      ASSERT_TRUE(m.AddMessage("kid", AlwaysArchive()).IsOK());
      ASSERT_TRUE(m.AddMessage("kid", UnsaveableProbeArchive()).IsOK());
    }));
    ASSERT_TRUE(filter) << TypeCodeText(type);
    const MessageRef archive = GetMessageFromPool();
    EXPECT_EQ(filter->SaveToArchive(*archive), BadArgument) << TypeCodeText(type);
  }
}

// A "kid" field that holds a string yields no children rather than an error, and the resulting
// empty min-match list matches.
TEST(MultiQueryFilterTest, KidFieldOfAnotherTypeMeansNoChildren) {
  const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_MINMATCH, [](Message& m) {
    ASSERT_TRUE(m.AddString("kid", "not an archive").IsOK());
  }));
  ASSERT_TRUE(pair.direct);
  EXPECT_EQ(static_cast<const MultiQueryFilter&>(*pair.direct).GetChildren().GetNumItems(), 0u);
  ExpectMatches(pair, MakeMessage(1, nullptr), nullptr, true, "an empty min-match list matches");
}

// Reloading swaps the Never child for Always: one child remains, and the result flips from false
// to true.
TEST(MultiQueryFilterTest, ReloadingReplacesTheChildren) {
  const QueryFilterRef filter =
      BuildFilter(*MakeMessage(QUERY_FILTER_TYPE_MINMATCH, [](Message& m) {
        ASSERT_TRUE(m.AddMessage("kid", NeverArchive()).IsOK());
      }));
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->Matches(MakeMessage(1, nullptr), nullptr));
  ASSERT_TRUE(filter
                  ->SetFromArchive(*MakeMessage(
                      QUERY_FILTER_TYPE_MINMATCH,
                      [](Message& m) { ASSERT_TRUE(m.AddMessage("kid", AlwaysArchive()).IsOK()); }))
                  .IsOK());
  EXPECT_EQ(static_cast<const MultiQueryFilter&>(*filter).GetChildren().GetNumItems(), 1u);
  EXPECT_TRUE(filter->Matches(MakeMessage(1, nullptr), nullptr));
}

}  // namespace
}  // namespace kit
