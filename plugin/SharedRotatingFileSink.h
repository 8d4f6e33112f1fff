#ifndef PLUGIN_SHAREDROTATINGFILESINK_H
#define PLUGIN_SHAREDROTATINGFILESINK_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "plugin/SharedLogFile.h"

// The logger's file sink: lines go into a log file that the processes sharing it rotate together
// (SharedLogFile). Every line of the file is one whole log line with its time, level and process
// id: line breaks inside a message are folded into " | " (and trailing ones dropped) before the
// line is formatted.
//
// Each line is written when logged, so flushing has nothing left to do. Failure: a file that
// cannot be opened throws spdlog::spdlog_ex from the constructor, as spdlog's own file sinks do.
// Threads: any; the base sink's mutex serialises lines within the process, the shared file's
// lock across processes. In the plug-in's logger it runs on the logging thread only
// (QueuedLogger), so that no other thread ever waits for the file or its lock.
class SharedRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr const char* kFoldedLineBreak = " | ";

  // lockWait: how long a line waits for the processes' shared lock (SharedLogFile::kLockWait).
  SharedRotatingFileSink(const std::string& path, size_t maxFileSize, size_t maxRotatedFiles,
                         std::chrono::milliseconds lockWait = SharedLogFile::kLockWait);

  // The message with its line breaks folded: one line.
  static std::string foldLineBreaks(std::string_view text);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  SharedLogFile file;
};

#endif
