/*
 * Tests numeric query filters by building them from archive Messages, matching them against
 * Messages and tree nodes, and saving them back. NumericArchive and Items return MessageSetup
 * callbacks. NumericArchive fills a filter archive and Items fills a target Message; MatchCase
 * pairs one of each with the expected result. RunMatchCases builds each filter pair with
 * BuildBothWays and checks it with ExpectMatches. The tables fix the operator and mask codes,
 * signed, floating-point and component-wise comparison, the child-count variant, the saved field
 * layout and reloading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/regex/ChildCountQueryFilter.h"
#include "kit/regex/NumericQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

// Marks an archive field to leave out; any other int, negative ones included, is written as an
// int8.
constexpr int kAbsent = -1;
// Quiet NaNs, for double items and for float Point components, used to check unordered and unequal
// comparisons.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The archive fields of a numeric filter on field "f" (or fieldName): "op" and "mop" unless
// kAbsent, "val" (value, then the default when given), "msk" when given.
template <class T>
MessageSetup NumericArchive(uint32_t fieldType, T value, int op, int mop = kAbsent,
                            std::optional<T> mask = std::nullopt,
                            std::optional<T> defaultValue = std::nullopt,
                            const char* fieldName = "f", int32_t index = 0) {
  // The lambda captures every argument by value because it runs after NumericArchive has returned;
  // ASSERT_TRUE inside it works because the lambda returns void.
  return [=](Message& m) {
    // Index 0 is left out, so the saved layout shows "idx" only for a non-zero index.
    if (index != 0) {
      ASSERT_TRUE(m.AddInt32("idx", index).IsOK());
    }
    ASSERT_TRUE(m.AddString("fn", fieldName).IsOK());
    if (op != kAbsent) {
      // Operator codes pass through int8, so 200 - 256 = -56 is stored as the byte whose unsigned
      // value is 200.
      ASSERT_TRUE(m.AddInt8("op", static_cast<int8_t>(op)).IsOK());
    }
    if (mop != kAbsent) {
      ASSERT_TRUE(m.AddInt8("mop", static_cast<int8_t>(mop)).IsOK());
    }
    // The value is item 0 of "val"; a default, when given, becomes item 1 of the same field.
    AddItem(m, "val", fieldType, value);
    if (mask) AddItem(m, "msk", fieldType, *mask);
    if (defaultValue) AddItem(m, "val", fieldType, *defaultValue);
  };
}

// A Message whose field "f" holds the given items.
template <class T>
MessageSetup Items(uint32_t fieldType, std::vector<T> values) {
  return [=](Message& m) {
    // Items are added in vector order, so index i in the filter reads values[i].
    for (const T& value : values) AddItem(m, "f", fieldType, value);
  };
}

// One table row: filterType is the archive's what code, archive builds the filter, message fills
// the target Message (null for no fields), and expected is the match result.
struct MatchCase {
  std::string name;
  uint32_t filterType;
  MessageSetup archive;
  MessageSetup message;
  bool expected;
};

// Each case builds its filter afresh, so no state carries over between cases; every target Message
// has what code 1, and every case gets the same node.
void RunMatchCases(const std::vector<MatchCase>& cases, const QueryFilterNode* node = nullptr) {
  for (const MatchCase& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(c.filterType, c.archive));
    ExpectMatches(pair, MakeMessage(1, c.message), node, c.expected, c.name);
  }
}

TEST(NumericQueryFilterTest, IntegersCompareSignedByEveryOperator) {
  const uint32_t kInt32 = QUERY_FILTER_TYPE_INT32;
  const uint32_t kInt64 = QUERY_FILTER_TYPE_INT64;
  const uint32_t kInt16 = QUERY_FILTER_TYPE_INT16;
  const auto int32Item = [](int32_t v) { return Items<int32_t>(TYPE_INT32, {v}); };
  // value 10 with each operator, against 9, 10, 11
  const bool expected[6][3] = {{false, true, false}, {true, false, false}, {false, false, true},
                               {true, true, false},  {false, true, true},  {true, false, true}};
  // Rows are ops 0 to 5 and columns are items 9, 10 and 11 against value 10. The rows therefore
  // read ==, <, >, <=, >= and !=, with the item on the left; for example, op 1 against 9 is 9 <
  // 10, true.
  std::vector<MatchCase> cases;
  for (int op = 0; op < 6; ++op) {
    for (int i = 0; i < 3; ++i) {
      cases.push_back({"int32 op " + std::to_string(op) + " against " + std::to_string(9 + i),
                       kInt32, NumericArchive<int32_t>(TYPE_INT32, 10, op), int32Item(9 + i),
                       expected[op][i]});
    }
  }
  // clang-format off
  const std::vector<MatchCase> more = {
      {"unknown operator 6 never matches", kInt32, NumericArchive<int32_t>(TYPE_INT32, 10, 6),
       int32Item(10), false},
      {"operator 200 never matches", kInt32, NumericArchive<int32_t>(TYPE_INT32, 10, 200 - 256),
       int32Item(10), false},
      {"no op and mop: equality", kInt32, NumericArchive<int32_t>(TYPE_INT32, 10, kAbsent),
       int32Item(10), true},
      {"signed: -1 < 1 in int64", kInt64, NumericArchive<int64_t>(TYPE_INT64, 1, 1),
       Items<int64_t>(TYPE_INT64, {-1}), true},
      {"signed: int16 -32768 < 0", kInt16, NumericArchive<int16_t>(TYPE_INT16, 0, 1),
       Items<int16_t>(TYPE_INT16, {-32768}), true},
      {"a field of another type is no item", kInt32, NumericArchive<int32_t>(TYPE_INT32, 10, 0),
       Items<int64_t>(TYPE_INT64, {10}), false},
      {"missing field without default", kInt32, NumericArchive<int32_t>(TYPE_INT32, 10, 1),
       nullptr, false},
      {"missing field, default 5 < 10", kInt32,
       NumericArchive<int32_t>(TYPE_INT32, 10, 1, kAbsent, std::nullopt, 5), nullptr, true},
      {"the item wins over the default", kInt32,
       NumericArchive<int32_t>(TYPE_INT32, 10, 1, kAbsent, std::nullopt, 5), int32Item(20),
       false},
      {"index 1 reads the second item", kInt32,
       NumericArchive<int32_t>(TYPE_INT32, 7, 0, kAbsent, std::nullopt, std::nullopt, "f", 1),
       Items<int32_t>(TYPE_INT32, {1, 7}), true},
      {"index past the end takes the default", kInt32,
       NumericArchive<int32_t>(TYPE_INT32, 7, 0, kAbsent, std::nullopt, 7, "f", 3),
       Items<int32_t>(TYPE_INT32, {1, 2}), true},
  };
  // clang-format on
  cases.insert(cases.end(), more.begin(), more.end());
  // The extra rows show that codes 6 and 200 match nothing and a missing op means equality.
  // Integers compare signed. An item of another type is not read. A default stands in only when
  // the indexed item is missing, including an index past the end.
  RunMatchCases(cases);
}

// The mask code combines the item with the mask in the item's own type, and op 0 then compares the
// result to the value. Codes 1 to 6 are and, or, xor, nand, nor and xnor; any other code leaves
// the item as it is.
TEST(NumericQueryFilterTest, MasksApplyInTheValuesWidthBeforeComparing) {
  const uint32_t kInt8 = QUERY_FILTER_TYPE_INT8;
  const uint32_t kInt32 = QUERY_FILTER_TYPE_INT32;
  // Two int32 rows show the mask reaching the default (0x70F & 0xFF = 0x0F) and an absent mask
  // acting as 0 (12345 & 0 = 0).
  const uint32_t kBool = QUERY_FILTER_TYPE_BOOL;
  // Each int8 row uses op 0 and expects a match; for example, with nand, 0x13 & 0x0F = 0x03, and
  // ~0x03 in int8 is -4.
  const auto int8Case = [&](const char* name, int mop, int8_t mask, int8_t value, int8_t item) {
    return MatchCase{name, kInt8, NumericArchive<int8_t>(TYPE_INT8, value, 0, mop, mask),
                     Items<int8_t>(TYPE_INT8, {item}), true};
  };
  // For bool the same codes apply with ~ as logical not; for example, nand with mask true on item
  // true gives false, which equals value false.
  const auto boolCase = [&](const char* name, int mop, bool mask, bool value, bool item) {
    return MatchCase{name, kBool, NumericArchive<bool>(TYPE_BOOL, value, 0, mop, mask),
                     Items<bool>(TYPE_BOOL, {item}), true};
  };
  // clang-format off
  const std::vector<MatchCase> cases = {
      int8Case("and: 0x13 & 0x0F == 3", 1, 0x0F, 3, 0x13),
      int8Case("or: 0x10 | 0x03 == 0x13", 2, 0x03, 0x13, 0x10),
      int8Case("xor: 0x13 ^ 0x11 == 2", 3, 0x11, 2, 0x13),
      int8Case("nand: ~(0x13 & 0x0F) == -4", 4, 0x0F, -4, 0x13),
      int8Case("nor: ~(0x10 | 0x03) == -20", 5, 0x03, -20, 0x10),
      int8Case("xnor: ~(0x13 ^ 0x11) == -3", 6, 0x11, -3, 0x13),
      int8Case("unknown mask operator leaves the value", 7, 0x0F, 0x13, 0x13),
      {"masking the default", kInt32,
       NumericArchive<int32_t>(TYPE_INT32, 0x0F, 0, 1, 0xFF, 0x70F), nullptr, true},
      {"mask absent means 0", kInt32, NumericArchive<int32_t>(TYPE_INT32, 0, 0, 1),
       Items<int32_t>(TYPE_INT32, {12345}), true},
      boolCase("bool and", 1, true, false, false),
      boolCase("bool or", 2, false, true, true),
      boolCase("bool xor", 3, true, false, true),
      boolCase("bool nand", 4, true, false, true),
      boolCase("bool nor", 5, false, true, false),
      boolCase("bool xnor", 6, false, true, false),
      boolCase("bool unknown mask operator", 9, false, true, true),
      {"bool orders false before true", kBool, NumericArchive<bool>(TYPE_BOOL, true, 1),
       Items<bool>(TYPE_BOOL, {false}), true},
  };
  // clang-format on
  RunMatchCases(cases);
}

// Floats and doubles follow IEEE rules. NaN is unequal to everything, so op 5 matches it and op 0
// never does, and it is unordered under ops 1 to 4 on either side. 0.0 equals -0.0. Any mask code,
// even 77, turns a floating item into 0, and with no item and no default nothing matches.
TEST(NumericQueryFilterTest, FloatingPointFollowsIeeeAndMasksToZero) {
  const uint32_t kFloat = QUERY_FILTER_TYPE_FLOAT;
  const uint32_t kDouble = QUERY_FILTER_TYPE_DOUBLE;
  const MessageSetup nanItem = Items<double>(TYPE_DOUBLE, {kNaN});
  std::vector<MatchCase> cases = {
      {"float masked to 0 < 2.5", kFloat,
       NumericArchive<float>(TYPE_FLOAT, 2.5f, 1, 1, 100.0f), Items<float>(TYPE_FLOAT, {100.0f}),
       true},
      {"any mask operator zeroes a float", kFloat,
       NumericArchive<float>(TYPE_FLOAT, 0.0f, 0, 77), Items<float>(TYPE_FLOAT, {-3.5f}), true},
      {"masking needs the field", kFloat, NumericArchive<float>(TYPE_FLOAT, 2.5f, 1, 1), nullptr,
       false},
      {"double 5 matches NaN", kDouble, NumericArchive<double>(TYPE_DOUBLE, 1.0, 5), nanItem,
       true},
      {"double = never matches NaN", kDouble, NumericArchive<double>(TYPE_DOUBLE, kNaN, 0),
       nanItem, false},
      {"double 0.0 = -0.0", kDouble, NumericArchive<double>(TYPE_DOUBLE, 0.0, 0),
       Items<double>(TYPE_DOUBLE, {-0.0}), true},
  };
  // Each ordering op fails both with NaN as the item and with NaN as the value, which gives eight
  // rows.
  for (int op = 1; op <= 4; ++op) {
    cases.push_back({"NaN item is unordered, op " + std::to_string(op), kDouble,
                     NumericArchive<double>(TYPE_DOUBLE, 1.0, op), nanItem, false});
    cases.push_back({"NaN value is unordered, op " + std::to_string(op), kDouble,
                     NumericArchive<double>(TYPE_DOUBLE, kNaN, op),
                     Items<double>(TYPE_DOUBLE, {1.0}), false});
  }
  RunMatchCases(cases);
}

// Points and Rects compare component by component, and the first component that differs decides
// the ordering ops; for example, (0,9) < (1,5) because 0 < 1 decides before y is looked at. A NaN
// component is skipped for ordering, makes = fail and makes != match. When no component decides,
// <= matches and < does not. Any mask code turns a Point into zeros, as it does for floats.
TEST(NumericQueryFilterTest, PointsAndRectsCompareComponentByComponent) {
  const uint32_t kPoint = QUERY_FILTER_TYPE_POINT;
  const uint32_t kRect = QUERY_FILTER_TYPE_RECT;
  const auto pointCase = [&](std::string name, int op, Point value, Point item, bool expected) {
    return MatchCase{std::move(name), kPoint, NumericArchive<Point>(TYPE_POINT, value, op),
                     Items<Point>(TYPE_POINT, {item}), expected};
  };
  // Rects have four components, checked in order: (1,2,3,3) < (1,2,3,4) is decided by the fourth
  // component, while (2,0,0,0) > (1,2,3,4) is decided by the first.
  const auto rectCase = [&](std::string name, int op, Rect value, Rect item, bool expected) {
    return MatchCase{std::move(name), kRect, NumericArchive<Rect>(TYPE_RECT, value, op),
                     Items<Rect>(TYPE_RECT, {item}), expected};
  };
  // p15 is the value in most point rows; the items sit before, on or after it.
  const Point p15(1, 5);
  // clang-format off
  const std::vector<MatchCase> cases = {
      pointCase("(1,4) < (1,5)", 1, p15, Point(1, 4), true),
      pointCase("(0,9) < (1,5)", 1, p15, Point(0, 9), true),
      pointCase("(1,5) not < (1,5)", 1, p15, Point(1, 5), false),
      pointCase("(2,0) not < (1,5)", 1, p15, Point(2, 0), false),
      pointCase("(1,5) <= (1,5)", 3, p15, Point(1, 5), true),
      pointCase("(2,0) not <= (1,5)", 3, p15, Point(2, 0), false),
      pointCase("(2,0) > (1,5)", 2, p15, Point(2, 0), true),
      pointCase("(1,5) >= (1,5)", 4, p15, Point(1, 5), true),
      pointCase("(1,6) != (1,5)", 5, p15, Point(1, 6), true),
      pointCase("(1,5) = (1,5)", 0, p15, Point(1, 5), true),
      pointCase("a NaN component is passed over for <", 1, p15, Point(kNaNf, 4), true),
      pointCase("all passed over: not <", 1, p15, Point(kNaNf, 5), false),
      pointCase("all passed over: <=", 3, p15, Point(kNaNf, 5), true),
      pointCase("a NaN component is never =", 0, Point(kNaNf, 5), Point(kNaNf, 5), false),
      pointCase("a NaN component makes !=", 5, Point(kNaNf, 5), Point(kNaNf, 5), true),
      pointCase("unmasked (3,4) != (0,0)", 0, Point(0, 0), Point(3, 4), false),
      {"point masked to (0,0)", kPoint, NumericArchive<Point>(TYPE_POINT, Point(0, 0), 0, 2),
       Items<Point>(TYPE_POINT, {Point(3, 4)}), true},
      rectCase("rect decided by the last component", 1, Rect(1, 2, 3, 4), Rect(1, 2, 3, 3), true),
      rectCase("rect: bottom greater", 1, Rect(1, 2, 3, 4), Rect(1, 2, 3, 5), false),
      rectCase("rect: left decides before bottom", 2, Rect(1, 2, 3, 4), Rect(2, 0, 0, 0), true),
      rectCase("rect equality", 0, Rect(1, 2, 3, 4), Rect(1, 2, 3, 4), true),
      rectCase("rect inequality in one component", 5, Rect(1, 2, 3, 4), Rect(1, 2, 3.5f, 4), true),
  };
  // clang-format on
  RunMatchCases(cases);
}

// The child-count filter ignores the Message. With field name "" and index 0 it compares the
// node's child count, and with no node it compares 0. With another field name or a non-zero index
// it sees no count, so only a default can match.
TEST(NumericQueryFilterTest, ChildCountComparesTheNodesChildren) {
  const uint32_t kChildCount = QUERY_FILTER_TYPE_CHILDCOUNT;
  // As the cases below show, parent has three children and leaf has none.
  const FakeNode parent("p", 3);
  const FakeNode leaf("l", 0);
  struct Case {
    const char* name;
    MessageSetup archive;
    const QueryFilterNode* node;
    bool expected;
  };
  // The empty field name selects the child count, and op 2 with value 0 asks for more than zero
  // children.
  const MessageSetup moreThanNone = NumericArchive<int32_t>(TYPE_INT32, 0, 2, kAbsent,
                                                            std::nullopt, std::nullopt, "");
  // clang-format off
  const std::vector<Case> cases = {
      {"node with children > 0", moreThanNone, &parent, true},
      {"node without children", moreThanNone, &leaf, false},
      {"no node compares 0", moreThanNone, nullptr, false},
      {"no node: 0 = 0", NumericArchive<int32_t>(TYPE_INT32, 0, 0, kAbsent, std::nullopt,
                                                 std::nullopt, ""), nullptr, true},
      {"count 3 = 3", NumericArchive<int32_t>(TYPE_INT32, 3, 0, kAbsent, std::nullopt,
                                              std::nullopt, ""), &parent, true},
      {"another field name sees no count", NumericArchive<int32_t>(TYPE_INT32, 0, 2, kAbsent,
                                                                   std::nullopt, std::nullopt,
                                                                   "f"), &parent, false},
      {"another field name compares the default",
       NumericArchive<int32_t>(TYPE_INT32, 0, 2, kAbsent, std::nullopt, 9, "f"), &leaf, true},
      {"index 1 sees no count",
       NumericArchive<int32_t>(TYPE_INT32, 0, 2, kAbsent, std::nullopt, std::nullopt, "", 1),
       &parent, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(kChildCount, c.archive));
    // The Message is not consulted, even when it holds a matching field.
    ExpectMatches(pair, MakeMessage(1, Items<int32_t>(TYPE_INT32, {100})), c.node, c.expected,
                  c.name);
  }
}

// Saving writes "idx" first when it is non-zero, then "fn". "op" and "mop" are written only when
// non-zero. "val" holds the value and then any default, and "msk" is always written, as 0 when
// none was given. Each case checks the layout by name and type, then compares the whole saved
// archive with one built by NumericArchive.
TEST(NumericQueryFilterTest, SavesOperatorsValueMaskAndDefault) {
  struct Case {
    const char* name;
    uint32_t filterType;
    MessageSetup archive;
    // Each field is listed as name and type, in saved order, as FieldLayout renders them.
    std::vector<std::string> savedLayout;
    MessageSetup saved;  // the exact saved archive
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"defaults: no op, no mop, mask 0 written", QUERY_FILTER_TYPE_INT32,
       NumericArchive<int32_t>(TYPE_INT32, 10, kAbsent),
       {"fn:CSTR", "val:LONG", "msk:LONG"},
       NumericArchive<int32_t>(TYPE_INT32, 10, kAbsent, kAbsent, 0)},
      {"op 0 and mop 0 are not written", QUERY_FILTER_TYPE_INT16,
       NumericArchive<int16_t>(TYPE_INT16, 10, 0, 0, 3),
       {"fn:CSTR", "val:SHRT", "msk:SHRT"},
       NumericArchive<int16_t>(TYPE_INT16, 10, kAbsent, kAbsent, 3)},
      {"everything", QUERY_FILTER_TYPE_INT64,
       NumericArchive<int64_t>(TYPE_INT64, -5, 3, 2, 0x70, 99, "g", 4),
       {"idx:LONG", "fn:CSTR", "op:BYTE", "mop:BYTE", "val:LLNG", "msk:LLNG"},
       NumericArchive<int64_t>(TYPE_INT64, -5, 3, 2, 0x70, 99, "g", 4)},
      {"bool", QUERY_FILTER_TYPE_BOOL, NumericArchive<bool>(TYPE_BOOL, true, 5, 1, true, false),
       {"fn:CSTR", "op:BYTE", "mop:BYTE", "val:BOOL", "msk:BOOL"},
       NumericArchive<bool>(TYPE_BOOL, true, 5, 1, true, false)},
      {"float", QUERY_FILTER_TYPE_FLOAT, NumericArchive<float>(TYPE_FLOAT, 1.5f, 2),
       {"fn:CSTR", "op:BYTE", "val:FLOT", "msk:FLOT"},
       NumericArchive<float>(TYPE_FLOAT, 1.5f, 2, kAbsent, 0.0f)},
      {"double", QUERY_FILTER_TYPE_DOUBLE,
       NumericArchive<double>(TYPE_DOUBLE, 2.25, 4, kAbsent, std::nullopt, -1.0),
       {"fn:CSTR", "op:BYTE", "val:DBLE", "msk:DBLE"},
       NumericArchive<double>(TYPE_DOUBLE, 2.25, 4, kAbsent, 0.0, -1.0)},
      {"int8", QUERY_FILTER_TYPE_INT8, NumericArchive<int8_t>(TYPE_INT8, -1, 1, 6, 0x0F),
       {"fn:CSTR", "op:BYTE", "mop:BYTE", "val:BYTE", "msk:BYTE"},
       NumericArchive<int8_t>(TYPE_INT8, -1, 1, 6, 0x0F)},
      {"point", QUERY_FILTER_TYPE_POINT, NumericArchive<Point>(TYPE_POINT, Point(1, 2), 1),
       {"fn:CSTR", "op:BYTE", "val:BPNT", "msk:BPNT"},
       NumericArchive<Point>(TYPE_POINT, Point(1, 2), 1, kAbsent, Point(0, 0))},
      {"rect keeps four components; mask 0 is four zeros", QUERY_FILTER_TYPE_RECT,
       NumericArchive<Rect>(TYPE_RECT, Rect(1, 2, 3, 4), kAbsent, kAbsent, std::nullopt,
                            Rect(5, 6, 7, 8)),
       {"fn:CSTR", "val:RECT", "msk:RECT"},
       NumericArchive<Rect>(TYPE_RECT, Rect(1, 2, 3, 4), kAbsent, kAbsent, Rect(0, 0, 0, 0),
                            Rect(5, 6, 7, 8))},
      {"child count", QUERY_FILTER_TYPE_CHILDCOUNT, NumericArchive<int32_t>(TYPE_INT32, 2, 2),
       {"fn:CSTR", "op:BYTE", "val:LONG", "msk:LONG"},
       NumericArchive<int32_t>(TYPE_INT32, 2, 2, kAbsent, 0)},
  };
  // clang-format on
  for (const Case& c : cases) {
    const FilterPair pair = BuildBothWays(*MakeMessage(c.filterType, c.archive));
    // pair.direct must exist before saving; the saved what code must be the filter type it was
    // built from.
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(saved->what, c.filterType) << c.name;
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    // Message equality covers item order, so the default must follow the value in "val"; on
    // failure the saved Message is printed.
    EXPECT_TRUE(*saved == *MakeMessage(c.filterType, c.saved))
        << c.name << "\n" << saved->ToString(1, 0).StdString();
  }
}

// A Rect value and mask survive conversion to bytes as exactly one 16-byte item each. The lookup
// at index 1 fails because no default was given. FindRect then reads back every component
// unchanged, negative mask components included.
TEST(NumericQueryFilterTest, RectItemsAreSixteenBytesOnTheWire) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(
      QUERY_FILTER_TYPE_RECT, NumericArchive<Rect>(TYPE_RECT, Rect(1, 2, 3, 4), 0, 1,
                                                   Rect(-1, -2, -3, -4))));
  ASSERT_TRUE(filter);
  const MessageRef back = ThroughBytes(*SaveFilter(*filter));
  ASSERT_TRUE(back);
  for (const char* name : {"val", "msk"}) {
    const void* bytes = nullptr;
    uint32_t numBytes = 0;
    ASSERT_TRUE(back->FindData(name, TYPE_RECT, 0, bytes, &numBytes).IsOK()) << name;
    EXPECT_EQ(numBytes, 16u) << name;
    EXPECT_FALSE(back->FindData(name, TYPE_RECT, 1, bytes, &numBytes).IsOK()) << name;
  }
  Rect value;
  Rect mask;
  ASSERT_TRUE(back->FindRect("val", 0, value).IsOK());
  ASSERT_TRUE(back->FindRect("msk", 0, mask).IsOK());
  EXPECT_TRUE(value == Rect(1, 2, 3, 4));
  EXPECT_TRUE(mask == Rect(-1, -2, -3, -4));
}

// The first archive's default, 5 < 10, lets a Message with no fields match. After SetFromArchive
// loads an archive with no default, the earlier default is gone and the same Message no longer
// matches.
TEST(NumericQueryFilterTest, ReloadingClearsTheDefault) {
  const QueryFilterRef filter = BuildFilter(*MakeMessage(
      QUERY_FILTER_TYPE_INT32,
      NumericArchive<int32_t>(TYPE_INT32, 10, 1, kAbsent, std::nullopt, 5)));
  ASSERT_TRUE(filter);
  // Has what code 1 and no fields, so only a default can be compared.
  const MessageRef empty = MakeMessage(1, nullptr);
  EXPECT_TRUE(filter->Matches(empty, nullptr));
  ASSERT_TRUE(filter->SetFromArchive(*MakeMessage(QUERY_FILTER_TYPE_INT32,
                                                  NumericArchive<int32_t>(TYPE_INT32, 10, 1)))
                  .IsOK());
  EXPECT_FALSE(filter->Matches(empty, nullptr));
}

}  // namespace
}  // namespace kit
