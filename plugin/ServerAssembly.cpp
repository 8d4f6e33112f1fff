#include "plugin/ServerAssembly.h"

#include <algorithm>

#include "plugin/Logging.h"

bool ServerAssembly::publishStream(const kit::String& streamId,
                                   const StreamDescription& description,
                                   const audionet::IAudioFilterRef& filter) {
  if (description.getNumChannels() <= 0) {
    logWarn("Trying to publish a stream with 0 channels. Refusing.");
    return false;
  }
  return publishCheckedStream(streamId, description, filter);
}

void ServerAssembly::addWatcher(ListenerCountWatcher* watcher) {
  if (watcher == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(watcherLock);
  if (std::find(watchers.begin(), watchers.end(), watcher) == watchers.end())
    watchers.push_back(watcher);
}

void ServerAssembly::removeWatcher(ListenerCountWatcher* watcher) {
  std::lock_guard<std::recursive_mutex> lock(watcherLock);
  watchers.erase(std::remove(watchers.begin(), watchers.end(), watcher), watchers.end());
}

void ServerAssembly::forwardListenerCounts(const kit::String& streamName,
                                           uint32_t numIPv4Listeners, uint32_t numIPv6Listeners) {
  std::vector<ListenerCountWatcher*> snapshot;
  {
    std::lock_guard<std::recursive_mutex> lock(watcherLock);
    snapshot = watchers;
  }
  // Each call under the lock, and only while the watcher is still there: a publisher that
  // leaves on the host's thread waits for a call in progress, and one that left (also from
  // inside an earlier call) is never called again.
  for (ListenerCountWatcher* watcher : snapshot) {
    std::lock_guard<std::recursive_mutex> lock(watcherLock);
    if (std::find(watchers.begin(), watchers.end(), watcher) != watchers.end())
      watcher->ListenerCountsChanged(streamName, numIPv4Listeners, numIPv6Listeners);
  }
}

size_t ServerAssembly::getNumWatchers() const {
  std::lock_guard<std::recursive_mutex> lock(watcherLock);
  return watchers.size();
}
