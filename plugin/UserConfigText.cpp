#include "plugin/UserConfigText.h"

#include <exception>
#include <utility>

namespace user_config {

namespace {

// toml++ 3.3's test for non-ASCII whitespace assumes cases its switch does not cover and runs
// into undefined behaviour for these code points wherever it meets them between tokens (a
// fuzzed ".qzv" found it). They are replaced, before parsing, by code points of the same UTF-8
// length that the test answers correctly (U+0500, U+3400): neither is whitespace or allowed in
// a bare key, so what parses, what fails, and every key and boolean stay as they were; only
// the text inside strings and comments changes, which nothing reads.
struct UnsafeRange {
  char32_t first;
  char32_t last;
};
constexpr UnsafeRange kUnsafeRanges[] = {
    {0x00A1, 0x0499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};
constexpr const char* kTwoByteStandIn = "\xD4\x80";        // U+0500
constexpr const char* kThreeByteStandIn = "\xE3\x90\x80";  // U+3400

bool isUnsafe(char32_t codePoint) {
  for (const UnsafeRange& range : kUnsafeRanges) {
    if (codePoint >= range.first && codePoint <= range.last) return true;
  }
  return false;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::string withSafeCodePoints(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() &&
        isContinuation(static_cast<unsigned char>(text[i + 1]))) {
      const char32_t codePoint = (static_cast<char32_t>(lead & 0x1F) << 6) |
                                 (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      safe.append(isUnsafe(codePoint) ? std::string_view(kTwoByteStandIn) : text.substr(i, 2));
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && i + 2 < text.size() &&
               isContinuation(static_cast<unsigned char>(text[i + 1])) &&
               isContinuation(static_cast<unsigned char>(text[i + 2]))) {
      const char32_t codePoint = (static_cast<char32_t>(lead & 0x0F) << 12) |
                                 (static_cast<char32_t>(static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                 (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      safe.append(isUnsafe(codePoint) ? std::string_view(kThreeByteStandIn) : text.substr(i, 3));
      i += 3;
    } else {
      // ASCII, longer sequences and malformed bytes as they are: the parser judges them.
      safe.push_back(text[i]);
      ++i;
    }
  }
  return safe;
}

}  // namespace

toml::table parse(std::string_view text, std::string* error, ErrorPosition* position) {
  try {
    return toml::parse(withSafeCodePoints(text));
  } catch (const toml::parse_error& e) {
    if (error != nullptr) *error = std::string(e.description());
    // Each stand-in is one code point of the same length, so the place is the same in the user's
    // text.
    if (position != nullptr) *position = {e.source().begin.line, e.source().begin.column};
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return toml::table{};
}

bool getFlag(const toml::table& config, const char* key) {
  // Only a real boolean counts: toml++ would otherwise read an integer as one.
  const toml::value<bool>* flag = config[key].as_boolean();
  return flag != nullptr && flag->get();
}

bool showStreamSourceIdEditor(const toml::table& config) {
  return getFlag(config, kShowStreamSourceIdEditor);
}

bool allowStreamSourceIdEdits(const toml::table& config) {
  return showStreamSourceIdEditor(config) && getFlag(config, kAllowStreamSourceIdEdits);
}

}  // namespace user_config
