#include "plugin/UserConfigText.h"

#include <exception>
#include <utility>

namespace user_config {

toml::table parse(std::string_view text, std::string* error) {
  try {
    return toml::parse(text);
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
