/*
 * Tests StringMatcher and the free helpers around its pattern text. A pattern is in simple form
 * (anchored, with * and ? wildcards, comma alternatives, a leading ~ to negate, a leading <...>
 * number range and a leading ` for a raw unanchored expression) or in full form (an unanchored
 * regular expression). The large table drives each pattern through SetPattern, GetPattern,
 * IsSimple, Match and ToString, and then through the constructor. Other tests check that the
 * unique and literal-list flags agree with names built by StripEscapeCharacters, and that a new
 * pattern, Reset and copying each leave a matcher with its own state. The rest covers the token
 * character sets, escaping and unescaping, case-insensitive rewriting, and the pooled matchers,
 * including refused patterns and allocation failure that must log one critical line naming the
 * module.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kit/regex/StringMatcher.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {

// Readable failure messages (found by argument-dependent lookup).
static void PrintTo(const String& text, std::ostream* out) {
  *out << '\'' << text.StdString() << '\'';
}
// gtest finds these overloads and uses them to print String and Status values in failed
// expectations instead of raw bytes.
static void PrintTo(const Status& status, std::ostream* out) { *out << status.GetText(); }

namespace {

using orvane::testing::LogCapture;

// Names for the second argument of SetPattern and the constructor: true selects the simple syntax,
// false the full one.
constexpr bool kSimple = true;
constexpr bool kFull = false;

// The plain names of a literal-list pattern: split at unescaped commas, escapes stripped.
std::vector<std::string> NamesOfLiteralList(const String& pattern) {
  std::vector<std::string> names;
  String piece;
  // True only for the character right after an unescaped backslash.
  bool escaped = false;
  for (uint32_t i = 0; i < pattern.Length(); ++i) {
    const char c = pattern.CharAt(i);
    // An escaped comma stays in the current piece with its backslash, which StripEscapeCharacters
    // removes later.
    if (c == ',' && !escaped) {
      names.push_back(StripEscapeCharacters(piece).StdString());
      piece.Clear();
      continue;
    }
    // A backslash escapes only when it is not itself escaped. For R"(a\,b,c)" the first comma
    // follows a backslash and stays, the second splits, giving "a,b" and "c". In "a\\,b" the
    // second backslash clears the flag, so the comma splits.
    escaped = (c == '\\' && !escaped);
    piece += c;
  }
  // The last piece is pushed after the loop, so an empty pattern yields one empty name and a
  // trailing comma yields an empty last name.
  names.push_back(StripEscapeCharacters(piece).StdString());
  return names;
}

struct PatternCase {
  const char* name;
  const char* pattern;
  bool isSimple;
  Status expectedStatus;
  std::vector<std::string> matching;
  std::vector<std::string> notMatching;
  // For ranges ToString gives the normalised form: reversed bounds swapped, empty or digit-less
  // items as 0, open bounds filled in, and values above 4294967295 saturated to it.
  const char* expectedToString;  // null: the pattern exactly as given
};

// The expectations show that simple patterns must match the whole text, while raw (`) and full
// patterns only need a match somewhere. A range reads a leading run of digits, so "5abc" is 5 but
// " 5" and "-5" are not numbers. A refused pattern matches nothing unless it is negated, when it
// matches everything.
TEST(StringMatcherTest, PatternsMatchExactlyTheirTexts) {
  // Lets the star case show that * matches a 100000-character text.
  const std::string longText(100000, 'a');
  // clang-format off
  const std::vector<PatternCase> cases = {
      {"empty pattern matches only the empty text", "", kSimple, StatusOK,
       {""}, {"a", " "}, nullptr},
      {"star matches everything", "*", kSimple, StatusOK,
       {"", "abc", "a.b", longText}, {}, nullptr},
      {"question mark is one character", "?", kSimple, StatusOK,
       {"a", ".", "?"}, {"", "ab"}, nullptr},
      {"wildcards inside", "a*b", kSimple, StatusOK,
       {"ab", "axxb", "a*b"}, {"abc", "xab", "b"}, nullptr},
      {"comma separates alternatives", "x,y?", kSimple, StatusOK,
       {"x", "yz"}, {"y", "xy", "x,yz"}, nullptr},
      {"dot and plus are literal", "x.y+", kSimple, StatusOK,
       {"x.y+"}, {"xay+", "x.yy", "x.y"}, nullptr},
      {"bracket expression kept", "[ab]c", kSimple, StatusOK,
       {"ac", "bc"}, {"abc", "c", "[ab]c"}, nullptr},
      {"lone tilde matches every non-empty text", "~", kSimple, StatusOK,
       {"a", "abc", " "}, {""}, nullptr},
      {"negated star matches nothing", "~*", kSimple, StatusOK,
       {}, {"", "a", "~"}, nullptr},
      {"leading tilde negates", "~abc", kSimple, StatusOK,
       {"ab", "abcd", ""}, {"abc"}, nullptr},
      {"tilde inside is literal", "a~b", kSimple, StatusOK,
       {"a~b"}, {"ab"}, nullptr},
      {"escaped star is literal", R"(a\*b)", kSimple, StatusOK,
       {"a*b"}, {"ab", "axb", "aab", R"(a\*b)"}, nullptr},
      {"trailing backslash is literal", R"(ab\)", kSimple, StatusOK,
       {R"(ab\)"}, {"ab", R"(ab\\)"}, nullptr},
      {"lone backslash is literal", R"(\)", kSimple, StatusOK,
       {R"(\)"}, {"", R"(\\)"}, nullptr},
      {"escaped backslash is one backslash", R"(a\\b)", kSimple, StatusOK,
       {R"(a\b)"}, {"ab", R"(a\\b)"}, nullptr},
      {"escaped comma is literal", R"(a\,b)", kSimple, StatusOK,
       {"a,b"}, {"a", "b"}, nullptr},
      {"escaped closing bracket is literal", R"(a\]b)", kSimple, StatusOK,
       {"a]b"}, {"ab"}, nullptr},
      // Escaped letters and punctuation stand for themselves, never for an engine's own escapes
      // (word boundaries, start of buffer, back-references).
      {"escaped letter is that letter", R"(a\bc)", kSimple, StatusOK,
       {"abc"}, {R"(a\bc)", "ac"}, nullptr},
      {"escaped digit is that digit", R"((a)\1)", kSimple, StatusOK,
       {"a1"}, {"aa"}, nullptr},
      {"escaped grave accent is literal", R"(\`abc)", kSimple, StatusOK,
       {"`abc"}, {"abc"}, nullptr},
      {"escaped angle bracket inside is literal", R"(a\<b)", kSimple, StatusOK,
       {"a<b"}, {"ab"}, nullptr},
      {"escaped leading tilde is literal", R"(\~abc)", kSimple, StatusOK,
       {"~abc"}, {"abc", "xyz"}, nullptr},
      {"escaped leading angle bracket is no range", R"(\<5>)", kSimple, StatusOK,
       {"<5>"}, {"5", "<5", R"(\<5>)"}, nullptr},
      {"single number", "<5>", kSimple, StatusOK,
       {"5", "05", "5abc"}, {"x5", " 5", "6", "", "-5"}, "<5>"},
      {"open lower bound", "<-5>", kSimple, StatusOK,
       {"0", "5"}, {"6", "a"}, "<0-5>"},
      {"open upper bound", "<5->", kSimple, StatusOK,
       {"5", "4294967295"}, {"4"}, "<5-4294967295>"},
      {"empty range is every number", "<>", kSimple, StatusOK,
       {"0", "123", "4294967295"}, {"abc", ""}, "<0-4294967295>"},
      {"comma before the closing bracket", "<,>", kSimple, StatusOK,
       {"0", "7"}, {"x"}, "<0,0-4294967295>"},
      {"empty item is zero", "<1,,3>", kSimple, StatusOK,
       {"0", "1", "3"}, {"2", "4"}, "<1,0,3>"},
      {"reversed range", "<9-3>", kSimple, StatusOK,
       {"3", "6", "9"}, {"2", "10"}, "<3-9>"},
      {"ranges keep their order", "<9-3,4>", kSimple, StatusOK,
       {"4", "8"}, {"2"}, "<3-9,4>"},
      {"plus sign on a number", "<+5>", kSimple, StatusOK,
       {"5"}, {"6"}, "<5>"},
      {"spaces around a number", "< 7 >", kSimple, StatusOK,
       {"7"}, {"0"}, "<7>"},
      {"item without digits is zero", "<1-5,x>", kSimple, StatusOK,
       {"0", "3"}, {"6"}, "<1-5,0>"},
      {"huge number saturates", "<99999999999>", kSimple, StatusOK,
       {"4294967295", "99999999999"}, {"4294967294"}, "<4294967295>"},
      {"huge bound saturates", "<4294967296-7>", kSimple, StatusOK,
       {"7", "4294967295"}, {"6"}, "<7-4294967295>"},
      {"huge text saturates", "<4294967295>", kSimple, StatusOK,
       {"4294967295", "123456789012345678901234567890"}, {"4294967294"}, nullptr},
      {"missing closing bracket is no range", "<1-5", kSimple, StatusOK,
       {"<1-5"}, {"3", "1"}, nullptr},
      {"closing bracket not last is no range", "<1>x", kSimple, StatusOK,
       {"<1>x"}, {"1", "1x"}, nullptr},
      {"lone opening bracket", "<", kSimple, StatusOK,
       {"<"}, {"", "0"}, nullptr},
      {"negated range", "~<1-5>", kSimple, StatusOK,
       {"abc", "9", "", "0"}, {"3", "1", "5"}, "~<1-5>"},
      {"raw expression is not anchored", "`^ab", kSimple, StatusOK,
       {"abc", "ab"}, {"cab", "a"}, nullptr},
      {"raw expression keeps its own syntax", "`a.c", kSimple, StatusOK,
       {"abc", "xa.cx"}, {"ac"}, nullptr},
      {"negated raw expression", "~`ab", kSimple, StatusOK,
       {"xyz", "", "a b"}, {"ab", "cabd"}, nullptr},
      {"raw range is no range", "`<5>", kSimple, StatusOK,
       {"x<5>"}, {"5"}, nullptr},
      {"full pattern is not anchored", "a.b", kFull, StatusOK,
       {"axb", "a.b", "xxaybxx"}, {"ab"}, nullptr},
      {"full pattern has no negation", "~ab", kFull, StatusOK,
       {"x~abx"}, {"ab", "xy"}, nullptr},
      {"full pattern has no wildcards", "a,b", kFull, StatusOK,
       {"a,b"}, {"a", "b"}, nullptr},
      {"simple dot is literal", "a.b", kSimple, StatusOK,
       {"a.b"}, {"axb"}, nullptr},
      {"unbalanced parenthesis fails", "(", kSimple, BadArgument,
       {}, {"(", "", "x"}, nullptr},
      {"negated failure matches everything", "~(", kSimple, BadArgument,
       {"(", "", "x"}, {}, nullptr},
      {"unterminated bracket fails", "[ab", kSimple, BadArgument,
       {}, {"[ab", "a"}, nullptr},
      {"raw expression that fails", "`(", kSimple, BadArgument,
       {}, {"(", ""}, nullptr},
      {"raw expression with trailing backslash fails", R"(`ab\)", kSimple, BadArgument,
       {}, {R"(ab\)"}, nullptr},
      {"full pattern that fails", "a(", kFull, BadArgument,
       {}, {"a(", "a"}, nullptr},
      {"full pattern with trailing backslash fails", R"(ab\)", kFull, BadArgument,
       {}, {R"(ab\)"}, nullptr},
      {"full pattern with bad bound fails", "a{2,1}", kFull, BadArgument,
       {}, {"aa"}, nullptr},
  };
  // clang-format on

  for (const PatternCase& c : cases) {
    // Labels every expectation of this iteration with the case name and pattern, since the checks
    // below carry no case name.
    SCOPED_TRACE(std::string(c.name) + ": pattern '" + c.pattern + "'");
    StringMatcher matcher;
    // Even a refused pattern is expected to keep its text and simple flag, so the later checks
    // still run for it.
    EXPECT_EQ(matcher.SetPattern(c.pattern, c.isSimple), c.expectedStatus);
    EXPECT_EQ(matcher.GetPattern(), c.pattern);
    EXPECT_EQ(matcher.IsSimple(), c.isSimple);
    for (const std::string& text : c.matching) {
      // Texts are cut to 40 characters so that a failure on the 100000-character text does not
      // flood the output.
      EXPECT_TRUE(matcher.Match(text.c_str())) << "should match '" << text.substr(0, 40) << "'";
    }
    for (const std::string& text : c.notMatching) {
      EXPECT_FALSE(matcher.Match(text.c_str()))
          << "should not match '" << text.substr(0, 40) << "'";
    }
    // A null expectedToString means the pattern must come back from ToString unchanged.
    EXPECT_EQ(matcher.ToString(), c.expectedToString != nullptr ? c.expectedToString : c.pattern);

    // The constructor gives the same matcher, its status aside.
    const StringMatcher constructed(c.pattern, c.isSimple);
    // The constructor has no status to check, so only the match results are compared with the
    // SetPattern matcher.
    for (const std::string& text : c.matching) EXPECT_TRUE(constructed.Match(text.c_str()));
    for (const std::string& text : c.notMatching) EXPECT_FALSE(constructed.Match(text.c_str()));
  }
}

// unique: the pattern names exactly one text. literalList: the pattern is a comma list of plain
// names.
struct NameCase {
  const char* pattern;
  bool unique;
  bool literalList;
};

// Callers look unique patterns and literal lists up by name instead of calling Match, so the
// names must be exactly what Match accepts.
TEST(StringMatcherTest, UniqueAndLiteralListPatternsNameWhatTheyMatch) {
  // Escaped tokens keep a pattern unique, and so does a '<' that is not first, as in "a<b>". Any
  // wildcard, leading ~, < or `, or lone trailing backslash clears both flags. A comma list is a
  // literal list only if no other token appears.
  const std::vector<NameCase> cases = {
      {"abc", true, false},
      {"a-b", true, false},
      {"a.b", true, false},
      {R"(a\*b)", true, false},
      {R"(\<5>)", true, false},
      {R"(a\\b)", true, false},
      {R"(a\bc)", true, false},
      {R"(\`abc)", true, false},
      {R"(\~abc)", true, false},
      {"a<b>", true, false},
      {"", true, false},
      {"a*b", false, false},
      {"a,b", false, true},
      {"~abc", false, false},
      {"<5>", false, false},
      {"`abc", false, false},
      {"red,green,blue", false, true},
      {"a,b*", false, false},
      {"~a,b", false, false},
      {R"(a\,b)", true, false},
      {"`a,b", false, false},
      {R"(a\,b,c)", false, true},
      {"a.b,c-d", false, true},
      {R"(ab\)", false, false},
      {R"(a,b\)", false, false},
      {"<1-5", false, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "'");
    StringMatcher matcher;
    ASSERT_EQ(matcher.SetPattern(c.pattern, kSimple), StatusOK);
    EXPECT_EQ(matcher.IsPatternUnique(), c.unique);
    EXPECT_EQ(matcher.IsPatternLiteralList(), c.literalList);
    // The single name is the pattern without its escapes, for example R"(a\*b)" gives "a*b", which
    // Match must accept.
    if (c.unique) {
      const String name = StripEscapeCharacters(c.pattern);
      EXPECT_TRUE(matcher.Match(name.Cstr())) << "the unique name '" << name.Cstr() << "'";
    }
    if (c.literalList) {
      // Each name from the unescaped-comma split must match, for example "a,b" and "c" from
      // R"(a\,b,c)".
      for (const std::string& name : NamesOfLiteralList(c.pattern)) {
        EXPECT_TRUE(matcher.Match(name.c_str())) << "the listed name '" << name << "'";
      }
    }
  }
}

// Unlike a simple matcher with the empty pattern, which matches "", the default matcher is in full
// mode and matches no text.
TEST(StringMatcherTest, DefaultMatcherMatchesNothing) {
  StringMatcher matcher;
  EXPECT_FALSE(matcher.Match(""));
  EXPECT_FALSE(matcher.Match("abc"));
  EXPECT_FALSE(matcher.IsSimple());
  EXPECT_FALSE(matcher.IsNegated());
  EXPECT_FALSE(matcher.IsPatternLiteralList());
  EXPECT_EQ(matcher.GetPattern(), "");
  EXPECT_EQ(matcher.ToString(), "");
}

// Each SetPattern must clear the negation, ranges and expression of the previous pattern, not
// merge with them.
TEST(StringMatcherTest, NewPatternReplacesTheOldOneCompletely) {
  StringMatcher matcher;
  ASSERT_EQ(matcher.SetPattern("~a*", kSimple), StatusOK);
  EXPECT_TRUE(matcher.IsNegated());
  ASSERT_EQ(matcher.SetPattern("<1-5>", kSimple), StatusOK);
  EXPECT_FALSE(matcher.IsNegated());
  EXPECT_TRUE(matcher.Match("3"));
  EXPECT_FALSE(matcher.Match("abc"));
  ASSERT_EQ(matcher.SetPattern("a,b", kSimple), StatusOK);
  EXPECT_EQ(matcher.ToString(), "a,b");  // the ranges are gone
  EXPECT_FALSE(matcher.Match("3"));
  EXPECT_TRUE(matcher.Match("b"));

  // A refused pattern keeps its text and flags but drops the old expression.
  EXPECT_EQ(matcher.SetPattern("~a(", kSimple), BadArgument);
  // The refused "~a(" keeps its text and its negation; with no expression left, the negation makes
  // every text match, including "b" from the older pattern.
  EXPECT_EQ(matcher.GetPattern(), "~a(");
  EXPECT_TRUE(matcher.IsNegated());
  EXPECT_TRUE(matcher.Match("b"));
  EXPECT_TRUE(matcher.Match("a("));

  ASSERT_EQ(matcher.SetPattern("x", kFull), StatusOK);
  // Reset returns to the default state: empty pattern, full mode, no match even for the text the
  // last pattern matched.
  matcher.Reset();
  EXPECT_FALSE(matcher.Match("x"));
  EXPECT_EQ(matcher.GetPattern(), "");
  EXPECT_FALSE(matcher.IsSimple());
}

// Copy assignment and copy construction must give each matcher its own compiled expression, which
// the checks use after the source is destroyed or reset.
TEST(StringMatcherTest, CopiesOwnTheirExpressions) {
  StringMatcher copy;
  StringMatcher fullCopy;
  {
    const StringMatcher negated("~a*", kSimple);
    const StringMatcher full("^a.c$", kFull);
    // Copied while the originals are alive; their destruction at the closing brace must not affect
    // the copies.
    copy = negated;
    fullCopy = full;
  }  // the originals' expressions are released here; the copies must not share them
  EXPECT_EQ(copy.GetPattern(), "~a*");
  EXPECT_TRUE(copy.IsSimple());
  EXPECT_TRUE(copy.IsNegated());
  EXPECT_TRUE(copy.Match("ba"));
  EXPECT_FALSE(copy.Match("ab"));

  EXPECT_FALSE(fullCopy.IsSimple());
  EXPECT_TRUE(fullCopy.Match("abc"));

  const StringMatcher constructedCopy(fullCopy);
  // Resetting the source must leave the copy-constructed matcher still matching.
  fullCopy.Reset();
  EXPECT_TRUE(constructedCopy.Match("axc"));

  // Self-assignment through a reference must not release the expression before copying it.
  StringMatcher& self = copy;
  copy = self;
  EXPECT_TRUE(copy.Match("ba"));
}

// Characters in the tokens string are tokens anywhere; '<' and '~' count only when the second
// argument says the character is first in the pattern. The loop covers every byte value except 0.
TEST(StringMatcherTest, TokenCharactersAreTheListedOnes) {
  const char* const tokens = "$()*+,-=?[\\]^{|}";
  for (int value = 1; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool token = std::strchr(tokens, c) != nullptr;
    const bool firstOnly = (c == '<' || c == '~');
    EXPECT_EQ(IsPatternTokenChar(c, false), token) << "character " << value;
    EXPECT_EQ(IsPatternTokenChar(c, true), token || firstOnly) << "character " << value;
  }
  EXPECT_FALSE(IsPatternTokenChar('.', true));
  // '`' starts a raw expression only in simple patterns, yet it is not a token character even in
  // first position.
  EXPECT_FALSE(IsPatternTokenChar('`', true));
  EXPECT_FALSE(IsPatternTokenChar('\0', true));
}

// HasPatternTokens checks the text as a whole pattern: '<' and '~' count only as the first
// character, a backslash counts anywhere, and null gives false.
TEST(StringMatcherTest, FullPatternScanFindsTokensAnywhere) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"", false},    {"abc", false},  {"a.b", false}, {"a-b", true},
                        {"<5>", true},  {"a<5>", false}, {"~a", true},   {"a~", false},
                        {"a\\b", true}, {"`abc", false}};
  for (const Case& c : cases) EXPECT_EQ(HasPatternTokens(c.text), c.expected) << c.text;
  EXPECT_FALSE(HasPatternTokens(nullptr));
}

// HasSimplePatternTokens skips escaped characters and dashes. It counts a leading ` and a lone
// trailing backslash as tokens. The optional output is true only when unescaped commas are the
// only tokens.
TEST(StringMatcherTest, SimplePatternScanSkipsEscapesDashesAndCommasWhenAsked) {
  struct Case {
    const char* text;
    bool withoutOutput;
    bool withOutput;
    bool literalList;
  };
  const Case cases[] = {
      {"", false, false, false},        {"abc", false, false, false},
      {"a-b", false, false, false},     {"-", false, false, false},
      {R"(a\*b)", false, false, false}, {R"(a\\b)", false, false, false},
      {R"(\<5>)", false, false, false}, {"a<5", false, false, false},
      {"a*b", true, true, false},       {"a,b", true, true, true},
      {"a,b*", true, true, false},      {"*a,b", true, true, false},
      {R"(a\,b)", false, false, false}, {"~a", true, true, false},
      {"a~", false, false, false},      {"<5>", true, true, false},
      {"`abc", true, true, false},      {"`a,b", true, true, false},
      {R"(ab\)", true, true, false},    {R"(a,b\)", true, true, false},
      {R"(a\\\)", true, true, false},   {"[x]", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(HasSimplePatternTokens(c.text), c.withoutOutput);
    // Starts the flag at the opposite of the expected value, so the check proves the call writes
    // it.
    bool literalList = !c.literalList;
    EXPECT_EQ(HasSimplePatternTokens(c.text, &literalList), c.withOutput);
    EXPECT_EQ(literalList, c.literalList);
  }
  // Null text gives false and still clears the flag.
  bool literalList = true;
  EXPECT_FALSE(HasSimplePatternTokens(nullptr, &literalList));
  EXPECT_FALSE(literalList);
}

// Each escaping backslash is removed and the next character kept as it is. A lone trailing
// backslash is dropped, so R"(\\\)" becomes a single backslash.
TEST(StringMatcherTest, StripEscapeCharactersRemovesOnlyEscapingBackslashes) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},         {"abc", "abc"},     {R"(a\*b)", "a*b"},   {R"(a\\b)", R"(a\b)"},
      {R"(ab\)", "ab"}, {R"(\\\)", R"(\)"}, {R"(\\\\)", R"(\\)"}, {R"(\<5>)", "<5>"}};
  for (const Case& c : cases) EXPECT_EQ(StripEscapeCharacters(c.text), c.expected) << c.text;
}

// With null, escapes the token characters, with '<' and '~' only in first position ("a<5>" and the
// second '~' stay). Given a set, escapes only those characters, and an empty set escapes nothing.
TEST(StringMatcherTest, EscapePatternTokensEscapesTokensOrTheGivenCharacters) {
  struct Case {
    const char* text;
    const char* charsToEscape;
    const char* expected;
  };
  const Case cases[] = {
      {"", nullptr, ""},
      {"abc", nullptr, "abc"},
      {"a*b", nullptr, R"(a\*b)"},
      {"<5>", nullptr, R"(\<5>)"},
      {"a<5>", nullptr, "a<5>"},
      {"~x~", nullptr, R"(\~x~)"},
      {"a.b-c", nullptr, R"(a.b\-c)"},
      {R"(a\b)", nullptr, R"(a\\b)"},
      {"abc*", "ab", R"(\a\bc*)"},
      {"abc", "", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePatternTokens(c.text, c.charsToEscape), c.expected) << c.text;
  }
}

// Any name turned into a pattern this way names exactly itself.
TEST(StringMatcherTest, EscapedNameMatchesOnlyItself) {
  // Names with every kind of token. Each must survive EscapePatternTokens as a unique simple
  // pattern and come back unchanged through StripEscapeCharacters.
  const char* const names[] = {
      "plain", "a*b?c",         "<5>",          "~tilde",         "x,y", "a.b+c", "(1)[2]{3}",
      "^$|",   R"(back\slash)", R"(trailing\)", "dash-and=equal", "<1-5"};
  for (const char* name : names) {
    SCOPED_TRACE(std::string("name '") + name + "'");
    const String pattern = EscapePatternTokens(name);
    StringMatcher matcher;
    ASSERT_EQ(matcher.SetPattern(pattern, kSimple), StatusOK) << pattern.Cstr();
    EXPECT_TRUE(matcher.Match(name));
    // The appended "x" shows that the escaped pattern matches only the whole name, not names that
    // start with it.
    EXPECT_FALSE(matcher.Match((String(name) + "x").Cstr()));
    EXPECT_EQ(StripEscapeCharacters(pattern), name);
  }
}

// Each letter becomes a bracket of itself then its other case, and the return value tells whether
// anything changed. An escaped letter keeps its backslash before the new bracket, as R"(\n)"
// becomes R"(\[nN])".
TEST(StringMatcherTest, CaseInsensitivePatternBracketsEveryLetter) {
  struct Case {
    const char* pattern;
    bool changed;
    const char* expected;
  };
  const Case cases[] = {{"aB1", true, "[aA][Bb]1"},
                        {"123*", false, "123*"},
                        {"", false, ""},
                        {R"(\n)", true, R"(\[nN])"},
                        {"z-Z", true, "[zZ]-[Zz]"}};
  for (const Case& c : cases) {
    String pattern(c.pattern);
    EXPECT_EQ(MakeCaseInsensitivePattern(pattern), c.changed) << c.pattern;
    EXPECT_EQ(pattern, c.expected) << c.pattern;
  }

  String pattern("Stream*");
  ASSERT_TRUE(MakeCaseInsensitivePattern(pattern));
  // The rewritten "[sS][tT][rR][eE][aA][mM]*" keeps its wildcard, so any case of "stream" followed
  // by anything matches.
  const StringMatcher matcher(pattern, kSimple);
  EXPECT_TRUE(matcher.Match("STREAM-1"));
  EXPECT_TRUE(matcher.Match("stream"));
  EXPECT_FALSE(matcher.Match("strea"));
}

TEST(StringMatcherTest, PooledMatcherComesBackInTheDefaultState) {
  StringMatcher* firstAddress = nullptr;
  {
    // The reference hands the matcher back to the pool at the closing brace.
    StringMatcherRef matcher = ObtainPooledStringMatcher("~<1-5>", kSimple);
    ASSERT_TRUE(matcher);
    EXPECT_TRUE(matcher->Match("9"));
    firstAddress = matcher.get();
  }
  StringMatcherRef again = ObtainPooledStringMatcher();
  ASSERT_TRUE(again);
  // Relies on the pool handing out the matcher returned last, so the state checks below are made
  // on the used object.
  EXPECT_EQ(again.get(), firstAddress);  // the pool hands out the matcher just returned
  EXPECT_EQ(again->GetPattern(), "");
  EXPECT_FALSE(again->IsNegated());
  EXPECT_FALSE(again->IsSimple());
  EXPECT_EQ(again->ToString(), "");
  EXPECT_FALSE(again->Match("9"));
  EXPECT_FALSE(again->Match(""));

  ASSERT_EQ(again->SetPattern("a*", kSimple), StatusOK);
  // Resetting the reference returns the matcher; the next Obtain must not inherit "a*".
  again.Reset();
  StringMatcherRef third = ObtainPooledStringMatcher();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->Match("abc"));  // the compiled expression did not survive the return
}

// A refused pattern gives an empty reference that carries the status instead of a matcher with
// that pattern.
TEST(StringMatcherTest, PooledMatcherWithRefusedPatternIsEmpty) {
  const StringMatcherRef matcher = ObtainPooledStringMatcher("a(", kSimple);
  EXPECT_FALSE(matcher);
  EXPECT_EQ(matcher.GetStatus(), BadArgument);

  const StringMatcherRef good = ObtainPooledStringMatcher("a?", kSimple);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->Match("ab"));
}

// The injected failure hits the pool itself. Obtain must return an empty reference with
// OutOfMemory and log exactly one critical line, and at least one captured line must come from
// StringMatcher.cpp.
TEST(StringMatcherTest, PoolShortageGivesEmptyReferenceAndOneOutOfMemoryLine) {
  LogCapture log;
  {
    ObjectPoolFailureInjection::Scope failNext(1);
    const StringMatcherRef matcher = ObtainPooledStringMatcher("abc", kSimple);
    EXPECT_FALSE(matcher);
    EXPECT_EQ(matcher.GetStatus(), OutOfMemory);
  }
  ASSERT_EQ(log.Count(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"), 1u) << log.Dump();
  bool namesThisModule = false;
  for (const LogCapture::Line& line : log.GetLines()) {
    if (line.sourceFile.find("StringMatcher.cpp") != std::string::npos) namesThisModule = true;
  }
  EXPECT_TRUE(namesThisModule) << log.Dump();

  // The injection ended with its block, so the same request now succeeds.
  EXPECT_TRUE(ObtainPooledStringMatcher("abc", kSimple));  // the pool works again afterwards
}

TEST(StringMatcherTest, NoMemoryToCompileAnExpressionGivesOneOutOfMemoryLine) {
  LogCapture log;
  log.SilenceConsole();
  StringMatcher matcher;
  {
    // The compiled expression is the first allocation that setting a full pattern makes.
    ObjectPoolFailureInjection::Scope failAfterSetUp(1, 0);
    // The failure must come back as OutOfMemory from SetPattern and be logged exactly once.
    EXPECT_EQ(matcher.SetPattern("a(b|c)*d", kFull), OutOfMemory);
  }
  EXPECT_EQ(log.Count(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"), 1u) << log.Dump();
  // The same matcher must accept the pattern once allocation works again, with no state left over
  // from the failure.
  EXPECT_TRUE(matcher.SetPattern("a(b|c)*d", kFull).IsOK());
  EXPECT_TRUE(matcher.Match("abcd"));
}

}  // namespace
}  // namespace kit
