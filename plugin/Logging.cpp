/*
 * Builds the process's single logger on first use and formats lines into it lazily. Each logging
 * call goes through writeLogLine, which hands the logger a FormattedLine, so formatting happens
 * only if the level is enabled. pluginLogger touches the instance registry first, and the
 * registry's initialisation runs initialiseLogging. The start lines split the user and system
 * blocks into one line per part. The kit's own log is forwarded once into the same logger and
 * unhooked again when the process's logging state is destroyed.
 */
#include "plugin/Logging.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <juce_core/juce_core.h>
#include <spdlog/logger.h>

#include "kit/support/Log.h"
#include "plugin/PluginInstanceRegistry.h"
#include "plugin/PluginLogger.h"
#include "plugin/SpdLogCallback.h"

namespace {

// The log folder's two path parts beneath the application-data folder.
constexpr const char* kCompanyFolder = "Quenlow";
constexpr const char* kProductFolder = "Orvane";
constexpr const char* kProductName = "Orvane";
constexpr const char* kProjectVersion = "v1.0.4";
constexpr const char* kLineJoin = "\r\n";

// The process's logger. The kit's log state is never destroyed, so the forwarding into the
// logger is taken out again before the logger goes.
struct ProcessLogging {
  // Runs at static destruction; the forwarding callback refers to the logger, so it is removed
  // first.
  ~ProcessLogging() {
    if (kitForwarding) (void)kit::SetLogCallback(nullptr);
  }
  std::unique_ptr<PluginLogger> logger;
  bool kitForwarding = false;
};

ProcessLogging& processLogging() {
  static ProcessLogging logging;
  return logging;
}

std::unique_ptr<PluginLogger>& processLogger() { return processLogging().logger; }

std::string text(const juce::String& value) { return value.toStdString(); }

spdlog::level::level_enum toSpdLogLevel(PluginLogLevel level) {
  switch (level) {
    case PluginLogLevel::trace: return spdlog::level::trace;
    case PluginLogLevel::info: return spdlog::level::info;
    case PluginLogLevel::warn: return spdlog::level::warn;
    case PluginLogLevel::error: return spdlog::level::err;
  }
  // Reached only for a value outside the four named levels.
  return spdlog::level::err;
}

// One log line for each part of an information block, so that each carries the time, level and
// process id like every other line of the file.
void writeBlock(spdlog::logger& logger, const std::string& block) {
  const std::string join = kLineJoin;
  size_t start = 0;
  // Example: "A\r\n  B\r\n  C" logs "A" and "  B" in the loop, then "  C" after it; a block
  // without "\r\n" is a single line.
  for (size_t end = block.find(join); end != std::string::npos; end = block.find(join, start)) {
    logger.info("{}", block.substr(start, end - start));
    start = end + join.size();
  }
  logger.info("{}", block.substr(start));
}

// A line's format and arguments, formatted by the logger only when it takes the line's level,
// inside its own guard against formatting failures.
struct FormattedLine {
  fmt::string_view format;
  // Refers to the caller's arguments, which are valid only until writeLogLine returns.
  fmt::format_args args;
};

}  // namespace

template <>
struct fmt::formatter<FormattedLine> {
  // Only "{}" is used with it, so no format spec is parsed.
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  auto format(const FormattedLine& line, fmt::format_context& context) const {
    return fmt::vformat_to(context.out(), line.format, line.args);
  }
};

void writeLogLine(PluginLogLevel level, fmt::string_view format, fmt::format_args args) {
  pluginLogger().log(toSpdLogLevel(level), "{}", FormattedLine{format, args});
}

// Touching the registry first makes sure initialiseLogging has run, so the pointer below is set.
spdlog::logger& pluginLogger() {
  (void)getPluginInstanceRegistry();
  return processLogger()->get();
}

// Both do nothing before initialiseLogging, while the pointer is empty.
void stopLoggingThreads() {
  if (const std::unique_ptr<PluginLogger>& logger = processLogger()) logger->stopThreads();
}

void startLoggingThreads() {
  if (const std::unique_ptr<PluginLogger>& logger = processLogger()) logger->startThreads();
}

juce::File getLogFolder() {
  return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
      .getChildFile(kCompanyFolder)
      .getChildFile(kProductFolder);
}

void initialiseLogging() {
  std::unique_ptr<PluginLogger>& logger = processLogger();
  // A second call keeps the first logger and writes no second banner.
  if (logger) return;
  PluginLogger::Options options;
  options.folder = getLogFolder();
  options.productName = kProductName;
  logger = std::make_unique<PluginLogger>(options);
  writeStartLines(logger->get(), logger->getLogFile());
}

void writeStartLines(spdlog::logger& logger, const juce::File& logFile) {
  logger.info(" ========== STARTING NEW LOG ========== ");
  // Left out when the logger reports no file (a default File).
  if (logFile != juce::File()) logger.info("Logging to: ({})", text(logFile.getFullPathName()));
  logger.info("Project version: {}", kProjectVersion);
  writeBlock(logger, getUserInformation());
  writeBlock(logger, getSystemInformation());
  logger.info("Tracy disabled");
}

std::string getUserInformation() {
  std::string block = "User information: ";
  block += kLineJoin + std::string("  Region:           ") + text(juce::SystemStats::getUserRegion());
  block += kLineJoin + std::string("  Language:         ") + text(juce::SystemStats::getUserLanguage());
  block += kLineJoin + std::string("  Display language: ") + text(juce::SystemStats::getDisplayLanguage());
  return block;
}

std::string getSystemInformation() {
  using juce::SystemStats;
  // Each part starts with the join, so the block's header stays on the first line.
  const auto line = [](const char* label, const std::string& value) {
    return kLineJoin + std::string(label) + value;
  };
  std::string block = "System information:    ";
  block += line("  OS:                  ", text(SystemStats::getOperatingSystemName()));
  block += line("  Device:              ", text(SystemStats::getDeviceDescription()));
  block += line("  Device manufacturer: ", text(SystemStats::getDeviceManufacturer()));
  block += line("  CPU logical cores:   ", std::to_string(SystemStats::getNumCpus()));
  block += line("  CPU physical cores:  ", std::to_string(SystemStats::getNumPhysicalCpus()));
  // Whole megabytes, e.g. 16384 gives "16384MB".
  block += line("  Memory size:         ",
                std::to_string(SystemStats::getMemorySizeInMegabytes()) + "MB");
  block += line("  CPU Vendor:          ", text(SystemStats::getCpuVendor()));
  block += line("  CPU Model:           ", text(SystemStats::getCpuModel()));
  block += line("  CPU Speed:           ", std::to_string(SystemStats::getCpuSpeedInMegahertz()) + "MHz");
  block += line("  JUCE Version:        ", text(SystemStats::getJUCEVersion()));
  block += line("  64bit (OS):          ", SystemStats::isOperatingSystem64Bit() ? "true" : "false");
  return block;
}

void initialiseKitLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    // pluginLogger() here sets logging up if it was not yet, and the callback is shared into the
    // kit's lambda.
    auto callback = std::make_shared<SpdLogCallback>(pluginLogger());
    kit::SetCallbackLogLevel(SpdLogCallback::kForwardedLevel);
    (void)kit::SetLogCallback([callback](const kit::LogRecord& record) { callback->log(record); });
    // Tells ~ProcessLogging to remove the callback at exit.
    processLogging().kitForwarding = true;
  });
}
