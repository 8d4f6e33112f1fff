/*
 * Logs the message at level error, then throws it.
 */
#include "plugin/Exception.h"

#include "plugin/Logging.h"

void Exception::logAndThrow(const std::string& message) {
  logError("Throwing exception: {}", message);
  throw Exception(message);
}
