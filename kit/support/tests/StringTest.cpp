/*
 * Tests for kit::String. They cover construction from a null pointer or an exact length with
 * embedded NUL bytes, byte comparison as unsigned values, case folding that touches only ASCII
 * letters, searches that return -1 on a miss, Substring clamping its bounds, Trim, concatenation,
 * Arg placeholder filling, Format, and hashing for use as an unordered key.
 */
#include "kit/support/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

using kit::String;

TEST(StringTest, ConstructionHandlesNullEmbeddedNulAndExactLength) {
  EXPECT_TRUE(String(nullptr).IsEmpty());
  // A null pointer gives an empty string whatever length comes with it, and Cstr still returns a
  // usable "".
  EXPECT_TRUE(String(nullptr, 5).IsEmpty());
  EXPECT_STREQ(String(nullptr).Cstr(), "");

  const char bytes[] = {'a', '\0', 'b', 'X'};
  // The length counts the embedded NUL, so the string holds 'a', NUL, 'b'.
  const String withNul(bytes, 3);  // must not read the 'X'
  EXPECT_EQ(withNul.Length(), 3u);
  EXPECT_EQ(withNul.CharAt(1), '\0');
  EXPECT_EQ(withNul.CharAt(2), 'b');
  // Reading past the end returns NUL instead of failing.
  EXPECT_EQ(withNul.CharAt(3), '\0');  // past the end
  // The lengths differ (3 against 1), so equality does not stop at the embedded NUL.
  EXPECT_NE(withNul, String("a"));
  EXPECT_TRUE(withNul.HasChars());

  // A length that stops before the terminator: exactly that many bytes, no more.
  const char noTerminator[3] = {'x', 'y', 'z'};
  EXPECT_EQ(String(noTerminator, 2), "xy");
}

TEST(StringTest, ComparesBytesAsUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // 0x80 (128) sorts after 'a' (97) only as an unsigned byte; read as a signed char it would be
  // negative and sort first.
  const std::vector<Case> cases = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"ab", "abc", -1}, {"", "a", -1},
      {"B", "a", -1},    {"\x80", "a", 1},   {"a", "\xff", -1},
  };
  for (const Case& c : cases) {
    const int result = String(c.a).CompareTo(String(c.b));
    // Maps any positive result to 1 and any negative one to -1, since CompareTo promises only a
    // sign.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(String(c.a) < String(c.b), c.sign < 0) << c.a << " < " << c.b;
    EXPECT_EQ(String(c.a) == String(c.b), c.sign == 0) << c.a << " == " << c.b;
    EXPECT_EQ(String(c.a) == c.b, c.sign == 0) << c.a << " == char* " << c.b;
  }
}

TEST(StringTest, IgnoreCaseFoldsOnlyAsciiLettersToLowerCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Folding to lower case is what makes "_" (95) sort before "A": 'A' becomes 'a' (97), while
  // unfolded 'A' is 65 and would sort first.
  const std::vector<Case> cases = {
      {"Hello", "hELLO", 0},
      {"_", "a", -1},  // the underscore sorts before letters of either case
      {"_", "A", -1},
      {"abc", "ABD", -1},
      {"ABC", "ab", 1},
      {"\xc4", "\xe4", -1},  // bytes above ASCII are not folded
  };
  for (const Case& c : cases) {
    const int result = String(c.a).CompareToIgnoreCase(String(c.b));
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(String(c.a).EqualsIgnoreCase(String(c.b)), c.sign == 0) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(String("MiXed 123 _").ToLowerCase(), "mixed 123 _");
  EXPECT_EQ(String("MiXed 123 _").ToUpperCase(), "MIXED 123 _");
}

TEST(StringTest, SearchesReportPositionsOrMinusOne) {
  const String s("abcabc");
  EXPECT_EQ(s.IndexOf('b'), 1);
  EXPECT_EQ(s.IndexOf('b', 2), 4);
  EXPECT_EQ(s.IndexOf('z'), -1);
  EXPECT_EQ(s.IndexOf(String("ca")), 2);
  EXPECT_EQ(s.IndexOf(String("abc"), 1), 3);
  // A start beyond the length gives -1 rather than an error.
  EXPECT_EQ(s.IndexOf(String("abc"), 100), -1);
  EXPECT_EQ(s.LastIndexOf('a'), 3);
  EXPECT_EQ(s.LastIndexOf(String("bc")), 4);
  EXPECT_EQ(s.LastIndexOf(String("x")), -1);
  EXPECT_TRUE(s.StartsWith("abca"));
  EXPECT_FALSE(s.StartsWith("abcabcd"));
  EXPECT_TRUE(s.EndsWith("cabc"));
  EXPECT_TRUE(s.EndsWith(""));
  EXPECT_FALSE(String("bc").EndsWith("abc"));
  EXPECT_TRUE(s.Contains("bca"));
  EXPECT_FALSE(s.Contains("cb"));
  EXPECT_TRUE(s.Contains('c'));
}

TEST(StringTest, SubstringClampsItsBounds) {
  const String s("hello");
  struct Case {
    uint32_t begin;
    uint32_t end;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, 5, "hello"}, {1, 3, "el"}, {3, 100, "lo"}, {5, 5, ""}, {4, 2, ""}, {9, 12, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Substring(c.begin, c.end), c.expected) << c.begin << ".." << c.end;
  }
  EXPECT_EQ(s.Substring(2), "llo");
  EXPECT_EQ(s.Substring(7), "");
}

TEST(StringTest, TrimRemovesOuterWhiteSpaceOnly) {
  EXPECT_EQ(String(" \t a b \r\n").Trim(), "a b");
  EXPECT_EQ(String("   ").Trim(), "");
  EXPECT_EQ(String("x").Trim(), "x");
}

TEST(StringTest, ConcatenationKeepsEmbeddedBytes) {
  String s("ab");
  // The explicit length keeps the NUL, so 3 bytes are appended: 2 + 3 + 1 + 1 = 7 in all.
  s += String("c\0d", 3);
  s += 'e';
  s += "f";
  EXPECT_EQ(s.Length(), 7u);
  // memcmp, because any comparison through Cstr would stop at the NUL.
  EXPECT_EQ(std::memcmp(s.Cstr(), "abc\0def", 7), 0);
  EXPECT_EQ(String("x") + "y" + String("z") + '!', "xyz!");
  EXPECT_EQ("pre" + String("fix"), "prefix");
}

TEST(StringTest, ArgFillsTheLowestPlaceholderEverywhere) {
  EXPECT_EQ(String("/%1/%2").Arg("host").Arg(42u), "/host/42");
  // The first Arg fills %1, giving "%2-a-%2"; the second then fills both %2.
  EXPECT_EQ(String("%2-%1-%2").Arg("a").Arg("b"), "b-a-b");
  // %12 is not taken for %1 followed by '2': the first Arg fills only %1, and %12 then becomes the
  // lowest and receives "x".
  EXPECT_EQ(String("%1 and %12").Arg(-5).Arg("x"), "-5 and x");
  EXPECT_EQ(String("no placeholder").Arg("x"), "no placeholder");
  // A '%' with no digits after it is left as it is.
  EXPECT_EQ(String("100%").Arg(1), "100%");
  EXPECT_EQ(String("%1%1").Arg(uint64_t{18446744073709551615ULL}),
            "1844674407370955161518446744073709551615");
}

TEST(StringTest, FormatProducesWholeTextOfAnyLength) {
  EXPECT_EQ(String::Format("%u:%s:%02x", 7u, "x", 10u), "7:x:0a");
  // The result is 1000 characters long, with the '1' right-aligned in the last position.
  const String long1000 = String::Format("%1000d", 1);
  EXPECT_EQ(long1000.Length(), 1000u);
  EXPECT_EQ(long1000.CharAt(999), '1');
}

TEST(StringTest, HashIsStableAndWorksAsUnorderedKey) {
  EXPECT_EQ(String("hello").HashCode(), 0xe56129cbu);  // MurmurHash2 of the bytes
  // The duplicate "a" collapses, so std::hash<String> and operator== must agree.
  std::unordered_set<String> set = {String("a"), String("b"), String("a")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(String("b")), 1u);
}

}  // namespace
