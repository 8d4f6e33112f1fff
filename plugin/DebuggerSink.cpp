/*
 * Writes formatted lines to the debugger output only while a cached check says a debugger is
 * attached.
 */
#include "plugin/DebuggerSink.h"

#include <juce_core/juce_core.h>

void DebuggerSink::sink_it_(const spdlog::details::log_msg& message) {
  if (!debuggerAttached()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(message, formatted);
  juce::String line(juce::CharPointer_UTF8(formatted.data()), formatted.size());
  // The debug-string output ends the line itself.
  juce::Logger::outputDebugString(line.trimCharactersAtEnd("\r\n"));
}

bool DebuggerSink::debuggerAttached() {
  const auto now = std::chrono::steady_clock::now();
  // nextCheck starts at the clock's epoch, so the first line asks; later lines reuse the answer
  // for one second.
  if (now >= nextCheck) {
    attached = juce::Process::isRunningUnderDebugger();
    nextCheck = now + kDebuggerCheckInterval;
  }
  return attached;
}
