#ifndef PLUGIN_CUSTOMSINK_H
#define PLUGIN_CUSTOMSINK_H

#include <mutex>

#include <spdlog/sinks/base_sink.h>

// The logger's own sink: the place where the plug-in could hand its lines to a service of its
// own. It accepts every line and keeps none; its flush does nothing.
class CustomSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override {}
  void flush_() override {}
};

#endif
