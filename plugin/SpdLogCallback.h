#ifndef PLUGIN_SPDLOGCALLBACK_H
#define PLUGIN_SPDLOGCALLBACK_H

#include <string>

#include <spdlog/logger.h>

#include "kit/support/Log.h"

// Takes the kit's log lines into a spdlog logger as "AudioNet: <text>", at the spdlog level of
// the kit's level (critical, error, warn, info, debug, trace; anything else off), with the
// kit's source location. Text that does not end its line yet is kept until the line is
// complete, so a line logged in pieces arrives as one.
//
// Threads: the kit calls it under its log lock, one line at a time; the logger is thread-safe.
class SpdLogCallback {
 public:
  // Lines of kit levels 1 to 4 are forwarded; debug and trace lines stay in the kit.
  static constexpr kit::LogLevel kForwardedLevel = kit::LogLevel::Info;
  // A piece of line kept longer than this is delivered as it is.
  static constexpr size_t kMaxPendingBytes = 64 * 1024;

  explicit SpdLogCallback(spdlog::logger& target) : logger(target) {}

  void log(const kit::LogRecord& record);

  static spdlog::level::level_enum toSpdLogLevel(kit::LogLevel level);

 private:
  void logLine(const kit::LogRecord& record, const std::string& line);

  spdlog::logger& logger;
  std::string pending;
};

#endif
