#include "plugin/Exception.h"

#include "plugin/Logging.h"

void Exception::logAndThrow(const std::string& message) {
  pluginLogger().error("Throwing exception: {}", message);
  throw Exception(message);
}
