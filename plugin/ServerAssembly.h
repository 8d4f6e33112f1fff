#ifndef PLUGIN_SERVERASSEMBLY_H
#define PLUGIN_SERVERASSEMBLY_H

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
// message thread): implementations guard their watcher table. Nothing here runs on the audio
// thread.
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

  // A watcher added twice is held once; removing one that is not held does nothing.
  virtual void addWatcher(ListenerCountWatcher* watcher) = 0;
  virtual void removeWatcher(ListenerCountWatcher* watcher) = 0;

 protected:
  // publishStream after the channel check: hand the stream to the server.
  virtual bool publishCheckedStream(const kit::String& streamId,
                                    const StreamDescription& description,
                                    const audionet::IAudioFilterRef& filter) = 0;
};

#endif
