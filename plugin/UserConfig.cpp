#include "plugin/UserConfig.h"

#include <string>

#include "plugin/Logging.h"

namespace {
constexpr const char* kFileName = ".qzv";
}

toml::table& getUserConfig() {
  static toml::table config = loadUserConfig();
  return config;
}

toml::table loadUserConfig() {
  return loadUserConfig(
      juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(kFileName));
}

toml::table loadUserConfig(const juce::File& file) {
  if (!file.existsAsFile()) return toml::table{};
  // The bytes as they are: the parser checks the UTF-8 itself.
  juce::MemoryBlock bytes;
  std::string error;
  if (!file.loadFileAsData(bytes)) return toml::table{};
  toml::table config = user_config::parse(
      std::string_view(static_cast<const char*>(bytes.getData()), bytes.getSize()), &error);
  if (!error.empty()) logError("{}", error);
  return config;
}
