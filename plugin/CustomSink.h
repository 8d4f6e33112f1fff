#ifndef PLUGIN_CUSTOMSINK_H
#define PLUGIN_CUSTOMSINK_H

#include <functional>
#include <mutex>
#include <utility>

#include <spdlog/sinks/base_sink.h>

// The logger's own sink: the place where the plug-in hands its lines to a service of its own.
// Today it accepts every line and keeps none; its flush does nothing. Tests set an observer to
// see the lines the logger wrote (the observer runs under the sink's mutex, on the logging
// thread).
class CustomSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Observer = std::function<void(const spdlog::details::log_msg&)>;

  void setObserver(Observer newObserver) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = std::move(newObserver);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (observer) observer(message);
  }
  void flush_() override {}

 private:
  Observer observer;
};

#endif
