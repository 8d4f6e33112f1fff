#ifndef KIT_REGEX_STRINGMATCHER_H
#define KIT_REGEX_STRINGMATCHER_H

#include <bitset>
#include <cstdint>

#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

namespace kit_private::platform {
struct CompiledRegex;
}

// Bit indices of a matcher's flags.
enum {
  STRINGMATCHER_FLAG_COMPILED = 0,  // the compiled expression exists and must be released
  STRINGMATCHER_FLAG_NEGATED,       // every match result is inverted
  STRINGMATCHER_FLAG_HAS_TOKENS,    // the pattern holds pattern-token characters
  STRINGMATCHER_FLAG_SIMPLE,        // the pattern was set as a simple (wildcard) pattern
  STRINGMATCHER_FLAG_LITERAL_LIST,  // the pattern is a comma-separated list of plain names
  NUM_STRINGMATCHER_FLAGS
};

using StringMatcherFlags = std::bitset<NUM_STRINGMATCHER_FLAGS>;

// Tests one text against one pattern, either simple or full.
//
// A simple pattern is a wildcard pattern, matched against the whole text: '*' is any run of
// characters, '?' any one character, ',' separates alternatives, a backslash makes the next
// character literal, '.' and '+' are literal, and the other regular-expression characters
// ('[' ']' '(' ')' '{' '}' '^' '$' '|') keep their meaning. A leading '~' negates the pattern; a
// grave accent (after the optional '~') makes the rest a raw, unanchored regular expression; a
// pattern of the form "<ranges>" (such as "<1-5,9,20->") matches texts that begin with a decimal
// number inside one of the ranges; "\<" at the start gives a literal '<'.
//
// A full pattern is a POSIX extended regular expression, matched anywhere in the text unless it
// anchors itself.
//
// A pattern that the expression engine refuses (malformed, a back-reference, or beyond the
// engine's bounds on size and nesting: see RegexEngine.h) leaves a matcher that matches nothing
// (everything, when negated), and SetPattern reports "Bad Argument". Matching takes time linear
// in the text. One thread at a time uses a matcher.
class StringMatcher : public RefCountable {
 public:
  // One range of a numeric-range pattern; min <= max.
  struct IDRange {
    uint32_t min = 0;
    uint32_t max = 0;
  };

  // Matches nothing.
  StringMatcher() = default;
  // The result of setting the pattern is not reported; a refused pattern matches nothing.
  StringMatcher(const String& pattern, bool isSimple);
  StringMatcher(const StringMatcher& other);
  StringMatcher& operator=(const StringMatcher& other);
  ~StringMatcher() override;

  // Replaces the pattern. Success, "Bad Argument" when the expression engine refuses the
  // expression, or "Out of Memory". After a failure the matcher keeps the new pattern text and
  // its flags but has no expression.
  Status SetPattern(const String& pattern, bool isSimple);

  bool Match(const char* text) const;

  // True when the pattern names exactly one text (for a simple pattern, the one that
  // StripEscapeCharacters of the pattern gives), so that callers can look it up directly.
  bool IsPatternUnique() const;
  // True when the pattern is a comma-separated list of plain names: split it at every comma that
  // is not escaped and strip the escapes from each piece to get them.
  bool IsPatternLiteralList() const { return flags_.test(STRINGMATCHER_FLAG_LITERAL_LIST); }

  const String& GetPattern() const { return pattern_; }
  bool IsNegated() const { return flags_.test(STRINGMATCHER_FLAG_NEGATED); }
  bool IsSimple() const { return flags_.test(STRINGMATCHER_FLAG_SIMPLE); }

  // Back to the default state, which matches nothing.
  void Reset();

  // A numeric-range pattern in normal form ("<3-9,4>"), any other pattern as it was given.
  String ToString() const;

 private:
  void FreeExpression();
  Status CompileExpression(const char* expression);

  StringMatcherFlags flags_;
  String pattern_;
  kit_private::platform::CompiledRegex* expression_ =
      nullptr;             // non-null exactly while the COMPILED flag is set
  Queue<IDRange> ranges_;  // non-empty only for a numeric-range pattern
};

using StringMatcherRef = Ref<StringMatcher>;

// Whether c is a character with a meaning in patterns; '<' and '~' have one only as the first
// character.
bool IsPatternTokenChar(char c, bool isFirstChar);

// Whether the text, read as a full pattern, holds any token character.
bool HasPatternTokens(const char* text);

// Whether the text, read as a simple pattern, needs a matcher: true when it holds an unescaped
// token character other than '-' (or begins with a grave accent). With optLiteralListOut given,
// commas do not count on their own: the result is then true with *optLiteralListOut true when
// unescaped commas are the only tokens, and *optLiteralListOut is false in every other case.
bool HasSimplePatternTokens(const char* text, bool* optLiteralListOut = nullptr);

// The text with its escaping backslashes removed: "a\*b" gives "a*b", "a\\b" gives "a\b", and a
// lone backslash at the end is dropped.
String StripEscapeCharacters(const String& text);

// The text with a backslash before every pattern-token character (so that a simple pattern made
// from it names exactly that text), or before every character in optCharsToEscape when given.
String EscapePatternTokens(const String& text, const char* optCharsToEscape = nullptr);

// Replaces every ASCII letter by a bracket expression of both its cases ('a' by "[aA]", 'B' by
// "[Bb]"); escapes are not taken into account. True when the pattern had a letter and so was
// replaced.
bool MakeCaseInsensitivePattern(String& pattern);

// A matcher in the default state from the process-wide pool; it returns there, reset, when its
// last reference goes. Empty (with "Out of Memory", after the out-of-memory line) when the pool
// has no memory.
StringMatcherRef ObtainPooledStringMatcher();

// The same with the pattern set; empty, carrying the failure, when either step fails.
StringMatcherRef ObtainPooledStringMatcher(const String& pattern, bool isSimple);

}  // namespace kit

#endif
