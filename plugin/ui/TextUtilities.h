#ifndef PLUGIN_UI_TEXTUTILITIES_H
#define PLUGIN_UI_TEXTUTILITIES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers kept beside the widgets. Views are read-only byte ranges that do not own
// their bytes; a search that finds nothing returns the empty view with no start
// (data() == nullptr). Positions and lengths are bytes. Pure functions, any thread.

bool startsWith(std::string_view text, std::string_view prefix);
bool containsChar(std::string_view text, char c);

// Delimiter searches. The first occurrence of an empty delimiter is at 0, its last at the end;
// the n-th occurrence is searched from one byte after the start of the previous one, so
// occurrences may overlap; n = 0 finds nothing. Before: from the start up to the occurrence
// (plus the delimiter when includeDelimiter). After: from behind the occurrence (or from it,
// when includeDelimiter) to the end.
std::string_view substringBefore(std::string_view text, std::string_view delimiter,
                                 bool includeDelimiter);
std::string_view substringBeforeNth(std::string_view text, std::size_t n,
                                    std::string_view delimiter, bool includeDelimiter);
std::string_view substringBeforeLast(std::string_view text, std::string_view delimiter,
                                     bool includeDelimiter);
std::string_view substringAfter(std::string_view text, std::string_view delimiter,
                                bool includeDelimiter);
std::string_view substringAfterNth(std::string_view text, std::size_t n,
                                   std::string_view delimiter, bool includeDelimiter);
std::string_view substringAfterLast(std::string_view text, std::string_view delimiter,
                                    bool includeDelimiter);

// On a match, remove the prefix (suffix) from the view and return true; otherwise leave it.
bool consumePrefix(std::string_view& text, std::string_view prefix);
bool consumeSuffix(std::string_view& text, std::string_view suffix);

// Natural order (strnatcmp): digit runs compare as numbers ("file2" < "file10"), runs starting
// with '0' as fractions ("1.05" < "1.5"), white space is skipped. Compares up to the first zero
// byte; -1, 0 or +1.
int naturalCompare(const std::string& a, const std::string& b, bool caseSensitive);

// The smallest position at which a later string differs from the first (within both lengths);
// 0 when none differs there or with fewer than two strings.
std::size_t commonPrefixLength(const std::vector<std::string>& strings);

// The strings joined with the separator, a shared prefix written only once: "Input Left",
// "Input Right" give "Input Left / Right". The prefix is cut after its first space, if any.
std::string joinAbbreviated(const std::vector<std::string>& strings, const char* separator);

#endif
