#ifndef PLUGIN_LISTENERCOUNTWATCHER_H
#define PLUGIN_LISTENERCOUNTWATCHER_H

#include <cstdint>

#include "kit/support/String.h"

// Told the listener counts of the streams of the process's server: every change of any stream's
// count reaches every watcher, which picks out its own stream by name.
//
// Threads: called on the thread where the server delivers its events (JUCE's message thread in
// the plug-in; the test's thread with a fake server). Ownership: the server does not own its
// watchers; a watcher takes itself off (ServerAssembly::removeWatcher) before it goes.
class ListenerCountWatcher {
 public:
  virtual ~ListenerCountWatcher() = default;
  virtual void ListenerCountsChanged(const kit::String& streamName, uint32_t numIPv4Listeners,
                                     uint32_t numIPv6Listeners) = 0;
};

#endif
