#ifndef PLUGIN_SERVERASSEMBLY_H
#define PLUGIN_SERVERASSEMBLY_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/IAudioFilter.h"
#include "kit/support/String.h"
#include "kit/system/ICallbackMechanism.h"
#include "plugin/ListenerCountWatcher.h"
#include "plugin/StreamDescription.h"

// What the sender and its stream publishers need of the process's shared streaming server: the
// three stream operations (publish, unpublish, upload), the mechanism whose thread uploads, and
// the listener counts. The process-wide assembly over the streaming server implements it; tests
// give the sender a fake that records what reaches it, with no network.
//
// Threads: publishStream and unpublishStream on the host's or the message thread;
// uploadAudio on the upload mechanism's thread; addWatcher and removeWatcher on any thread but
// the audio thread (publishers are made on the host's thread, the counts arrive on the
// message thread). The watcher table is kept here, under a lock the audio thread never takes;
// counts are handed to each watcher under it, so once removeWatcher has returned that watcher is
// never called again. Nothing here runs on the audio thread.
//
// Failures: publishStream refuses a description without channels (false, after a warning) and
// returns false when the server refuses; running out of pooled messages throws Exception
// ("Out of memory") after its error line. unpublishStream and uploadAudio log their failures
// (uploadAudio also returns false) and throw nothing.
class ServerAssembly {
 public:
  virtual ~ServerAssembly() = default;

  // Publishes (or republishes: the same id again replaces the stream's node) the stream named
  // streamId, described by description, its chunks passed through filter. False when refused.
  bool publishStream(const kit::String& streamId, const StreamDescription& description,
                     const audionet::IAudioFilterRef& filter);
  virtual void unpublishStream(const kit::String& streamId) = 0;
  virtual bool uploadAudio(const kit::String& streamId,
                           const audionet::ConstAudioChunkRef& chunk) = 0;

  // The mechanism whose dispatch thread ("AudioUpload") takes the funnels' chunks.
  virtual kit::ICallbackMechanism* getUploadCallbackMechanism() = 0;
  // Whether streams handed over reach the network: false while the streaming server is down, so
  // that a publication is not reported as made. Set when the server starts, read on any thread
  // but the audio thread.
  virtual bool isServing() const = 0;

  // A watcher added twice is held once; removing one that is not held does nothing.
  void addWatcher(ListenerCountWatcher* watcher);
  void removeWatcher(ListenerCountWatcher* watcher);

 protected:
  // Hands a stream's new counts to every watcher, in the order they were added (a watcher may
  // add or remove watchers from inside its call).
  void forwardListenerCounts(const kit::String& streamName, uint32_t numIPv4Listeners,
                             uint32_t numIPv6Listeners);
  size_t getNumWatchers() const;

  // publishStream after the channel check: hand the stream to the server.
  virtual bool publishCheckedStream(const kit::String& streamId,
                                    const StreamDescription& description,
                                    const audionet::IAudioFilterRef& filter) = 0;

 private:
  mutable std::recursive_mutex watcherLock;  // guards watchers; never taken on the audio thread
  std::vector<ListenerCountWatcher*> watchers;
};

#endif
