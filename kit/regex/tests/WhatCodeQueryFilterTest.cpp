/*
 * Tests the what-code query filter, which matches a Message whose what code lies in an inclusive
 * range read from the min and max fields of its archive. The first test checks which of those
 * fields are saved back. The second checks the range bounds, which are compared as unsigned 32-bit
 * values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/WhatCodeQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

// One save case: the archive fields, the expected field layout of the saved Message, and a setup
// for the Message it must equal.
struct ArchiveCase {
  const char* name;
  MessageSetup archive;
  std::vector<std::string> savedLayout;
  MessageSetup saved;
};

// Missing fields default to min 0 and to max equal to min. Saving leaves out whatever those
// defaults would restore, and writes max before min.
TEST(WhatCodeQueryFilterTest, SavesOnlyFieldsThatDifferFromTheDefaults) {
  // clang-format off
  const std::vector<ArchiveCase> cases = {
      {"no fields: [0, 0]", nullptr, {}, nullptr},
      {"lowest = highest = 5 writes min only", [](Message& m) {
        ASSERT_TRUE(m.AddInt32("min", 5).IsOK());
      },
       {"min:LONG"}, [](Message& m) { ASSERT_TRUE(m.AddInt32("min", 5).IsOK()); }},
      {"explicit max equal to min is dropped",
       [](Message& m) {
         ASSERT_TRUE(m.AddInt32("max", 5).IsOK());
         ASSERT_TRUE(m.AddInt32("min", 5).IsOK());
       },
       {"min:LONG"}, [](Message& m) { ASSERT_TRUE(m.AddInt32("min", 5).IsOK()); }},
      {"lowest 0 writes max only", [](Message& m) { ASSERT_TRUE(m.AddInt32("max", 7).IsOK()); },
       {"max:LONG"}, [](Message& m) { ASSERT_TRUE(m.AddInt32("max", 7).IsOK()); }},
      {"both, max first", [](Message& m) {
        ASSERT_TRUE(m.AddInt32("min", 3).IsOK());
        ASSERT_TRUE(m.AddInt32("max", 9).IsOK());
      },
       {"max:LONG", "min:LONG"}, [](Message& m) {
         ASSERT_TRUE(m.AddInt32("max", 9).IsOK());
         ASSERT_TRUE(m.AddInt32("min", 3).IsOK());
       }},
      {"fields of another type count as absent",
       [](Message& m) {
         // An int64 min and a string max are both ignored, so the range is [0,0] and nothing is
         // saved.
         ASSERT_TRUE(m.AddInt64("min", 3).IsOK());
         ASSERT_TRUE(m.AddString("max", "9").IsOK());
       }, {}, nullptr},
  };
  // clang-format on
  for (const ArchiveCase& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_WHATCODE, c.archive));
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(saved->what, QUERY_FILTER_TYPE_WHATCODE) << c.name;
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    EXPECT_TRUE(*saved == *MakeMessage(QUERY_FILTER_TYPE_WHATCODE, c.saved)) << c.name;
  }
}

// Bounds are inclusive and read as uint32. A max of -1 becomes 0xFFFFFFFF, so [0,max] takes every
// code, where a signed reading [0,-1] would take none. A min above max, as in [10,2], takes
// nothing, not even either bound.
TEST(WhatCodeQueryFilterTest, MatchesWhatCodesInItsRangeComparedUnsigned) {
  struct Case {
    const char* name;
    MessageSetup archive;
    uint32_t what;
    bool expected;
  };
  const MessageSetup zeroToZero = nullptr;
  const MessageSetup fiveToFive = [](Message& m) { ASSERT_TRUE(m.AddInt32("min", 5).IsOK()); };
  const MessageSetup tenToTwo = [](Message& m) {
    ASSERT_TRUE(m.AddInt32("min", 10).IsOK());
    ASSERT_TRUE(m.AddInt32("max", 2).IsOK());
  };
  const MessageSetup everything = [](Message& m) { ASSERT_TRUE(m.AddInt32("max", -1).IsOK()); };
  const MessageSetup highCodes = [](Message& m) {
    // The cast writes 0x80000000 as a negative int32, and the filter must read it back as the
    // unsigned bound.
    ASSERT_TRUE(m.AddInt32("min", static_cast<int32_t>(0x80000000u)).IsOK());
    ASSERT_TRUE(m.AddInt32("max", static_cast<int32_t>(0x80000010u)).IsOK());
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"[0,0] takes 0", zeroToZero, 0, true},
      {"[0,0] refuses 1", zeroToZero, 1, false},
      {"[5,5] takes 5", fiveToFive, 5, true},
      {"[5,5] refuses 4", fiveToFive, 4, false},
      {"[5,5] refuses 6", fiveToFive, 6, false},
      {"[10,2] refuses 2", tenToTwo, 2, false},
      {"[10,2] refuses 10", tenToTwo, 10, false},
      {"[10,2] refuses 5", tenToTwo, 5, false},
      {"[0,max] takes 0", everything, 0, true},
      {"[0,max] takes max", everything, 0xFFFFFFFF, true},
      {"unsigned range takes 0x80000008", highCodes, 0x80000008, true},
      {"unsigned range refuses 5", highCodes, 5, false},
      {"unsigned range refuses 0xFFFFFFFF", highCodes, 0xFFFFFFFF, false},
  };
  // clang-format on
  const FakeNode node("n", 3);
  // Each case runs with a node and without one and expects the same result, since only the
  // Message's what code is compared.
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_WHATCODE, c.archive));
    ExpectMatches(pair, MakeMessage(c.what, nullptr), &node, c.expected, c.name);
    ExpectMatches(pair, MakeMessage(c.what, nullptr), nullptr, c.expected, c.name);
  }
}

}  // namespace
}  // namespace kit
