#ifndef KIT_SUPPORT_LOG_H
#define KIT_SUPPORT_LOG_H

#include <cstdarg>
#include <cstddef>
#include <functional>

#include "kit/support/FormatAttribute.h"

namespace kit {

// Severity of a log line; a lower number is more severe. None is only a threshold ("log nothing").
enum class LogLevel { None = 0, CriticalError = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// One formatted log line as a callback sees it. The pointers are valid only during the callback.
// sourceFile is the location label given to LogMessage: a file name or a function name.
struct LogRecord {
  LogLevel level;
  const char* sourceFile;
  int sourceLine;
  const char* text;  // the formatted text, as the caller wrote it (by convention ending in "\n")
};

using LogCallback = std::function<void(const LogRecord&)>;

// Formats a printf-style line and hands it to the console (when level is at or below the console
// level) and to the callback (when one is set and level is at or below the callback level). Lines
// of any length are formatted in full; nothing is cut or overrun. Safe from any thread.
void LogMessage(LogLevel level, const char* sourceFile, int sourceLine, const char* format, ...)
    KIT_FORMAT_PRINTF(4, 5);
void LogMessageV(LogLevel level, const char* sourceFile, int sourceLine, const char* format,
                 va_list args) KIT_FORMAT_PRINTF(4, 0);

// True when a line of this level would reach the console or the callback; lets callers skip
// expensive preparation of lines nobody sees.
bool IsLogLevelEnabled(LogLevel level);

// Installs the process-wide callback (an empty function removes it) and returns the previous one.
// The callback runs with the log lock held, one line at a time; it may log again (recursion is
// allowed) but must not call SetLogCallback itself.
LogCallback SetLogCallback(LogCallback callback);

// Console lines go to stderr. Default console level: Error, so tests stay quiet but failures
// (out of memory, assertions) are always visible.
void SetConsoleLogLevel(LogLevel level);
LogLevel GetConsoleLogLevel();

// The most verbose level forwarded to the callback. Default: Trace (the callback sees everything).
void SetCallbackLogLevel(LogLevel level);
LogLevel GetCallbackLogLevel();

// Logs "ERROR--MEMORY ALLOCATION FAILURE!  (%i bytes at %s:%i)\n" at CriticalError.
// numBytes is the size that could not be had, 0 when unknown.
void WarnOutOfMemory(const char* sourceFile, int sourceLine, size_t numBytes = 0);

// Logs "ASSERTION FAILED: (%s:%i) %s\n" at CriticalError and stops the process.
[[noreturn]] void AssertionFailed(const char* sourceFile, int sourceLine, const char* text);

}  // namespace kit

// KIT_LOG(LogLevel::Warning, "format %i\n", value): LogMessage with the caller's source location.
#define KIT_LOG(level, ...) ::kit::LogMessage((level), __FILE__, __LINE__, __VA_ARGS__)

// KIT_WARN_OUT_OF_MEMORY(): the out-of-memory line for the caller's source location.
#define KIT_WARN_OUT_OF_MEMORY() ::kit::WarnOutOfMemory(__FILE__, __LINE__)

// KIT_ASSERT(condition, "fixed text"): a broken invariant of our own code (never peer input) stops
// the process after logging the text with the source location. Always active, release builds too.
#define KIT_ASSERT(condition, text)                        \
  do {                                                     \
    if (!(condition)) {                                    \
      ::kit::AssertionFailed(__FILE__, __LINE__, (text));  \
    }                                                      \
  } while (false)

#endif
