/*
 * Tests the raw-data filter, which compares the bytes of field f with the archive's val using a
 * numeric operator. RawArchive builds filter archives from optional parts, and BuildBothWays
 * builds each one directly and again after a save and byte round trip. ExpectMatches then requires
 * both filters to agree. The tests cover each operator, how the field's stored type decides its
 * bytes, the default, and which fields are saved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/regex/RawDataQueryFilter.h"
#include "kit/regex/tests/QueryFilterTesting.h"

namespace kit {
namespace {

using namespace testing_support;

using OptionalBytes = std::optional<std::string>;

// Fields are added in the order idx, fn, op, type, val, def, each optional part only when given
// and idx only when it is nonzero. The saved-layout test relies on this order when it compares the
// saved archive with the input.
MessageSetup RawArchive(int op, OptionalBytes value, std::optional<uint32_t> fieldType = {},
                        OptionalBytes defaultValue = {}, int32_t index = 0) {
  return [=](Message& m) {
    if (index != 0) {
      ASSERT_TRUE(m.AddInt32("idx", index).IsOK());
    }
    ASSERT_TRUE(m.AddString("fn", "f").IsOK());
    ASSERT_TRUE(m.AddInt8("op", static_cast<int8_t>(op)).IsOK());
    if (fieldType) {
      ASSERT_TRUE(m.AddInt32("type", AsInt32(*fieldType)).IsOK());
    }
    if (value) AddRaw(m, "val", *value);
    if (defaultValue) AddRaw(m, "def", *defaultValue);
  };
}

MessageSetup RawField(const std::string& bytes) {
  return [=](Message& m) { AddRaw(m, "f", bytes); };
}

TEST(RawDataQueryFilterTest, EveryOperatorComparesTheBytes) {
  // Read each case as d op v. Ops 0 to 5 compare byte strings lexicographically, so "ab" sorts
  // before "abc". Ops 6 to 8 ask whether d starts with, ends with or contains v, ops 9 to 11
  // whether d is a prefix, suffix or part of v, and ops 12 and 255 match nothing.
  struct Case {
    int op;
    std::string d;
    std::string v;
    bool expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, "abc", "abc", true}, {0, "ab", "abc", false}, {0, "abd", "abc", false},
      {1, "ab", "abc", true}, {1, "abd", "abc", false}, {1, "abc", "abc", false},
      {1, "\x01", "\xF0", true},  // unsigned bytes
      {2, "abcd", "abc", true}, {2, "abb", "abc", false}, {2, "abc", "abc", false},
      {3, "abc", "abc", true}, {3, "ab", "abc", true}, {3, "abcd", "abc", false},
      {4, "abc", "abc", true}, {4, "abcd", "abc", true}, {4, "ab", "abc", false},
      {5, "abc", "abd", true}, {5, "ab", "abc", true}, {5, "abc", "abc", false},
      {6, "abcd", "ab", true}, {6, "a", "ab", false}, {6, "xab", "ab", false},
      {7, "xab", "ab", true}, {7, "abx", "ab", false},
      {8, "xabx", "ab", true}, {8, "xaxb", "ab", false}, {8, "a", "ab", false},
      {9, "ab", "abc", true}, {9, "bc", "abc", false}, {9, "abcd", "abc", false},
      {10, "bc", "abc", true}, {10, "ab", "abc", false},
      {11, "b", "abc", true}, {11, "abc", "abc", true}, {11, "d", "abc", false},
      {12, "abc", "abc", false}, {255, "abc", "abc", false},
      {0, std::string("a\0b", 3), std::string("a\0b", 3), true},
      {0, std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string label = "op " + std::to_string(c.op) + " d='" + c.d + "' v='" + c.v + "'";
    // No type is given, so the filter reads f whatever type it is stored with.
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_RAWDATA,
                                                       RawArchive(c.op, c.v)));
    ExpectMatches(pair, MakeMessage(1, RawField(c.d)), nullptr, c.expected, label);
  }
}

TEST(RawDataQueryFilterTest, FieldBytesFollowTheFieldsType) {
  struct Case {
    const char* name;
    MessageSetup archive;
    MessageSetup message;
    bool expected;
  };
  // Three bytes, because a string field compares together with its terminating NUL: this equals
  // the field that stringAb adds, while plain "ab" does not.
  const std::string abNul("ab\0", 3);
  const MessageSetup stringAb = [](Message& m) { ASSERT_TRUE(m.AddString("f", "ab").IsOK()); };
  // clang-format off
  const std::vector<Case> cases = {
      {"a string compares with its NUL: 'ab' differs", RawArchive(0, "ab"), stringAb, false},
      {"a string compares with its NUL: 'ab\\0' equals", RawArchive(0, abNul), stringAb, true},
      {"int32 items are little-endian", RawArchive(0, std::string("\x04\x03\x02\x01", 4)),
       [](Message& m) { ASSERT_TRUE(m.AddInt32("f", 0x01020304).IsOK()); }, true},
      {"a typed filter ignores fields of another type", RawArchive(6, "a", TYPE_RAW_DATA),
       stringAb, false},
      {"a typed filter reads its own type", RawArchive(6, "a", TYPE_STRING), stringAb, true},
      {"the default stands in for a missing field",
       RawArchive(0, "xyz", TYPE_RAW_DATA, std::string("xyz")), stringAb, true},
      {"no default, no field", RawArchive(8, "a"), nullptr, false},
      {"without a value nothing matches", RawArchive(8, {}), RawField("abc"), false},
      {"without a value even the default does not match", RawArchive(0, {}, {}, "abc"), nullptr,
       false},
      {"sub-Message fields count as missing", RawArchive(5, "zzzzzzzz"),
       [](Message& m) { ASSERT_TRUE(m.AddMessage("f", GetMessageFromPool(1)).IsOK()); }, false},
      {"typed sub-Message lookups count as missing", RawArchive(5, "zzzzzzzz", TYPE_MESSAGE),
       [](Message& m) { ASSERT_TRUE(m.AddMessage("f", GetMessageFromPool(1)).IsOK()); }, false},
      {"sub-Message fields fall back to the default", RawArchive(0, "d", {}, "d"),
       [](Message& m) { ASSERT_TRUE(m.AddMessage("f", GetMessageFromPool(1)).IsOK()); }, true},
      {"the item index is not consulted", RawArchive(0, "first", {}, {}, 1),
       [](Message& m) { AddRaw(m, "f", "first"); AddRaw(m, "f", "second"); }, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A null message setup leaves f missing, which is where the default and no-match cases come
    // from.
    const FilterPair pair = BuildBothWays(*MakeMessage(QUERY_FILTER_TYPE_RAWDATA, c.archive));
    ExpectMatches(pair, MakeMessage(1, c.message), nullptr, c.expected, c.name);
  }
}

TEST(RawDataQueryFilterTest, SavesOperatorTypeValueAndDefault) {
  struct Case {
    const char* name;
    MessageSetup archive;
    // Name and type-code text of each saved field, in save order, as FieldLayout renders them.
    std::vector<std::string> savedLayout;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"op only", RawArchive(0, {}), {"fn:CSTR", "op:BYTE"}},
      {"TYPE_ANY is not written", RawArchive(3, "v", TYPE_ANY), {"fn:CSTR", "op:BYTE", "val:RAWT"}},
      {"everything", RawArchive(11, std::string("v\0", 2), TYPE_INT32, "dd", 5),
       {"idx:LONG", "fn:CSTR", "op:BYTE", "type:LONG", "val:RAWT", "def:RAWT"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const MessageRef archive = MakeMessage(QUERY_FILTER_TYPE_RAWDATA, c.archive);
    const FilterPair pair = BuildBothWays(*archive);
    ASSERT_TRUE(pair.direct) << c.name;
    const MessageRef saved = SaveFilter(*pair.direct);
    EXPECT_EQ(FieldLayout(*saved), c.savedLayout) << c.name;
    // A TYPE_ANY type is dropped on save, so only archives without it can equal their saved form.
    if (!archive->HasName("type") || archive->GetInt32("type") != AsInt32(TYPE_ANY)) {
      EXPECT_TRUE(*saved == *archive) << c.name;
    }
  }
}

}  // namespace
}  // namespace kit
