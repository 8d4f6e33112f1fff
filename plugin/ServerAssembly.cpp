#include "plugin/ServerAssembly.h"

#include "plugin/Logging.h"

bool ServerAssembly::publishStream(const kit::String& streamId,
                                   const StreamDescription& description,
                                   const audionet::IAudioFilterRef& filter) {
  if (description.getNumChannels() <= 0) {
    pluginLogger().warn("Trying to publish a stream with 0 channels. Refusing.");
    return false;
  }
  return publishCheckedStream(streamId, description, filter);
}
