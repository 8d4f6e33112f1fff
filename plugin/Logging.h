#ifndef PLUGIN_LOGGING_H
#define PLUGIN_LOGGING_H

#include <string>

#include <fmt/core.h>

// The process-wide logging of the plug-in. Every line of plug-in code goes through logTrace,
// logInfo, logWarn and logError into the logger "default"; the first use of it (or of the
// instance registry) sets logging up. Lines are formatted as fmt formats ("{}" for each
// argument, checked when compiled). Safe from any thread except the audio thread (logging
// formats, and hands the line over under the queue's lock). The line is written by the logger's
// own thread (QueuedLogger): no caller waits for the log file or the lock that the processes
// sharing it take.
//
// This header declares only: spdlog and JUCE, which the logger is made of, stay in
// Logging.cpp, so that a file that logs compiles with fmt's core alone. Code that works with
// the logger itself (its sinks, its set-up) includes spdlog or JUCE next to this header.

namespace spdlog {
class logger;
}
namespace juce {
class File;
}

enum class PluginLogLevel { trace, info, warn, error };

// Formats one line and writes it into the plug-in's logger at level, unless the logger leaves
// that level out (then nothing is formatted).
void writeLogLine(PluginLogLevel level, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void logTrace(fmt::format_string<Args...> format, Args&&... args) {
  writeLogLine(PluginLogLevel::trace, format, fmt::make_format_args(args...));
}
template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
  writeLogLine(PluginLogLevel::info, format, fmt::make_format_args(args...));
}
template <typename... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
  writeLogLine(PluginLogLevel::warn, format, fmt::make_format_args(args...));
}
template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
  writeLogLine(PluginLogLevel::error, format, fmt::make_format_args(args...));
}

// The plug-in's logger "default" itself.
spdlog::logger& pluginLogger();

// Makes the process's logger over the log folder and writes the start lines. Runs once, as
// the instance registry's initialisation (PluginInstanceRegistry.h); a second call does
// nothing.
void initialiseLogging();

// Ends the logger's threads, its flush thread and its logging thread, once every queued line is
// written; lines are then written by the threads that log them, until startLoggingThreads().
// The last plug-in instance to go calls it (PluginInstanceRegistry.h), so that no thread of the
// logger is left for a static destructor to join when the plug-in's binary is unloaded: on
// Windows that runs under the loader lock, which a thread must take to end. Nothing when
// logging was never set up.
void stopLoggingThreads();

// Starts the logger's threads again; by the first plug-in instance after the last one went.
// Nothing when logging was never set up or the threads run.
void startLoggingThreads();

// The roaming application-data folder, child "Quenlow", child "Orvane".
juce::File getLogFolder();

// The lines every log starts with: the banner, the file, the version, the user and system
// information (a log line for each of their parts), the profiler state.
void writeStartLines(spdlog::logger& logger, const juce::File& logFile);

// One block each, parts joined by "\r\n".
std::string getUserInformation();
std::string getSystemInformation();

// Forwards the kit's log lines up to the informational level into the plug-in's logger and
// silences the kit's own console output. Once per process; later calls do nothing.
void initialiseKitLogging();

#endif
