/*
 * Implements String's operations over the held std::string, taking a null pointer as empty text,
 * folding case for ASCII letters only, and giving -1 for a missing position. Every lookup passes
 * std::string's npos through ToPosition, so an index result is either a position or -1. Arg pairs
 * LowestPlaceholder, which picks the placeholder number, with a copying scan that substitutes that
 * number's occurrences, so chained Arg calls fill %1, %2 and so on in turn. Format measures its
 * output with one vsnprintf pass and writes it with a second.
 */
#include "kit/support/String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kit/support/Ascii.h"
#include "kit/support/Hash.h"

namespace kit {

namespace {

// Only A-Z and a-z are folded; every other byte, including those at or above 0x80, passes through
// unchanged.
char FoldToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char FoldToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// These four bytes are all that Trim strips; other whitespace, such as form feed or vertical tab,
// stays.
bool IsTrimmable(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


// Maps npos (not found) to -1 and any found position to its int32 value.
int32_t ToPosition(size_t position) {
  return position == std::string::npos ? -1 : static_cast<int32_t>(position);
}

// Finds the lowest placeholder number (1..99) in the text; 0 when there is none.
uint32_t LowestPlaceholder(const std::string& text) {
  // At most two digits are read after %, so "%3 %1x" gives 1, while "%0" is skipped because the
  // number must be above 0.
  uint32_t lowest = 0;
  // The bound i + 1 < size keeps the digit read at i + 1 inside the text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%' || !IsAsciiDigit(text[i + 1])) continue;
    uint32_t number = static_cast<uint32_t>(text[i + 1] - '0');
    if (i + 2 < text.size() && IsAsciiDigit(text[i + 2])) {
      number = number * 10 + static_cast<uint32_t>(text[i + 2] - '0');
    }
    if (number > 0 && (lowest == 0 || number < lowest)) lowest = number;
  }
  return lowest;
}

}  // namespace

// A null pointer leaves text_ empty instead of being read.
String::String(const char* text) {
  if (text != nullptr) text_ = text;
}

String& String::Append(const char* bytes, uint32_t numBytes) {
  // A null bytes pointer appends nothing, whatever numBytes says.
  if (bytes != nullptr) text_.append(bytes, numBytes);
  return *this;
}

String& String::operator+=(const char* text) {
  if (text != nullptr) text_ += text;
  return *this;
}

int String::CompareTo(const String& other) const {
  // std::string compares through char_traits<char>, whose compare works on unsigned bytes.
  return text_.compare(other.text_);
}

// Folded bytes are compared as unsigned up to the shorter length, and then the shorter string
// sorts first: "abc" against "ABCD" gives -1.
int String::CompareToIgnoreCase(const String& other) const {
  const size_t common = std::min(text_.size(), other.text_.size());
  for (size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(FoldToLower(text_[i]));
    const auto b = static_cast<unsigned char>(FoldToLower(other.text_[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (text_.size() == other.text_.size()) return 0;
  return text_.size() < other.text_.size() ? -1 : 1;
}

bool String::EqualsIgnoreCase(const String& other) const {
  // Strings of different lengths are answered by the length check, without the byte loop.
  return text_.size() == other.text_.size() && CompareToIgnoreCase(other) == 0;
}

bool String::StartsWith(const String& prefix) const {
  // An empty prefix always matches, because the size check passes and a compare of zero bytes
  // gives 0.
  return text_.size() >= prefix.text_.size() &&
         text_.compare(0, prefix.text_.size(), prefix.text_) == 0;
}

bool String::EndsWith(const String& suffix) const {
  // The size check runs first, so the start offset size minus suffix size cannot wrap below zero.
  return text_.size() >= suffix.text_.size() &&
         text_.compare(text_.size() - suffix.text_.size(), suffix.text_.size(), suffix.text_) == 0;
}

int32_t String::IndexOf(char c, uint32_t from) const { return ToPosition(text_.find(c, from)); }

int32_t String::IndexOf(const String& part, uint32_t from) const {
  if (from > text_.size()) return -1;
  return ToPosition(text_.find(part.text_, from));
}

int32_t String::LastIndexOf(char c) const { return ToPosition(text_.rfind(c)); }

// An empty part matches at the end and gives Length().
int32_t String::LastIndexOf(const String& part) const { return ToPosition(text_.rfind(part.text_)); }

// Uses Length() as the end, so the result runs to the end of the text.
String String::Substring(uint32_t begin) const { return Substring(begin, Length()); }

String String::Substring(uint32_t begin, uint32_t end) const {
  const uint32_t length = Length();
  // End is clamped before the begin test: with length 5, begin 2 and end 9 give bytes 2..4, while
  // begin 7 gives the empty string because 7 >= 5.
  if (end > length) end = length;
  if (begin >= end) return String();
  return String(text_.substr(begin, end - begin));
}

String String::ToLowerCase() const {
  std::string result(text_);
  for (char& c : result) c = FoldToLower(c);
  return String(std::move(result));
}

String String::ToUpperCase() const {
  std::string result(text_);
  for (char& c : result) c = FoldToUpper(c);
  return String(std::move(result));
}

// A text of a space, a tab, "ab" and a line feed narrows begin to 2 and end to 4, giving "ab"; an
// all-blank text meets in the middle and gives the empty string.
String String::Trim() const {
  size_t begin = 0;
  size_t end = text_.size();
  while (begin < end && IsTrimmable(text_[begin])) ++begin;
  while (end > begin && IsTrimmable(text_[end - 1])) --end;
  return String(text_.substr(begin, end - begin));
}

String String::Arg(const String& value) const {
  const uint32_t number = LowestPlaceholder(text_);
  // Zero means no %1..%99 occurs, so the text comes back as it is.
  if (number == 0) return *this;
  const std::string placeholder = "%" + std::to_string(number);
  std::string result;
  result.reserve(text_.size() + value.text_.size());
  size_t i = 0;
  while (i < text_.size()) {
    // A match must not be the prefix of a longer number: "%1" does not match inside "%12".
    const bool matches = text_.compare(i, placeholder.size(), placeholder) == 0 &&
                         !(i + placeholder.size() < text_.size() &&
                           IsAsciiDigit(text_[i + placeholder.size()]) && number < 10);
    // Example: "%1 %12".Arg("v") with number 1 replaces the %1 followed by a space but not the one
    // followed by 2, giving "v %12".
    if (matches) {
      result += value.text_;
      // Skipping the whole placeholder keeps its digits out of the result after the value.
      i += placeholder.size();
    } else {
      result += text_[i++];
    }
  }
  return String(std::move(result));
}

String String::Format(const char* format, ...) {
  // A null format gives the empty string.
  if (format == nullptr) return String();
  va_list args;
  va_start(args, format);
  va_list argsForSize;
  // The measuring vsnprintf consumes its va_list, so it works on a copy and the writing call gets
  // the untouched args.
  va_copy(argsForSize, args);
  const int needed = std::vsnprintf(nullptr, 0, format, argsForSize);
  va_end(argsForSize);
  String result;
  // A negative result (vsnprintf's failure) or zero leaves the result empty.
  if (needed > 0) {
    // One extra byte holds the NUL that vsnprintf writes; the resize then drops it.
    std::string buffer(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&buffer[0], buffer.size(), format, args);
    buffer.resize(static_cast<size_t>(needed));
    result.text_ = std::move(buffer);
  }
  va_end(args);
  return result;
}

// The hash covers the exact bytes, embedded NULs included.
uint32_t String::HashCode() const { return HashBytes32(text_.data(), text_.size()); }

bool operator==(const String& a, const char* b) {
  // A null b compares as the empty string; the length must equal strlen, so a String holding a NUL
  // byte never equals a C string.
  const char* text = b != nullptr ? b : "";
  const size_t length = std::strlen(text);
  return a.Length() == length && std::memcmp(a.Cstr(), text, length) == 0;
}

// Each operator+ copies its left operand into a String and appends the right one through +=, so a
// null const char* on either side adds nothing.
String operator+(const String& a, const String& b) {
  String result(a);
  result += b;
  return result;
}

String operator+(const String& a, const char* b) {
  String result(a);
  result += b;
  return result;
}

String operator+(const char* a, const String& b) {
  String result(a);
  result += b;
  return result;
}

String operator+(const String& a, char b) {
  String result(a);
  result += b;
  return result;
}

}  // namespace kit

// Uses the 64-bit byte hash cast to size_t, so its value differs from HashCode's 32-bit one.
size_t std::hash<kit::String>::operator()(const kit::String& s) const noexcept {
  return static_cast<size_t>(kit::HashBytes64(s.Cstr(), s.Length()));
}
