#include "plugin/PluginLogger.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/periodic_worker.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "plugin/CustomSink.h"
#include "plugin/DebuggerSink.h"
#include "plugin/SharedRotatingFileSink.h"

std::string PluginLogger::makeLogFilePath(const juce::File& folder, const std::string& productName) {
  std::string fileName = productName;
  for (char& c : fileName) {
    if (c == ' ') c = '_';
  }
  return fmt::format("{}/{}.log", folder.getFullPathName().toStdString(), fileName);
}

PluginLogger::PluginLogger(const Options& options) {
  // A folder that cannot be made shows up as the file sink's failure just below.
  (void)options.folder.createDirectory();
  const std::string path = makeLogFilePath(options.folder, options.productName);

  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<DebuggerSink>());
  std::string fileFailure;
  try {
    sinks.push_back(
        std::make_shared<SharedRotatingFileSink>(path, options.maxFileSize, options.maxFiles,
                                                 options.lockWait));
    logFile = juce::File(path);
  } catch (const std::exception& e) {
    fileFailure = e.what();
  }
  if (options.console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  sinks.push_back(std::make_shared<CustomSink>());

  logger = std::make_shared<QueuedLogger>(kLoggerName, std::move(sinks), spdlog::level::err,
                                          options.queueCapacity);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kPattern, spdlog::pattern_time_type::local));
  logger->set_level(spdlog::level::trace);
  startFlushThread();

  if (!fileFailure.empty()) {
    logger->warn("Logging without a log file: cannot write {} ({})", path, fileFailure);
    // On the console before whatever the caller prints next.
    logger->flush();
  }
}

PluginLogger::~PluginLogger() {
  stopThreads();
  logger.reset();
}

void PluginLogger::startThreads() {
  std::lock_guard<std::mutex> serialised(threadsChanging);
  logger->startThread();
  if (!flusher) startFlushThread();
}

void PluginLogger::stopThreads() {
  std::lock_guard<std::mutex> serialised(threadsChanging);
  flusher.reset();  // joins the flush thread before the logging thread ends
  // Writes every queued line and ends the logging thread.
  logger->stopThread();
}

void PluginLogger::startFlushThread() {
  // Not spdlog's registry-wide flusher: that one only reaches registered loggers.
  std::weak_ptr<QueuedLogger> weakLogger = logger;
  flusher = std::make_unique<spdlog::details::periodic_worker>(
      [weakLogger] {
        // spdlog starts the thread unnamed: it names itself at its first flush, so that it
        // stands apart from the host's threads in top -H and debuggers.
        thread_local bool named = false;
        if (!named) {
          juce::Thread::setCurrentThreadName(kFlushThreadName);
          named = true;
        }
        if (auto flushed = weakLogger.lock()) flushed->flush();
      },
      std::chrono::seconds(kFlushIntervalSeconds));
}
