#ifndef AUDIONET_AUDIONETSERVER_H
#define AUDIONET_AUDIONETSERVER_H

#include <cstdint>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/common/IAudioFilter.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/system/ICallbackMechanism.h"
#include "kit/system/ICallbackSubscriber.h"

namespace audionet {

class IAudioNetServerWatcher;
class PrivateAudioNetServerImplementation;

// The streaming engine's public face. The plug-in makes one per process, starts it, publishes
// streams on it, hands it audio chunks and watches it for listener counts.
//
// Start builds the server with all its sessions (TCP listener sessions on a port the system
// chooses, IPv4 and/or IPv6 discovery on UDP 35122, network-change detection) and runs it on a
// transceiver thread of its own. Every other operation becomes a command queued for that thread,
// executed in the order queued whichever thread queued it. Published streams are nodes of the
// server's node database ("ansbase/streams/<name>"); listeners subscribe by creating their own
// nodes "ansbase/subs/<name>", which the server counts per stream and address family and reports
// to the watchers. Audio travels by reference from UploadAudio through the stream's filter thread
// (when the stream has a filter) to the stream's UDP sender, never copied on the way.
//
// Threads: Start, Stop, SetServerMetaData, PublishStream and UnpublishStream from the owner's
// threads (host or message thread; Start and Stop never at the same time), UploadAudio from the
// upload thread; none of them does network work or waits for the server's thread, except Stop,
// which joins it. Watchers are added, removed and called on the dispatch thread of the mechanism
// given to the constructor.
//
// Failures: every operation returns a Status; once the transceiver thread runs, that says only
// whether the command could be queued (what the server then does with it is logged there).
// "Bad Object" for Start while running and for UploadAudio while stopped; "Out of Memory" when a
// command or session cannot be allocated. Published streams do not survive Stop.
class AudioNetServer : public kit::ICallbackSubscriber, public kit::RefCountable {
 public:
  // Nothing starts yet. Events reach the owner on mechanism's dispatch thread.
  AudioNetServer(kit::ICallbackMechanism* mechanism, const kit::String& serverName);
  // Stops the server and clears the server pointer of every watcher still registered.
  ~AudioNetServer() override;
  AudioNetServer(const AudioNetServer&) = delete;
  AudioNetServer& operator=(const AudioNetServer&) = delete;

  // The server needs no callbacks of its own: its events come through its transceiver thread.
  void DispatchCallbacks(uint32_t eventBits) override;

  // Builds and starts the server. Bit 0 of flags turns on IPv4 discovery, bit 1 IPv6 discovery;
  // bits 2 to 4 go on to the discovery and sender sessions. "Bad Object" while running.
  kit::Status Start(kit::GNIIFlags flags);
  // Ends the server's thread and every session, drops whatever commands and events were still
  // queued, and (on the dispatch thread) reports a count of 0 for every stream that had
  // listeners. May be called in either state.
  void Stop();

  // The metadata node ("ansbase/serverdata") listeners read. Before Start it is only stored and
  // Start sends it.
  kit::Status SetServerMetaData(const kit::MessageRef& metaData);
  const kit::MessageRef& GetServerMetaData() const;

  // Publishes (or republishes) a stream: its node holds a copy of streamData's fields, then the
  // format's fields, and (never sent to listeners) the filter that the stream's audio passes
  // through. Before Start the command waits for the thread; Stop drops it.
  kit::Status PublishStream(const kit::String& streamName, const AudioNetStreamFormat& format,
                            const kit::MessageRef& streamData, const IAudioFilterRef& filter);
  // Unpublishes every stream the name matches (it is taken as a pattern).
  kit::Status UnpublishStream(const kit::String& streamName);
  // Queues chunk for the stream (or for every stream the name matches as a pattern). "Bad
  // Object" while stopped.
  kit::Status UploadAudio(const kit::String& streamName, const ConstAudioChunkRef& chunk);

  // A watcher already added stays once. Always true unless the table cannot grow.
  bool AddWatcher(IAudioNetServerWatcher* watcher);
  void RemoveWatcher(IAudioNetServerWatcher* watcher);

  // The TCP port listeners connect to: the one the system chose at Start, 0 while stopped.
  uint16_t GetTCPPort() const;
  // Whether the server's thread runs.
  bool IsRunning() const;
  // What the last Start could not do, in words for the people who read the log ("open its TCP
  // port for listeners"); null before any Start and after one that succeeded.
  const char* GetStartFailure() const;

 private:
  // On the dispatch thread: every watcher, in registration order, hears the stream's new count.
  void NotifyWatchers(const kit::String& streamName, uint32_t packedListenerCount);

  kit::Ref<PrivateAudioNetServerImplementation> implementation_;
  // Registered watchers in registration order (the values mean nothing).
  kit::Hashtable<IAudioNetServerWatcher*, bool> watchers_;
};

using AudioNetServerRef = kit::Ref<AudioNetServer>;

}  // namespace audionet

#endif
