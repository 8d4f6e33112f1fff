#ifndef AUDIONET_IAUDIONETSERVERWATCHER_H
#define AUDIONET_IAUDIONETSERVERWATCHER_H

#include <cstdint>

#include "kit/support/String.h"

namespace audionet {

class AudioNetServer;

// Told the listener counts of the streams of one AudioNetServer: every change of any stream's
// count reaches every watcher of the server once, and the watcher picks out its own streams by
// name. A watcher registers itself with the server given to its constructor and takes itself off
// again in its destructor.
//
// Threads: ListenerCountsChanged runs on the dispatch thread of the server's callback mechanism
// (JUCE's message thread in the plug-in), never on the server's own thread; watchers are made and
// destroyed on that thread too. Ownership: the server does not own its watchers, and a watcher
// does not own its server. A server that goes first clears the pointer of every watcher still
// registered, so that the watcher's own destructor then does nothing.
class IAudioNetServerWatcher {
 public:
  // Registers with server unless it is null.
  explicit IAudioNetServerWatcher(AudioNetServer* server);
  // Unregisters from the server unless the server has gone already.
  virtual ~IAudioNetServerWatcher();
  IAudioNetServerWatcher(const IAudioNetServerWatcher&) = delete;
  IAudioNetServerWatcher& operator=(const IAudioNetServerWatcher&) = delete;

  // The numbers of listeners of streamName that subscribed from IPv4 and from IPv6 addresses.
  virtual void ListenerCountsChanged(const kit::String& streamName, uint32_t numIPv4Listeners,
                                     uint32_t numIPv6Listeners) = 0;

  // The server watched; null when none was given or it has gone.
  AudioNetServer* GetAudioNetServer() const { return server_; }

 private:
  friend class AudioNetServer;
  // Called by a server that goes while this watcher is still registered.
  void ForgetServer() { server_ = nullptr; }

  AudioNetServer* server_;
};

}  // namespace audionet

#endif
