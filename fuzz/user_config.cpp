// The text of the user's ".qzv" file: parsed, or refused with a message; either way the two
// switches read without fault, and the editor is never enabled without being shown.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/UserConfigText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const toml::table config =
      user_config::parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!error.empty() && !config.empty()) std::abort();
  const bool shown = user_config::showStreamSourceIdEditor(config);
  const bool enabled = user_config::allowStreamSourceIdEdits(config);
  if (enabled && !shown) std::abort();
  return 0;
}
