/*
 * Tests the platform regex layer directly: CompileRegex turns an extended expression into a
 * CompiledRegex or refuses it with a status, RegexMatches searches a text, and FreeRegex releases
 * the result. The Compiled helper ties these three calls into one lifetime, so each case compiles,
 * matches and frees in that order. The cases cover the accepted syntax, including that matching is
 * a search rather than a whole-text match. They also cover the refusal with BadArgument of
 * constructs whose time or size is unbounded, the logging and recovery when memory runs out, and
 * matching 64 KB texts with patterns that slow down backtracking engines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/detail/RegexEngine.h"
#include "kit/support/Log.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

namespace platform = kit_private::platform;
using platform::CompiledRegex;

// Compiles, matches and frees; the compile status goes to *status.
struct Compiled {
  // regex is already null from its member initializer when CompileRegex runs, so a refused
  // expression leaves it null, as RefusesWhatCannotBeBounded checks.
  explicit Compiled(const char* expression) { status = platform::CompileRegex(expression, &regex); }
  // Runs for refused compiles too, when regex is still null.
  ~Compiled() { platform::FreeRegex(regex); }
  // Copying is deleted because two copies would both pass the same pointer to FreeRegex in their
  // destructors.
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  // The null check makes a refused expression report no match instead of dereferencing a null
  // pointer.
  bool Matches(const char* text) const { return regex != nullptr && platform::RegexMatches(*regex, text); }

  Status status;
  CompiledRegex* regex = nullptr;
};

// One table row: an expression, texts it must match and texts it must not; name only labels
// failure messages.
struct MatchCase {
  const char* name;
  const char* expression;
  std::vector<std::string> matching;
  std::vector<std::string> notMatching;
};

// The unanchored cases show the search: "bc" finds a match inside "abcd", and "a\nab" fails "^ab$"
// because ^ holds only at the start of the text, not after a newline.
TEST(RegexEngineTest, ExtendedSyntaxMatchesAnywhereInTheText) {
  // clang-format off
  const std::vector<MatchCase> cases = {
      {"literal anywhere", "bc", {"bc", "abcd"}, {"", "b", "cb"}},
      {"empty expression matches everything", "", {"", "x"}, {}},
      {"dot is any character, newline too", "a.c", {"abc", "a\nc"}, {"ac"}},
      {"anchors hold at the text's ends only", "^ab$", {"ab"}, {"xab", "abx", "a\nab"}},
      {"alternation", "^(cat|dog|)$", {"cat", "dog", ""}, {"cow", "catdog"}},
      {"star, plus, question", "^a*b+c?$", {"b", "aabbb", "abc"}, {"", "ac", "abcc"}},
      {"counted repetition", "^(ab){2,3}$", {"abab", "ababab"}, {"ab", "abababab"}},
      {"exact and open counts", "^x{2}y{1,}z{,1}$", {"xxy", "xxyyyz"}, {"xy", "xxyzz"}},
      {"nested empty loops end", "^(a*)*(b|)*$", {"", "aaab", "bb"}, {"c"}},
      {"bracket ranges and negation", "^[a-c][^0-9]$", {"ax", "c-"}, {"dx", "a5"}},
      {"bracket edge members", "^[]a-][^]]$", {"]x", "-x", "ax"}, {"b]", "a]"}},
      {"bracket classes and elements", "^[[:digit:][:upper:]][[.-.][=x=]]$", {"1-", "Qx"}, {"a-", "1y"}},
      {"backslash makes the next character literal", "^\\(\\.\\*\\w\\)$", {"(.*w)"}, {"(a*w)", "(.*\\w)"}},
      {"lone closing characters are literal", "a)b}c]", {"a)b}c]"}, {"abc"}},
      {"bytes above 127 compare as they are", "^\xC3\xA9$", {"\xC3\xA9"}, {"e"}},
  };
  // clang-format on
  for (const MatchCase& c : cases) {
    // A fresh compile per case; the destructor frees it at the end of each iteration.
    const Compiled compiled(c.expression);
    // ASSERT ends the whole test at the first refused expression, since its match checks would
    // only add failures caused by a null regex.
    ASSERT_TRUE(compiled.status.IsOK()) << c.name << ": " << compiled.status.GetText();
    for (const std::string& text : c.matching) {
      EXPECT_TRUE(compiled.Matches(text.c_str())) << c.name << ": [" << text << "]";
    }
    for (const std::string& text : c.notMatching) {
      EXPECT_FALSE(compiled.Matches(text.c_str())) << c.name << ": [" << text << "]";
    }
  }
}

// Mixes cost limits (back-references, nested counts, counts above 255, program size, nesting
// beyond 32, text beyond 16 * 1024 characters) with plain syntax errors; all must give the same
// status.
TEST(RegexEngineTest, RefusesWhatCannotBeBounded) {
  struct Case {
    const char* name;
    std::string expression;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"back-reference (overflowed the C library's stack)", "(|)(\\1\\1)*"},
      {"back-reference at the top", "(a)\\1"},
      {"nested counts (seconds and hundreds of MB to compile)", "(a{1,255}){1,255}"},
      {"count above 255", "a{256}"},
      {"huge count", "a{99999999999999999999}"},
      {"program beyond its limit", "(abcdefghij){255}(abcdefghij){255}"},
      {"groups nested too deep", std::string(33, '(') + "a" + std::string(33, ')')},
      {"text too long", std::string(16 * 1024 + 1, 'a')},
      {"repetition of nothing", "*a"},
      {"repetition after a bar", "a|+b"},
      {"repetition of an anchor", "^*a"},
      {"unclosed group", "(ab"},
      {"unclosed bracket", "[ab"},
      {"reversed range", "[z-a]"},
      {"unknown class", "[[:nope:]]"},
      {"malformed count", "a{1,x}"},
      {"count with min above max", "a{3,2}"},
      {"dangling backslash", "ab\\"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Compiled compiled(c.expression.c_str());
    // Only BadArgument passes; OutOfMemory or any other failure status counts as wrong here.
    EXPECT_EQ(compiled.status, BadArgument) << c.name;
    EXPECT_EQ(compiled.regex, nullptr) << c.name;
  }
}

TEST(RegexEngineTest, NoMemoryForTheCompiledExpressionIsLoggedWhereItWasAskedFor) {
  orvane::testing::LogCapture log;
  // The expected critical line is kept out of the console while still being captured.
  log.SilenceConsole();
  CompiledRegex* untouched = nullptr;
  {
    // The injected failure ends with this block, so the compile at the end of the test allocates
    // normally.
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(platform::CompileRegex("a(b|c)*d", &untouched), OutOfMemory);
  }
  // The output pointer must stay null when allocation fails, not be left pointing at a partial
  // program.
  EXPECT_EQ(untouched, nullptr);
  ASSERT_EQ(log.Count(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"), 1u) << log.Dump();
  // Reads the first captured line, so it relies on the failure line being logged before anything
  // else.
  EXPECT_NE(log.GetLines()[0].sourceFile.find("RegexEngine.cpp"), std::string::npos) << log.Dump();

  const Compiled again("a(b|c)*d");  // memory back: it compiles
  EXPECT_TRUE(again.status.IsOK());
  EXPECT_TRUE(again.Matches("xabcbd"));
}

// The admitted side of the limits: 32 nested groups against the 33 refused, and counts of 255
// inside an outer count of 4.
TEST(RegexEngineTest, LimitsStillAdmitOrdinaryPatterns) {
  const std::string deepest = std::string(32, '(') + "a" + std::string(32, ')');
  // Exactly the accepted text length, one under the refused 16 * 1024 + 1, yet its program exceeds
  // the program limit.
  const std::string longLiteral(16 * 1024, 'a');
  for (const std::string& expression :
       {deepest, std::string("(a{1,255}){1,4}"), std::string("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$")}) {
    const Compiled compiled(expression.c_str());
    EXPECT_TRUE(compiled.status.IsOK()) << expression;
  }
  // A literal longer than the program limit is refused, not cut.
  EXPECT_EQ(Compiled(longLiteral.c_str()).status, BadArgument);
}

// Texts that make a backtracking or restarting engine take quadratic or exponential time: a
// linear simulation looks at each character once per program position.
TEST(RegexEngineTest, MatchingLongTextsStaysLinear) {
  // 64 KB of 'a' with no 'b', 'x' or 'c', so every pattern below has to give up only after
  // scanning the whole text.
  const std::string text(64 * 1024, 'a');
  for (const char* expression : {"(a*)*b", "(.*)(.*)(.*)x", "a[ab]*x", "(a|aa)*c", "^(a?){30}a{30}$"}) {
    const Compiled compiled(expression);
    ASSERT_TRUE(compiled.status.IsOK()) << expression;
    EXPECT_FALSE(compiled.Matches(text.c_str())) << expression;
  }
  // Positive control: the text ends in 'a', so the search must reach the end and succeed.
  const Compiled endsWithA("(.*)(.*)a$");
  EXPECT_TRUE(endsWithA.Matches(text.c_str()));
}

}  // namespace
}  // namespace kit
