/*
 * Byte-wise string helpers for the editor's widgets. Each delimiter search reduces to one position
 * from find, rfind or FindNth. Before or After then turn that position into a view into the
 * caller's text, so the text must outlive the result. naturalCompare walks two zero-terminated
 * strings. It hands digit runs to CompareLeft or CompareRight and compares every other byte on its
 * own. joinAbbreviated asks commonPrefixLength how much the strings share, so that it can write
 * the shared leading part once.
 */
#include "plugin/ui/TextUtilities.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// Counts occurrences, starting each search one byte after the previous match, so in "aaa" the
// second "aa" is found at 1. Returns npos as soon as fewer than n occurrences exist.
std::size_t FindNth(std::string_view text, std::size_t n, std::string_view delimiter) {
  if (n == 0) return kNotFound;
  std::size_t position = text.find(delimiter);
  for (std::size_t count = 1; count < n && position != kNotFound; ++count) {
    position = text.find(delimiter, position + 1);
  }
  return position;
}

// Turns a found position into the leading view, and npos into the default view with no start.
// Example: "key=value" with "=" at 3 gives "key", or "key=" when the delimiter is included.
std::string_view Before(std::string_view text, std::size_t position, std::string_view delimiter,
                        bool includeDelimiter) {
  if (position == kNotFound) return {};
  const std::size_t end =
      includeDelimiter ? std::min(position + delimiter.size(), text.size()) : position;
  return text.substr(0, end);
}

// Example: "key=value" with "=" at 3 gives "value" (start 4), or "=value" (start 3) when the
// delimiter is included.
std::string_view After(std::string_view text, std::size_t position, std::string_view delimiter,
                       bool includeDelimiter) {
  if (position == kNotFound) return {};
  const std::size_t start =
      includeDelimiter ? position : std::min(position + delimiter.size(), text.size());
  return text.substr(start);
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whole numbers: the longer run is larger; for equal lengths the first differing digit decides.
int CompareRight(const char* a, const char* b) {
  // bias remembers the first differing digit, but a longer run wins before bias counts. Example:
  // "12" vs "9": '1' < '9' sets bias to -1, then only "12" still has a digit, so the result is +1.
  int bias = 0;
  for (;; ++a, ++b) {
    const bool aDigit = IsDigit(*a);
    const bool bDigit = IsDigit(*b);
    if (!aDigit && !bDigit) return bias;
    if (!aDigit) return -1;
    if (!bDigit) return +1;
    if (bias == 0 && *a != *b) bias = *a < *b ? -1 : +1;
  }
}

// Fractions and numbers with leading zeros: digit by digit from the left.
int CompareLeft(const char* a, const char* b) {
  // Example: "05" vs "5" gives -1 at once because '0' < '5'. "1" vs "10" ends on the left first,
  // so it also gives -1.
  for (;; ++a, ++b) {
    const bool aDigit = IsDigit(*a);
    const bool bDigit = IsDigit(*b);
    if (!aDigit && !bDigit) return 0;
    if (!aDigit) return -1;
    if (!bDigit) return +1;
    if (*a != *b) return *a < *b ? -1 : +1;
  }
}

// Bytes from 128 up compare as negative values, before plain ASCII.
signed char AsSigned(int c) { return static_cast<signed char>(static_cast<unsigned char>(c)); }

}  // namespace

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool containsChar(std::string_view text, char c) { return text.find(c) != kNotFound; }

std::string_view substringBefore(std::string_view text, std::string_view delimiter,
                                 bool includeDelimiter) {
  return Before(text, text.find(delimiter), delimiter, includeDelimiter);
}

std::string_view substringBeforeNth(std::string_view text, std::size_t n,
                                    std::string_view delimiter, bool includeDelimiter) {
  return Before(text, FindNth(text, n, delimiter), delimiter, includeDelimiter);
}

std::string_view substringBeforeLast(std::string_view text, std::string_view delimiter,
                                     bool includeDelimiter) {
  return Before(text, text.rfind(delimiter), delimiter, includeDelimiter);
}

std::string_view substringAfter(std::string_view text, std::string_view delimiter,
                                bool includeDelimiter) {
  return After(text, text.find(delimiter), delimiter, includeDelimiter);
}

std::string_view substringAfterNth(std::string_view text, std::size_t n,
                                   std::string_view delimiter, bool includeDelimiter) {
  return After(text, FindNth(text, n, delimiter), delimiter, includeDelimiter);
}

std::string_view substringAfterLast(std::string_view text, std::string_view delimiter,
                                    bool includeDelimiter) {
  return After(text, text.rfind(delimiter), delimiter, includeDelimiter);
}

bool consumePrefix(std::string_view& text, std::string_view prefix) {
  if (!startsWith(text, prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool consumeSuffix(std::string_view& text, std::string_view suffix) {
  // The size check comes first so that text.size() - suffix.size() cannot wrap around.
  if (suffix.size() > text.size() || text.substr(text.size() - suffix.size()) != suffix) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

int naturalCompare(const std::string& a, const std::string& b, bool caseSensitive) {
  const char* left = a.c_str();
  const char* right = b.c_str();
  // i and j move separately because each side skips its own white space.
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    char ca = left[i];
    char cb = right[j];
    while (IsSpace(ca)) ca = left[++i];
    while (IsSpace(cb)) cb = right[++j];

    // A run starting with '0' on either side is compared left-aligned, digit by digit. When the
    // runs tie, the loop falls through and walks the same digits again one byte at a time.
    if (IsDigit(ca) && IsDigit(cb)) {
      const int result = (ca == '0' || cb == '0') ? CompareLeft(left + i, right + j)
                                                  : CompareRight(left + i, right + j);
      if (result != 0) return result;
    }
    // Both sides reached their terminating zero with nothing different.
    if (ca == '\0' && cb == '\0') return 0;

    // The cast through unsigned char keeps toupper's argument in its valid range. AsSigned then
    // orders bytes from 128 up before ASCII.
    int ua = static_cast<unsigned char>(ca);
    int ub = static_cast<unsigned char>(cb);
    if (!caseSensitive) {
      ua = std::toupper(ua);
      ub = std::toupper(ub);
    }
    const signed char sa = AsSigned(ua);
    const signed char sb = AsSigned(ub);
    if (sa < sb) return -1;
    if (sa > sb) return +1;
    ++i;
    ++j;
  }
}

std::size_t commonPrefixLength(const std::vector<std::string>& strings) {
  // A single string has nothing to share with, so it gets 0.
  if (strings.size() < 2) return 0;
  const std::string& first = strings.front();
  // npos stands for no difference found yet; each later string can only lower it.
  std::size_t smallest = kNotFound;
  for (std::size_t k = 1; k < strings.size(); ++k) {
    const std::string& other = strings[k];
    const std::size_t limit = std::min(first.size(), other.size());
    for (std::size_t position = 0; position < limit; ++position) {
      // A string that is a prefix of the first, or has the first as its prefix, records nothing
      // here.
      if (first[position] != other[position]) {
        smallest = std::min(smallest, position);
        break;
      }
    }
  }
  return smallest == kNotFound ? 0 : smallest;
}

std::string joinAbbreviated(const std::vector<std::string>& strings, const char* separator) {
  if (strings.empty()) return {};
  // A null separator joins the pieces with nothing between them.
  const std::string_view sep = separator != nullptr ? separator : "";
  const std::size_t prefix = commonPrefixLength(strings);
  std::string result = strings.front();
  if (prefix == 0) {
    for (std::size_t k = 1; k < strings.size(); ++k) {
      result.append(sep);
      result.append(strings[k]);
    }
    return result;
  }
  // Cutting right after the first space inside the shared part keeps whole words. Example: "Input
  // Left" and "Input Right" share 6 bytes and the space is at 5, so cut is 6 and "Right" is
  // appended.
  const std::size_t space = std::string_view(strings.front()).substr(0, prefix).find(' ');
  // With no space the cut is the whole shared part: "Gain1" and "Gain2" share 4 bytes, so only "2"
  // is appended.
  const std::size_t cut = space == kNotFound ? prefix : space + 1;
  for (std::size_t k = 1; k < strings.size(); ++k) {
    // A later string no longer than the cut would add an empty piece, so it is left out together
    // with its separator.
    if (strings[k].size() > cut) {
      result.append(sep);
      result.append(strings[k], cut, std::string::npos);
    }
  }
  return result;
}
