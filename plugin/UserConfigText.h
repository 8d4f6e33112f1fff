#ifndef PLUGIN_USERCONFIGTEXT_H
#define PLUGIN_USERCONFIGTEXT_H

#include <cstdint>
#include <string>
#include <string_view>

#include <toml++/toml.h>

// The text of the per-user configuration file (".qzv" in the home folder, TOML) and the two
// expert switches it holds. Plain functions without JUCE, so the fuzz build can take them alone.
//
// The file is the user's own but may hold anything: a parse failure gives an empty table and
// the parser's message, and a key that is missing or of another type than boolean counts as
// false.

namespace user_config {

inline constexpr const char* kShowStreamSourceIdEditor = "show_stream_source_id_editor";
inline constexpr const char* kAllowStreamSourceIdEdits = "allow_stream_source_id_edits";

// Where in the text the parser stopped: line and column from 1; 0 when it did not say.
struct ErrorPosition {
  uint32_t line = 0;
  uint32_t column = 0;
};

// The parsed document, or an empty table with the parser's message in *error and where it
// stopped in *position.
toml::table parse(std::string_view text, std::string* error, ErrorPosition* position = nullptr);

// The boolean at the top-level key, false when missing or not a boolean.
bool getFlag(const toml::table& config, const char* key);

// The stream name screen shows the "Stream source ID" editor.
bool showStreamSourceIdEditor(const toml::table& config);
// ...and enables it: only ever true when the editor is shown.
bool allowStreamSourceIdEdits(const toml::table& config);

}  // namespace user_config

#endif
