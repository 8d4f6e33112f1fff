#ifndef PLUGIN_TESTS_PLUGINLOGCAPTURE_H
#define PLUGIN_TESTS_PLUGINLOGCAPTURE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "plugin/CustomSink.h"
#include "plugin/Logging.h"

// Collects what a plug-in logger writes while alive, through the observer of its own sink
// (the process's logger unless another is given). The sink runs on the logging thread: reading
// the lines first flushes the logger, so that every line logged before is there.
class PluginLogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit PluginLogCapture(spdlog::logger& logger = pluginLogger()) : logger_(logger) {
    // Lines logged before are written first: they are not this capture's.
    logger_.flush();
    for (const auto& sink : logger.sinks()) {
      if (auto custom = std::dynamic_pointer_cast<CustomSink>(sink)) sink_ = custom;
    }
    if (sink_) {
      sink_->setObserver([this](const spdlog::details::log_msg& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
      });
    }
  }
  ~PluginLogCapture() {
    if (sink_) sink_->setObserver(nullptr);
  }
  PluginLogCapture(const PluginLogCapture&) = delete;
  PluginLogCapture& operator=(const PluginLogCapture&) = delete;

  bool isAttached() const { return sink_ != nullptr; }

  std::vector<Line> lines() const {
    logger_.flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The texts of the lines that contain fragment, in order.
  std::vector<std::string> matching(const std::string& fragment) const {
    std::vector<std::string> found;
    for (const Line& line : lines()) {
      if (line.text.find(fragment) != std::string::npos) found.push_back(line.text);
    }
    return found;
  }

  size_t count(spdlog::level::level_enum level) const {
    size_t n = 0;
    for (const Line& line : lines()) n += line.level == level ? 1 : 0;
    return n;
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<CustomSink> sink_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

#endif
