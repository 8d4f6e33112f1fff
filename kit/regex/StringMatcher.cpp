#include "kit/regex/StringMatcher.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kit/regex/detail/RegexEngine.h"
#include "kit/support/Ascii.h"
#include "kit/support/Log.h"
#include "kit/support/ObjectPool.h"

namespace kit {

namespace {

constexpr uint32_t kLargestNumber = std::numeric_limits<uint32_t>::max();
constexpr char kGraveAccent = '`';

// The characters that a backslash keeps escaped in a translated simple pattern: those that mean
// something to a POSIX extended expression outside a bracket expression. Any other escaped
// character is written bare, because engines give a backslash before an ordinary character
// meanings of their own (glibc reads "\b", "\w", "\<" and "\`" as anchors and "\1" as a
// back-reference), and the escaped character must stand for itself.
constexpr const char* kExpressionOperators = ".[\\()*+?{|^$";


bool IsAsciiUpperCase(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLowerCase(char c) { return c >= 'a' && c <= 'z'; }

// The white space that atoi skips.
bool IsNumberSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// value * 10 + digit, held at kLargestNumber instead of overflowing: a number from a peer may have
// any number of digits.
uint32_t AppendDigit(uint32_t value, char digit) {
  const auto digitValue = static_cast<uint32_t>(digit - '0');
  if (value > (kLargestNumber - digitValue) / 10) return kLargestNumber;
  return value * 10 + digitValue;
}

// What atoi gives, taken as an unsigned 32-bit number: leading white space skipped, an optional
// sign, then the digits up to the first other character (none give 0). A magnitude beyond 32 bits
// gives kLargestNumber, where atoi itself would be undefined.
uint32_t ParseLeadingNumber(const char* text) {
  while (IsNumberSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = (*text == '-');
    ++text;
  }
  uint32_t value = 0;
  for (; IsAsciiDigit(*text); ++text) value = AppendDigit(value, *text);
  return negative ? 0u - value : value;
}

// The number formed by all decimal digits of the part, every other character skipped;
// valueIfNoDigits when it has none.
uint32_t ValueOfDigits(const String& part, uint32_t valueIfNoDigits) {
  bool anyDigit = false;
  uint32_t value = 0;
  for (uint32_t i = 0; i < part.Length(); ++i) {
    const char c = part.CharAt(i);
    if (!IsAsciiDigit(c)) continue;
    anyDigit = true;
    value = AppendDigit(value, c);
  }
  return anyDigit ? value : valueIfNoDigits;
}

// One comma-separated item of a range pattern: "a-b" (either bound may be left out), the closing
// ">" alone (every number), or a single number.
StringMatcher::IDRange RangeOfItem(const String& item) {
  uint32_t first = 0;
  uint32_t second = kLargestNumber;
  const int32_t dash = item.IndexOf('-');
  if (dash >= 0) {
    const auto dashIndex = static_cast<uint32_t>(dash);
    first = ValueOfDigits(item.Substring(0, dashIndex), 0);
    second = ValueOfDigits(item.Substring(dashIndex + 1), kLargestNumber);
  } else if (item != ">") {
    first = ParseLeadingNumber(item.Trim().Cstr());
    second = first;
  }
  return StringMatcher::IDRange{std::min(first, second), std::max(first, second)};
}

// Adds the ranges of the text that follows a range pattern's '<' (its closing '>' included).
// Every comma separates, so an empty item between two commas is the number 0.
Status AddRanges(const String& items, Queue<StringMatcher::IDRange>& ranges) {
  uint32_t begin = 0;
  while (true) {
    const int32_t comma = items.IndexOf(',', begin);
    const uint32_t end = comma >= 0 ? static_cast<uint32_t>(comma) : items.Length();
    const Status status = ranges.AddTail(RangeOfItem(items.Substring(begin, end)));
    if (status.IsError()) return status;
    if (comma < 0) return StatusOK;
    begin = end + 1;
  }
}

// "<...>" with its first '>' as the last character.
bool IsRangePattern(const char* p) {
  if (*p != '<') return false;
  const char* closing = std::strchr(p + 1, '>');
  return closing != nullptr && closing[1] == '\0';
}

// The anchored POSIX extended expression of a simple pattern.
String TranslateSimplePattern(const char* p) {
  String expression("^(");
  while (*p != '\0') {
    const char c = *p++;
    switch (c) {
      case '*':
        expression += ".*";
        break;
      case '?':
        expression += '.';
        break;
      case ',':
        expression += '|';
        break;
      case '.':
        expression += "\\.";
        break;
      case '+':
        expression += "\\+";
        break;
      case '\\':
        if (*p == '\0') {
          expression += "\\\\";  // a trailing backslash stands for itself
        } else {
          if (std::strchr(kExpressionOperators, *p) != nullptr) expression += '\\';
          expression += *p++;
        }
        break;
      default:
        expression += c;
        break;
    }
  }
  expression += ")$";
  return expression;
}

void ResetPooledMatcher(StringMatcher& matcher) { matcher.Reset(); }

ObjectPool<StringMatcher>& MatcherPool() {
  static ObjectPool<StringMatcher> pool(&ResetPooledMatcher);
  return pool;
}

}  // namespace

StringMatcher::StringMatcher(const String& pattern, bool isSimple) {
  (void)SetPattern(pattern, isSimple);
}

StringMatcher::StringMatcher(const StringMatcher& other) : RefCountable() {
  (void)SetPattern(other.pattern_, other.IsSimple());
}

StringMatcher& StringMatcher::operator=(const StringMatcher& other) {
  if (this != &other) (void)SetPattern(other.pattern_, other.IsSimple());
  return *this;
}

StringMatcher::~StringMatcher() { FreeExpression(); }

Status StringMatcher::SetPattern(const String& pattern, bool isSimple) {
  pattern_ = pattern;
  flags_.set(STRINGMATCHER_FLAG_SIMPLE, isSimple);

  const char* text = pattern_.Cstr();
  bool literalList = false;
  flags_.set(STRINGMATCHER_FLAG_HAS_TOKENS,
             isSimple ? HasSimplePatternTokens(text, &literalList) : HasPatternTokens(text));
  ranges_.Clear();

  Status rangeStatus = StatusOK;
  String translation;
  const char* toCompile = text;
  if (!isSimple) {
    flags_.reset(STRINGMATCHER_FLAG_NEGATED);
  } else {
    const char* p = text;
    flags_.set(STRINGMATCHER_FLAG_NEGATED, *p == '~');
    if (*p == '~') ++p;
    if (*p == kGraveAccent) {
      toCompile = p + 1;
    } else {
      if (IsRangePattern(p)) rangeStatus = AddRanges(String(p + 1), ranges_);
      if (ranges_.IsEmpty()) {
        if (p[0] == '\\' && p[1] == '<') ++p;  // "\<" gives a literal leading '<'
        translation = TranslateSimplePattern(p);
        toCompile = translation.Cstr();
      }
    }
  }

  FreeExpression();
  if (rangeStatus.IsError()) ranges_.Clear();
  flags_.set(STRINGMATCHER_FLAG_LITERAL_LIST, literalList && ranges_.IsEmpty() && !IsNegated());

  if (rangeStatus.IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return rangeStatus;
  }
  if (ranges_.HasItems()) return StatusOK;
  return CompileExpression(toCompile);
}

Status StringMatcher::CompileExpression(const char* expression) {
  const Status status = kit_private::platform::CompileRegex(expression, &expression_);
  // A failure to allocate was logged where it happened.
  if (status.IsOK()) flags_.set(STRINGMATCHER_FLAG_COMPILED);
  return status;
}

void StringMatcher::FreeExpression() {
  if (!flags_.test(STRINGMATCHER_FLAG_COMPILED)) return;
  kit_private::platform::FreeRegex(expression_);
  expression_ = nullptr;
  flags_.reset(STRINGMATCHER_FLAG_COMPILED);
}

bool StringMatcher::Match(const char* text) const {
  if (text == nullptr) text = "";
  bool matched = false;
  if (ranges_.HasItems()) {
    if (IsAsciiDigit(text[0])) {
      const uint32_t value = ParseLeadingNumber(text);
      for (const IDRange& range : ranges_) {
        if (range.min <= value && value <= range.max) {
          matched = true;
          break;
        }
      }
    }
  } else if (flags_.test(STRINGMATCHER_FLAG_COMPILED)) {
    matched = kit_private::platform::RegexMatches(*expression_, text);
  }
  return matched != IsNegated();
}

bool StringMatcher::IsPatternUnique() const {
  return ranges_.IsEmpty() && !flags_.test(STRINGMATCHER_FLAG_HAS_TOKENS) && !IsNegated();
}

void StringMatcher::Reset() {
  FreeExpression();
  flags_.reset();
  ranges_.Clear();
  pattern_.Clear();
}

String StringMatcher::ToString() const {
  if (ranges_.IsEmpty()) return pattern_;
  String text(IsNegated() ? "~<" : "<");
  for (uint32_t i = 0; i < ranges_.GetNumItems(); ++i) {
    const IDRange& range = ranges_[i];
    if (i > 0) text += ',';
    text += range.min < range.max ? String::Format("%u-%u", range.min, range.max)
                                  : String::Format("%u", range.min);
  }
  text += '>';
  return text;
}

bool IsPatternTokenChar(char c, bool isFirstChar) {
  switch (c) {
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '=':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
      return true;
    case '<':
    case '~':
      return isFirstChar;
    default:
      return false;
  }
}

bool HasPatternTokens(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsPatternTokenChar(*p, p == text)) return true;
  }
  return false;
}

bool HasSimplePatternTokens(const char* text, bool* optLiteralListOut) {
  if (optLiteralListOut != nullptr) *optLiteralListOut = false;
  if (text == nullptr) return false;
  if (text[0] == kGraveAccent) return true;

  bool escaped = false;
  bool commaSeen = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (!escaped && c == '\\') {
      escaped = true;
      continue;
    }
    const bool examined = !escaped && c != '-';
    escaped = false;
    if (!examined || !IsPatternTokenChar(c, p == text)) continue;
    if (c == ',' && optLiteralListOut != nullptr) {
      commaSeen = true;
      continue;
    }
    return true;
  }
  // A trailing backslash escapes nothing and matches a backslash, which the name that stripping
  // the escapes gives would lack: such a pattern is no plain name.
  if (escaped) return true;
  if (optLiteralListOut != nullptr) *optLiteralListOut = commaSeen;
  return commaSeen;
}

String StripEscapeCharacters(const String& text) {
  String stripped;
  bool escaped = false;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    const char c = text.CharAt(i);
    if (!escaped && c == '\\') {
      escaped = true;
      continue;
    }
    escaped = false;
    stripped += c;
  }
  return stripped;
}

String EscapePatternTokens(const String& text, const char* optCharsToEscape) {
  String escaped;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    const char c = text.CharAt(i);
    const bool needsEscape = optCharsToEscape != nullptr
                                 ? (c != '\0' && std::strchr(optCharsToEscape, c) != nullptr)
                                 : IsPatternTokenChar(c, i == 0);
    if (needsEscape) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool MakeCaseInsensitivePattern(String& pattern) {
  String insensitive;
  bool anyLetter = false;
  for (uint32_t i = 0; i < pattern.Length(); ++i) {
    const char c = pattern.CharAt(i);
    char otherCase = '\0';
    if (IsAsciiUpperCase(c)) {
      otherCase = static_cast<char>(c - 'A' + 'a');
    } else if (IsAsciiLowerCase(c)) {
      otherCase = static_cast<char>(c - 'a' + 'A');
    }
    if (otherCase == '\0') {
      insensitive += c;
      continue;
    }
    anyLetter = true;
    insensitive += '[';
    insensitive += c;
    insensitive += otherCase;
    insensitive += ']';
  }
  if (anyLetter) pattern = insensitive;
  return anyLetter;
}

StringMatcherRef ObtainPooledStringMatcher() { return MatcherPool().ObtainRef(); }

StringMatcherRef ObtainPooledStringMatcher(const String& pattern, bool isSimple) {
  StringMatcherRef matcher = ObtainPooledStringMatcher();
  if (!matcher) return matcher;
  const Status status = matcher->SetPattern(pattern, isSimple);
  if (status.IsError()) return StringMatcherRef(status);
  return matcher;
}

}  // namespace kit
