#ifndef KIT_SUPPORT_STRING_H
#define KIT_SUPPORT_STRING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "kit/support/FormatAttribute.h"

namespace kit {

// The kit's byte string. It may hold any bytes, NUL included when built from a pointer and a
// length; Cstr() is always NUL-terminated (text stops at an embedded NUL there, Length() does
// not). Comparisons are byte-wise on unsigned bytes; the *IgnoreCase operations fold only the
// ASCII letters A-Z to a-z. Positions and lengths are uint32: no text in the kit comes near 4 GiB
// (peer input is bounded well below that).
class String {
 public:
  String() = default;
  String(const char* text);  // NOLINT(google-explicit-constructor): null gives the empty string
  // Reads exactly numBytes bytes (none from a null pointer).
  String(const char* bytes, uint32_t numBytes)
      : text_(bytes != nullptr ? bytes : "", bytes != nullptr ? numBytes : 0u) {}
  explicit String(std::string text) : text_(std::move(text)) {}

  const char* Cstr() const { return text_.c_str(); }
  const std::string& StdString() const { return text_; }
  uint32_t Length() const { return static_cast<uint32_t>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  bool HasChars() const { return !text_.empty(); }
  // The byte at index, or NUL past the end.
  char CharAt(uint32_t index) const { return index < text_.size() ? text_[index] : '\0'; }

  void Clear() { text_.clear(); }
  String& Append(const char* bytes, uint32_t numBytes);

  String& operator+=(const String& other) {
    text_ += other.text_;
    return *this;
  }
  String& operator+=(const char* text);
  String& operator+=(char c) {
    text_ += c;
    return *this;
  }

  // Negative, zero or positive as this string sorts before, equal to or after the other.
  int CompareTo(const String& other) const;
  int CompareToIgnoreCase(const String& other) const;
  bool EqualsIgnoreCase(const String& other) const;

  bool StartsWith(const String& prefix) const;
  bool EndsWith(const String& suffix) const;
  bool Contains(const String& part) const { return IndexOf(part) >= 0; }
  bool Contains(char c) const { return IndexOf(c) >= 0; }

  // Position of the first match at or after from, or -1.
  int32_t IndexOf(char c, uint32_t from = 0) const;
  int32_t IndexOf(const String& part, uint32_t from = 0) const;
  // Position of the last match, or -1.
  int32_t LastIndexOf(char c) const;
  int32_t LastIndexOf(const String& part) const;

  // The bytes from begin up to (not including) end; both are clamped to the length, and an end
  // before begin gives the empty string.
  String Substring(uint32_t begin) const;
  String Substring(uint32_t begin, uint32_t end) const;

  String ToLowerCase() const;
  String ToUpperCase() const;
  // A copy without leading and trailing spaces, tabs, carriage returns and line feeds.
  String Trim() const;

  // Replaces every occurrence of the lowest-numbered placeholder %1..%99 in this text by the
  // value: String("/%1/%2").Arg(host).Arg(id). The text is returned unchanged when it has no
  // placeholder.
  String Arg(const String& value) const;
  String Arg(const char* value) const { return Arg(String(value)); }
  template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer> &&
                                                          !std::is_same_v<Integer, bool> &&
                                                          !std::is_same_v<Integer, char>>>
  String Arg(Integer value) const {
    return Arg(String(std::to_string(value)));
  }

  static String Format(const char* format, ...) KIT_FORMAT_PRINTF(1, 2);

  // MurmurHash2 of the bytes: the same value on every platform.
  uint32_t HashCode() const;

 private:
  std::string text_;
};

inline bool operator==(const String& a, const String& b) { return a.StdString() == b.StdString(); }
inline bool operator!=(const String& a, const String& b) { return !(a == b); }
bool operator==(const String& a, const char* b);
inline bool operator==(const char* a, const String& b) { return b == a; }
inline bool operator!=(const String& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const String& b) { return !(b == a); }
inline bool operator<(const String& a, const String& b) { return a.CompareTo(b) < 0; }
inline bool operator>(const String& a, const String& b) { return b < a; }
inline bool operator<=(const String& a, const String& b) { return !(b < a); }
inline bool operator>=(const String& a, const String& b) { return !(a < b); }

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
String operator+(const String& a, char b);

}  // namespace kit

template <>
struct std::hash<kit::String> {
  size_t operator()(const kit::String& s) const noexcept;
};

#endif
