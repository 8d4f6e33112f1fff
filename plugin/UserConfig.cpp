/*
 * Loads the per-user TOML configuration and logs what came of it. loadUserConfig asks the file
 * system for the path's kind before opening anything, reads the bytes through a replaceable reader
 * and parses them with user_config::parse. Only on success does it log each switch's value and
 * then one warning per unused entry, in file order. Each failure logs one error line and yields an
 * empty table, so every switch reads false.
 */
#include "plugin/UserConfig.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "plugin/Logging.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = ".qzv";
// Appended after every error line, so each one also says that the defaults apply.
constexpr const char* kDefaultsApply =
    "None of its settings is used: the defaults apply (the expert switches are off) until the "
    "file is mended and the host restarted";
constexpr const char* kSwitches[] = {user_config::kShowStreamSourceIdEditor,
                                     user_config::kAllowStreamSourceIdEdits};

// Names the kind of a non-regular path for the error line; kinds not listed here share the generic
// wording.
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

// Names a non-boolean value's type for the warning; booleans never reach it, since the caller
// skips them first.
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

bool isSwitch(std::string_view key) {
  for (const char* known : kSwitches) {
    if (key == known) return true;
  }
  return false;
}

// " at line N", or nothing when the parser kept no place for the node.
std::string lineOf(const toml::node& node) {
  const uint32_t line = node.source().begin.line;
  return line == 0 ? std::string() : fmt::format(" at line {}", line);
}

// One line of the log about one entry of the file, kept in the file's order.
struct Remark {
  // The sort key: remarks are gathered kind by kind, then sorted by this so that the warnings
  // follow the file's order.
  uint32_t line;
  std::string text;
};

// The switches set to something other than true or false.
void remarkSwitchesOfAnotherType(const toml::table& config, const std::string& path,
                                 std::vector<Remark>& remarks) {
  // Each switch present with a non-boolean value gives one remark; a missing key or a boolean
  // gives none.
  for (const char* key : kSwitches) {
    const toml::node* value = config.get(key);
    if (value == nullptr || value->is_boolean()) continue;
    remarks.push_back(
        {value->source().begin.line,
         fmt::format("The configuration file {} sets {}{} to {}, not to true or false: it counts "
                     "as false (the default) until the file is mended and the host restarted",
                     path, key, lineOf(*value), describeValue(value->type()))});
  }
}

// A switch inside a table ("[section]" or a dotted key), found at any depth; PREFIX is the
// table's dotted name.
void remarkSwitchesInTable(const toml::table& table, const std::string& prefix,
                           const std::string& path, std::vector<Remark>& remarks, bool& found) {
  // The recursion builds dotted names: table a holding table b holding a switch yields name
  // "a.b.show_stream_source_id_editor", reported as inside [a.b].
  for (const auto& [key, value] : table) {
    const std::string name = prefix + "." + std::string(key.str());
    // A switch name is reported even when its value is itself a table; the search does not descend
    // into that table.
    if (isSwitch(key.str())) {
      found = true;
      remarks.push_back(
          {value.source().begin.line,
           fmt::format("The configuration file {} sets {}{}, inside [{}]: the switches are read "
                       "only before the first [section], so it is not used",
                       path, name, lineOf(value), prefix)});
    } else if (const toml::table* inner = value.as_table()) {
      remarkSwitchesInTable(*inner, name, path, remarks, found);
    }
  }
}

// Every top-level entry that is not one of the switches: a misspelt key, another key, or a
// table (with or without a switch inside).
void remarkEntriesNotUnderstood(const toml::table& config, const std::string& path,
                                std::vector<Remark>& remarks) {
  const std::string known = fmt::format("{} and {}", user_config::kShowStreamSourceIdEditor,
                                        user_config::kAllowStreamSourceIdEdits);
  for (const auto& [key, value] : config) {
    if (isSwitch(key.str())) continue;
    const std::string name(key.str());
    // A table holding a switch at any depth is described by that switch's remarks alone; only a
    // table without one gets the unknown-section remark.
    if (const toml::table* table = value.as_table()) {
      bool found = false;
      remarkSwitchesInTable(*table, name, path, remarks, found);
      if (found) continue;
      remarks.push_back(
          {value.source().begin.line,
           fmt::format("The configuration file {} has a section [{}]{}, which it does not know: "
                       "not used (it knows only {}, before any [section])",
                       path, name, lineOf(value), known)});
      continue;
    }
    // Any other non-switch entry, arrays and plain values alike, gives one unknown-key remark.
    remarks.push_back(
        {value.source().begin.line,
         fmt::format("The configuration file {} sets {}{}, which it does not know: not used (it "
                     "knows only {})",
                     path, name, lineOf(value), known)});
  }
}

// "true", "false", or why the switch counts as false.
std::string describeSwitch(const toml::table& config, const char* key) {
  // Follows getFlag's rule, so the info line matches what the switches read as; the two
  // non-boolean cases are told apart for the log.
  const toml::node* value = config.get(key);
  if (value == nullptr) return "not set (false)";
  if (!value->is_boolean()) return "not true or false (false)";
  return user_config::getFlag(config, key) ? "true" : "false";
}

// What was read, then each entry not understood, in the file's order.
void logWhatWasRead(const toml::table& config, const std::string& path) {
  logInfo("Read the configuration file {}: {} {}, {} {}", path,
          user_config::kShowStreamSourceIdEditor,
          describeSwitch(config, user_config::kShowStreamSourceIdEditor),
          user_config::kAllowStreamSourceIdEdits,
          describeSwitch(config, user_config::kAllowStreamSourceIdEdits));
  std::vector<Remark> remarks;
  remarkSwitchesOfAnotherType(config, path, remarks);
  remarkEntriesNotUnderstood(config, path, remarks);
  std::stable_sort(remarks.begin(), remarks.end(),
                   [](const Remark& a, const Remark& b) { return a.line < b.line; });
  for (const Remark& remark : remarks) logWarn("{}", remark.text);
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
  // A stream that did not open reports why through its status, which becomes the logged reason.
  if (!stream.openedOk()) return stream.getStatus();
  (void)stream.readIntoMemoryBlock(bytes);
  return stream.getStatus();
}

toml::table loadUserConfig(const juce::File& file, const UserConfigReader& read) {
  const std::string path = file.getFullPathName().toStdString();
  std::error_code statusError;
  // Followed through links: a link to a file is as good as the file.
  const fs::file_status status = fs::status(fs::u8path(path), statusError);
  // Checked before statusError, because fs::status also sets the error code when the path does not
  // exist, and a missing file is no error.
  if (status.type() == fs::file_type::not_found) return toml::table{};
  if (statusError) {
    logError("Couldn't read the configuration file {}: {}. {}", path, statusError.message(),
             kDefaultsApply);
    return toml::table{};
  }
  // Any other kind the status reports, a folder among them, ends here with describeKind's wording.
  if (!fs::is_regular_file(status)) {
    // Never opened: reading a pipe or a device could block the host.
    logError("The configuration file {} is {}, not a file. {}", path, describeKind(status.type()),
             kDefaultsApply);
    return toml::table{};
  }
  // The bytes as they are: the parser checks the UTF-8 itself.
  juce::MemoryBlock bytes;
  // The injected reader; the default opens a stream, so a permission failure shows up here.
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
  // Only a parsed file reaches the info line and the warnings; each failure above logs its single
  // error line only.
  logWhatWasRead(config, path);
  return config;
}
