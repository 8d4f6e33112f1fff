#ifndef PLUGIN_EXCEPTION_H
#define PLUGIN_EXCEPTION_H

#include <exception>
#include <string>

// The plug-in's own exception: a failure of the server set-up or publishing code (running out
// of pooled messages) that the caller at the edge of a host or framework call catches and logs.
// A plain value; what() is the message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

  // Logs "Throwing exception: <message>" at level error, then throws an Exception with it, so
  // the log shows where a failure began even when the catching side has little context.
  [[noreturn]] static void logAndThrow(const std::string& message);

 private:
  std::string message_;
};

#endif
