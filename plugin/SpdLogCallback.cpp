/*
 * Collects the kit's text across records until it ends with a newline, then passes the line, with
 * its trailing breaks dropped, to the spdlog logger at the mapped level and source location.
 */
#include "plugin/SpdLogCallback.h"

void SpdLogCallback::log(const kit::LogRecord& record) {
  pending += record.text != nullptr ? record.text : "";
  const bool complete = !pending.empty() && pending.back() == '\n';
  // A piece that does not end its line is held unless the buffer has reached kMaxPendingBytes.
  // Level and location come from the record that completes the line, not from the first piece.
  if (!complete && pending.size() < kMaxPendingBytes) return;
  std::string line;
  line.swap(pending);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  logLine(record, line);
}

spdlog::level::level_enum SpdLogCallback::toSpdLogLevel(kit::LogLevel level) {
  switch (level) {
    case kit::LogLevel::CriticalError: return spdlog::level::critical;
    case kit::LogLevel::Error: return spdlog::level::err;
    case kit::LogLevel::Warning: return spdlog::level::warn;
    case kit::LogLevel::Info: return spdlog::level::info;
    case kit::LogLevel::Debug: return spdlog::level::debug;
    case kit::LogLevel::Trace: return spdlog::level::trace;
    case kit::LogLevel::None: break;
  }
  return spdlog::level::off;
}

void SpdLogCallback::logLine(const kit::LogRecord& record, const std::string& line) {
  const spdlog::source_loc location{record.sourceFile != nullptr ? record.sourceFile : "",
                                    record.sourceLine, ""};
  logger.log(location, toSpdLogLevel(record.level), "AudioNet: {}", line);
}
