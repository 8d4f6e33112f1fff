/*
 * Formats printf-style log lines and sends each one to stderr and to an optional callback, each
 * destination with its own threshold. LogMessage and LogMessageV first ask IsLogLevelEnabled,
 * which reads only atomics, so lines nobody would see are never formatted. FormatAndDispatch then
 * formats on the stack or the heap, and Dispatch writes both destinations under one process-wide
 * recursive lock. The shared state is created on first use; AssertionFailed goes through a forced
 * path that reaches the console whatever its level.
 */
#include "kit/support/Log.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace kit {

namespace {

// Lines up to this length are formatted on the stack; longer ones get a heap buffer.
constexpr size_t kStackLineBytes = 512;

struct LogState {
  // Recursive so that a callback (or a console write) may log again from the same thread.
  std::recursive_mutex mutex;
  LogCallback callback;
  // A lock-free mirror of whether callback is set, kept by SetLogCallback, so IsLogLevelEnabled
  // can decide without taking the mutex.
  std::atomic<bool> hasCallback{false};
  std::atomic<int> consoleLevel{static_cast<int>(LogLevel::Error)};
  std::atomic<int> callbackLevel{static_cast<int>(LogLevel::Trace)};
};

// Never destroyed, so that objects released during static destruction can still log.
LogState& State() {
  static LogState* const state = new LogState;
  return *state;
}

const char* LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::None: return "None";
    case LogLevel::CriticalError: return "Critical";
    case LogLevel::Error: return "Error";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Trace: return "Trace";
  }
  return "?";
}

bool PassesThreshold(LogLevel level, int threshold) {
  // None never passes, and a threshold of None (0) blocks every level because real levels start at
  // 1; e.g. Warning (3) passes a threshold of Info (4) but not one of Error (2).
  return level != LogLevel::None && static_cast<int>(level) <= threshold;
}

void Dispatch(LogLevel level, const char* sourceFile, int sourceLine, const char* text,
              bool forceConsole) {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (forceConsole || PassesThreshold(level, state.consoleLevel.load())) {
    std::fprintf(stderr, "[%s] %s", LevelTag(level), text);
    std::fflush(stderr);
  }
  // The callback is tested under the lock, so a callback removed after IsLogLevelEnabled saw one
  // is simply not called.
  if (state.callback && PassesThreshold(level, state.callbackLevel.load())) {
    const LogRecord record{level, sourceFile, sourceLine, text};
    state.callback(record);
  }
}

void FormatAndDispatch(LogLevel level, const char* sourceFile, int sourceLine, bool forceConsole,
                       const char* format, va_list args) KIT_FORMAT_PRINTF(5, 0);

void FormatAndDispatch(LogLevel level, const char* sourceFile, int sourceLine, bool forceConsole,
                       const char* format, va_list args) {
  char stackLine[kStackLineBytes];
  va_list firstPass;
  va_copy(firstPass, args);
  // vsnprintf consumes the va_list, so this pass uses a copy and leaves args for the second pass;
  // it returns the full length wanted, NUL excluded.
  const int needed = std::vsnprintf(stackLine, sizeof(stackLine), format, firstPass);
  va_end(firstPass);
  if (needed < 0) {
    Dispatch(level, sourceFile, sourceLine, "(log line could not be formatted)\n", forceConsole);
    return;
  }
  const size_t length = static_cast<size_t>(needed);
  // A 600-character line gives needed 600, not below 512, so it falls through to a 601-byte heap
  // buffer; 511 characters still fit with their NUL.
  if (length < sizeof(stackLine)) {
    Dispatch(level, sourceFile, sourceLine, stackLine, forceConsole);
    return;
  }
  std::unique_ptr<char[]> heapLine(new (std::nothrow) char[length + 1]);
  if (!heapLine) {
    // Better a cut line than none: the stack copy holds the first part, NUL-terminated.
    Dispatch(level, sourceFile, sourceLine, stackLine, forceConsole);
    return;
  }
  std::vsnprintf(heapLine.get(), length + 1, format, args);
  Dispatch(level, sourceFile, sourceLine, heapLine.get(), forceConsole);
}

void LogForced(LogLevel level, const char* sourceFile, int sourceLine, const char* format, ...)
    KIT_FORMAT_PRINTF(4, 5);

void LogForced(LogLevel level, const char* sourceFile, int sourceLine, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndDispatch(level, sourceFile, sourceLine, true, format, args);
  va_end(args);
}

}  // namespace

bool IsLogLevelEnabled(LogLevel level) {
  LogState& state = State();
  if (PassesThreshold(level, state.consoleLevel.load())) return true;
  return state.hasCallback.load() && PassesThreshold(level, state.callbackLevel.load());
}

void LogMessageV(LogLevel level, const char* sourceFile, int sourceLine, const char* format,
                 va_list args) {
  if (!IsLogLevelEnabled(level)) return;
  FormatAndDispatch(level, sourceFile, sourceLine, false, format, args);
}

void LogMessage(LogLevel level, const char* sourceFile, int sourceLine, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(level, sourceFile, sourceLine, format, args);
  va_end(args);
}

LogCallback SetLogCallback(LogCallback callback) {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  std::swap(state.callback, callback);
  // Set while the lock is held, right after the swap, so it matches the callback just installed.
  state.hasCallback.store(static_cast<bool>(state.callback));
  return callback;
}

void SetConsoleLogLevel(LogLevel level) { State().consoleLevel.store(static_cast<int>(level)); }

LogLevel GetConsoleLogLevel() { return static_cast<LogLevel>(State().consoleLevel.load()); }

void SetCallbackLogLevel(LogLevel level) { State().callbackLevel.store(static_cast<int>(level)); }

LogLevel GetCallbackLogLevel() { return static_cast<LogLevel>(State().callbackLevel.load()); }

void WarnOutOfMemory(const char* sourceFile, int sourceLine, size_t numBytes) {
  // %i takes an int, so sizes above INT_MAX are shown as INT_MAX.
  const int shownBytes = numBytes > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(numBytes);
  LogMessage(LogLevel::CriticalError, sourceFile, sourceLine,
             "ERROR--MEMORY ALLOCATION FAILURE!  (%i bytes at %s:%i)\n", shownBytes, sourceFile,
             sourceLine);
}

void AssertionFailed(const char* sourceFile, int sourceLine, const char* text) {
  // A dying process always says why on the console, whatever its level.
  LogForced(LogLevel::CriticalError, sourceFile, sourceLine, "ASSERTION FAILED: (%s:%i) %s\n",
            sourceFile, sourceLine, text);
  // Reached only after the line has been dispatched, so the console and the callback see it before
  // the process stops.
  std::abort();
}

}  // namespace kit
