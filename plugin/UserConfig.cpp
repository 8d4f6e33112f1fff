#include "plugin/UserConfig.h"

#include <string>

#include <fmt/format.h>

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
  user_config::ErrorPosition position;
  toml::table config = user_config::parse(
      std::string_view(static_cast<const char*>(bytes.getData()), bytes.getSize()), &error,
      &position);
  if (error.empty()) return config;
  const std::string path = file.getFullPathName().toStdString();
  const std::string where =
      position.line == 0
          ? std::string()
          : fmt::format(" at line {}, column {}", position.line, position.column);
  logError("Couldn't read the configuration file {}{}: {}. None of its settings is used: the "
           "defaults apply (the expert switches are off) until the file is mended and the host "
           "restarted",
           path, where, error);
  return config;
}
