#ifndef PLUGIN_PLUGINLOGGER_H
#define PLUGIN_PLUGINLOGGER_H

#include <chrono>
#include <cstddef>
#include <juce_core/juce_core.h>
#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <string>

#include "plugin/QueuedLogger.h"
#include "plugin/SharedLogFile.h"

namespace spdlog {
namespace details {
class periodic_worker;
}
}  // namespace spdlog

// One logger "default" with its four sinks (debugger output, the log file that the processes
// sharing it rotate together, colour console, own sink) and a thread that flushes it once a
// second. The process has one (Logging.h);
// tests make their own over a folder of their choice.
//
// The logger and its sinks stay private to this binary: they are not put into spdlog's
// process-wide registry, which a second copy of the plug-in in the same host (another plug-in
// format) or any other code in the process shares. Registering there would throw when the
// name "default" is taken, and would leave the registry holding code of ours after our binary
// is unloaded.
//
// Failure: a log file that cannot be created (read-only or full home folder, a file in the
// folder's place) does not stop anything: the logger is made without the file sink, and a
// warning on the other sinks says why. getLogFile() is then empty.
//
// Threads: the logger may be used from any thread but the audio thread. Its sinks run on a
// logging thread of their own (QueuedLogger), so a thread that logs never waits for the file or
// for the lock of the processes sharing it; flush() waits until what was logged is written.
// stopThreads() ends both threads, the flush thread first; lines are then written by the
// threads that log them until startThreads().
class PluginLogger {
 public:
  static constexpr const char* kLoggerName = "default";
  // Every line names its process: several hosts (and scanners) of the plug-in write the same
  // file at once, and a reader (a person, or `make run` looking for its own server) tells their
  // lines apart by it.
  static constexpr const char* kPattern = "%Y-%m-%d %T.%f%z [%=L] [pid %P] %-100v";
  static constexpr size_t kMaxFileSize = 5 * 1024 * 1024;
  // Rotated files kept beside the current one: never more than ten log files exist.
  static constexpr size_t kMaxFiles = 9;
  static constexpr int kFlushIntervalSeconds = 1;
  // The flush thread's name, as top -H and debuggers show it.
  static constexpr const char* kFlushThreadName = "LogFlush";

  struct Options {
    juce::File folder;                     // where the log file goes; created when missing
    std::string productName = "Orvane";   // the file is "<folder>/<product name>.log"
    size_t maxFileSize = kMaxFileSize;
    size_t maxFiles = kMaxFiles;           // rotated files kept beside the current one
    bool console = true;                   // the colour console sink on standard output
    // How long the logging thread waits for the lock of the processes sharing the file.
    std::chrono::milliseconds lockWait = SharedLogFile::kLockWait;
    size_t queueCapacity = QueuedLogger::kQueueCapacity;  // lines waiting for the logging thread
  };

  explicit PluginLogger(const Options& options);
  ~PluginLogger();
  PluginLogger(const PluginLogger&) = delete;
  PluginLogger& operator=(const PluginLogger&) = delete;

  spdlog::logger& get() const { return *logger; }
  // Starts the logging thread and the flush thread again after stopThreads(); nothing for a
  // thread that runs.
  void startThreads();
  // Ends the flush thread and the logging thread, which writes every queued line first.
  void stopThreads();
  // The file lines go to; a default (empty) File when the file could not be created.
  const juce::File& getLogFile() const { return logFile; }
  // "<folder>/<product name with spaces as underscores>.log"
  static std::string makeLogFilePath(const juce::File& folder, const std::string& productName);

 private:
  void startFlushThread();

  std::shared_ptr<QueuedLogger> logger;
  juce::File logFile;
  std::unique_ptr<spdlog::details::periodic_worker> flusher;
  std::mutex threadsChanging;  // serialises startThreads() and stopThreads()
};

#endif
