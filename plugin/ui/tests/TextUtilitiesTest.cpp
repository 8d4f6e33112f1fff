/*
 * Tests the string_view helpers. They cut text before or after the first, last or nth occurrence
 * of a delimiter, check and remove prefixes and suffixes, compare in natural order, and join
 * labels while writing their shared prefix once. Table-driven tests run each case through the same
 * checks and stream the case's name or operands into failure messages. A delimiter that is not
 * found is told apart from an empty match by the result's data pointer: null when nothing was
 * found, non-null for an empty result such as text ending in the delimiter.
 */
#include "plugin/ui/TextUtilities.h"

#include <gtest/gtest.h>

namespace {

using Cut = std::string_view (*)(std::string_view, std::string_view, bool);

// The cut field lets one table cover all four cut functions through their common signature.
struct CutCase {
  const char* name;
  Cut cut;
  const char* text;
  const char* delimiter;
  bool includeDelimiter;
  const char* expected;  // nullptr: nothing found (the empty view with no start)
};

TEST(TextUtilities, CutsBeforeAndAfterDelimiters) {
  // An empty delimiter matches at every position. The first match is at 0, so "before" gives "";
  // the last is at the end, so "after last" gives "" and "before last" gives the whole text.
  const CutCase cases[] = {
      {"before", substringBefore, "key=value=x", "=", false, "key"},
      {"before with delimiter", substringBefore, "key=value=x", "=", true, "key="},
      {"before last", substringBeforeLast, "key=value=x", "=", false, "key=value"},
      {"before last with delimiter", substringBeforeLast, "key=value=x", "=", true, "key=value="},
      {"after", substringAfter, "key=value=x", "=", false, "value=x"},
      {"after with delimiter", substringAfter, "key=value=x", "=", true, "=value=x"},
      {"after last", substringAfterLast, "key=value=x", "=", false, "x"},
      {"after last with delimiter", substringAfterLast, "key=value=x", "=", true, "=x"},
      {"before, missing", substringBefore, "key", "=", false, nullptr},
      {"after last, missing", substringAfterLast, "key", "=", true, nullptr},
      {"empty delimiter first at 0", substringBefore, "abc", "", false, ""},
      {"empty delimiter last at end", substringAfterLast, "abc", "", false, ""},
      {"empty delimiter before last", substringBeforeLast, "abc", "", false, "abc"},
      {"delimiter at the end", substringAfter, "ab=", "=", false, ""},
  };
  for (const CutCase& c : cases) {
    const std::string_view result = c.cut(c.text, c.delimiter, c.includeDelimiter);
    if (c.expected == nullptr) {
      // A size-0 result that points into the text is an empty match, so both checks are needed to
      // confirm that nothing was found.
      EXPECT_EQ(result.data(), nullptr) << c.name;
      EXPECT_EQ(result.size(), 0u) << c.name;
    } else {
      EXPECT_NE(result.data(), nullptr) << c.name;
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

TEST(TextUtilities, NthOccurrencesOverlapAndZeroFindsNothing) {
  EXPECT_EQ(substringBeforeNth("key=value=x", 2, "=", false), "key=value");
  // Occurrences may overlap: "aa" occurs in "aaaa" at 0, 1 and 2. The third is at 2, giving "aa"
  // before it, or "aaaa" with the delimiter kept. There is no fourth, and n = 0 also finds
  // nothing.
  EXPECT_EQ(substringBeforeNth("aaaa", 3, "aa", false), "aa");
  EXPECT_EQ(substringBeforeNth("aaaa", 3, "aa", true), "aaaa");
  EXPECT_EQ(substringBeforeNth("aaaa", 4, "aa", false).data(), nullptr);
  EXPECT_EQ(substringBeforeNth("aaaa", 0, "aa", false).data(), nullptr);
  EXPECT_EQ(substringAfterNth("key=value=x", 2, "=", false), "x");
  // The second occurrence is at index 1; keeping the delimiter leaves "aaa".
  EXPECT_EQ(substringAfterNth("aaaa", 2, "aa", true), "aaa");
  EXPECT_EQ(substringAfterNth("aaaa", 0, "aa", true).data(), nullptr);
}

TEST(TextUtilities, PrefixesSuffixesAndCharacters) {
  EXPECT_TRUE(startsWith("abc", ""));
  EXPECT_TRUE(startsWith("abc", "ab"));
  EXPECT_FALSE(startsWith("ab", "abc"));
  EXPECT_TRUE(containsChar("abc", 'b'));
  EXPECT_FALSE(containsChar("abc", 'd'));
  EXPECT_FALSE(containsChar("", 'a'));

  std::string_view text = "prefix.body.txt";
  EXPECT_TRUE(consumePrefix(text, "prefix."));
  EXPECT_EQ(text, "body.txt");
  // A failed consume leaves the view unchanged, and an empty prefix or suffix succeeds while
  // removing nothing.
  EXPECT_FALSE(consumePrefix(text, "x"));
  EXPECT_EQ(text, "body.txt");
  EXPECT_TRUE(consumeSuffix(text, ".txt"));
  EXPECT_EQ(text, "body");
  EXPECT_TRUE(consumeSuffix(text, ""));
  EXPECT_TRUE(consumePrefix(text, ""));
  EXPECT_EQ(text, "body");

  std::string_view shortText = "ab";
  EXPECT_FALSE(consumeSuffix(shortText, "abc"));
  EXPECT_EQ(shortText, "ab");
}

struct CompareCase {
  const char* a;
  const char* b;
  bool caseSensitive;
  int expected;
};

TEST(TextUtilities, NaturalCompareOrdersNumbersByValue) {
  // The cases expect digit runs to compare by value (2 before 10) and spaces to be skipped ("a 1"
  // equals "a1"). When the values tie, the run with more leading zeros sorts first: "x007" before
  // "x7", and "05" before "5" in "1.05" against "1.5".
  const CompareCase cases[] = {
      {"file2", "file10", true, -1},
      {"file10", "file2", true, +1},
      {"x9", "x10", true, -1},
      {"a 1", "a1", true, 0},
      {"1.05", "1.5", true, -1},
      {"ABC", "abc", false, 0},
      {"ABC", "abc", true, -1},
      {"a", "a ", true, 0},
      {"", "0", true, -1},
      {"", "", true, 0},
      {"x007", "x7", true, -1},
      {"abc", "abd", true, -1},
      {"\xc3\xa9", "e", true, -1},  // bytes from 128 up sort before ASCII
      {"img12b", "img12a", true, +1},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(naturalCompare(c.a, c.b, c.caseSensitive), c.expected)
        << "'" << c.a << "' vs '" << c.b << "' caseSensitive " << c.caseSensitive;
  }
}

TEST(TextUtilities, CommonPrefixLengthCountsOnlyDifferences) {
  // Only a shared run followed by a difference counts. No strings, one string, or "abc" ending
  // inside "abcd" all give 0.
  EXPECT_EQ(commonPrefixLength({}), 0u);
  EXPECT_EQ(commonPrefixLength({"abc"}), 0u);
  EXPECT_EQ(commonPrefixLength({"abc", "abcd"}), 0u);
  EXPECT_EQ(commonPrefixLength({"abX", "abY"}), 2u);
  EXPECT_EQ(commonPrefixLength({"abcX", "abY", "abcZ"}), 2u);
  EXPECT_EQ(commonPrefixLength({"x", "y"}), 0u);
}

TEST(TextUtilities, JoinAbbreviatedWritesTheSharedPrefixOnce) {
  struct Case {
    std::vector<std::string> strings;
    const char* expected;
  };
  // The expected outputs show that the dropped part need not be the whole shared run: "My Stream
  // B" loses only "My ".
  const Case cases[] = {
      {{"Input Left", "Input Right"}, "Input Left / Right"},
      {{"abc1", "abc2"}, "abc1 / 2"},
      {{"My Stream A", "My Stream B"}, "My Stream A / Stream B"},
      {{"x", "y"}, "x / y"},
      {{"only"}, "only"},
      {{}, ""},
      {{"abX", "ab", "abY"}, "abX / Y"},  // "ab" is not longer than the cut: nothing added
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinAbbreviated(c.strings, " / "), c.expected);
  }
}

}  // namespace
