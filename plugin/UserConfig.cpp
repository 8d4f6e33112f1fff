#include "plugin/UserConfig.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "plugin/Logging.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = ".qzv";
constexpr const char* kDefaultsApply =
    "None of its settings is used: the defaults apply (the expert switches are off) until the "
    "file is mended and the host restarted";
constexpr const char* kSwitches[] = {user_config::kShowStreamSourceIdEditor,
                                     user_config::kAllowStreamSourceIdEdits};

const char* describeKind(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

const char* describeValue(toml::node_type type) {
  switch (type) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "a date or time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "something else";
  }
}

// The switches set to something other than true or false, one warning each.
void warnAboutSwitchesOfAnotherType(const toml::table& config, const std::string& path) {
  for (const char* key : kSwitches) {
    const toml::node* value = config.get(key);
    if (value == nullptr || value->is_boolean()) continue;
    const std::string where =
        value->source().begin.line == 0
            ? std::string()
            : fmt::format(" at line {}", value->source().begin.line);
    logWarn("The configuration file {} sets {}{} to {}, not to true or false: it counts as false "
            "(the default) until the file is mended and the host restarted",
            path, key, where, describeValue(value->type()));
  }
}

}  // namespace

toml::table& getUserConfig() {
  static toml::table config = loadUserConfig();
  return config;
}

toml::table loadUserConfig() {
  return loadUserConfig(
      juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(kFileName));
}

juce::Result readUserConfigFile(const juce::File& file, juce::MemoryBlock& bytes) {
  juce::FileInputStream stream(file);
  if (!stream.openedOk()) return stream.getStatus();
  (void)stream.readIntoMemoryBlock(bytes);
  return stream.getStatus();
}

toml::table loadUserConfig(const juce::File& file, const UserConfigReader& read) {
  const std::string path = file.getFullPathName().toStdString();
  std::error_code statusError;
  // Followed through links: a link to a file is as good as the file.
  const fs::file_status status = fs::status(fs::u8path(path), statusError);
  if (status.type() == fs::file_type::not_found) return toml::table{};
  if (statusError) {
    logError("Couldn't read the configuration file {}: {}. {}", path, statusError.message(),
             kDefaultsApply);
    return toml::table{};
  }
  if (!fs::is_regular_file(status)) {
    // Never opened: reading a pipe or a device could block the host.
    logError("The configuration file {} is {}, not a file. {}", path, describeKind(status.type()),
             kDefaultsApply);
    return toml::table{};
  }
  // The bytes as they are: the parser checks the UTF-8 itself.
  juce::MemoryBlock bytes;
  const juce::Result readResult = read(file, bytes);
  if (readResult.failed()) {
    logError("Couldn't read the configuration file {}: {}. {}", path,
             readResult.getErrorMessage().toStdString(), kDefaultsApply);
    return toml::table{};
  }
  std::string error;
  user_config::ErrorPosition position;
  toml::table config = user_config::parse(
      std::string_view(static_cast<const char*>(bytes.getData()), bytes.getSize()), &error,
      &position);
  if (!error.empty()) {
    const std::string where =
        position.line == 0
            ? std::string()
            : fmt::format(" at line {}, column {}", position.line, position.column);
    logError("Couldn't read the configuration file {}{}: {}. {}", path, where, error,
             kDefaultsApply);
    return config;
  }
  warnAboutSwitchesOfAnotherType(config, path);
  return config;
}
