#ifndef PLUGIN_DEBUGGERSINK_H
#define PLUGIN_DEBUGGERSINK_H

#include <chrono>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

// The logger's debugger-output sink: each line goes to the debugger's output (the framework's
// debug-string output: the debugger's window on Windows, standard error elsewhere), and only
// while a debugger is attached, so a plug-in run without one never writes to standard error.
//
// Threads: any; the base sink's mutex serialises lines. Whether a debugger is attached is asked
// at most once every kDebuggerCheckInterval (on Linux the answer is read from /proc).
class DebuggerSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::chrono::milliseconds kDebuggerCheckInterval{1000};

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  bool debuggerAttached();

  bool attached = false;
  std::chrono::steady_clock::time_point nextCheck{};
};

#endif
