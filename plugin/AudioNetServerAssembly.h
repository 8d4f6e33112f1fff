#ifndef PLUGIN_AUDIONETSERVERASSEMBLY_H
#define PLUGIN_AUDIONETSERVERASSEMBLY_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "audionet/AudioNetServer.h"
#include "audionet/IAudioNetServerWatcher.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/String.h"
#include "plugin/JUCECallbackMechanism.h"
#include "plugin/ServerAssembly.h"
#include "plugin/ThreadCallbackMechanism.h"

// The one streaming server of the process, with what it needs around it: the kit's set-up, the
// mechanism that brings the server's events to JUCE's message thread, the "AudioUpload" thread
// on which the funnels' chunks are uploaded, and the server itself, started at construction
// under a new name ("com.quenlow.orvane." and 32 random hex digits) with its version metadata.
// Every plug-in instance holds it through juce::SharedResourcePointer: the first instance makes
// it, the last one destroys it (server stopped and its thread joined, then the upload thread).
//
// Threads: construction and destruction on the thread that makes or drops the last holder
// (under the holder's lock; hosts do it on the message thread), with no stream operation
// running; publishStream and
// unpublishStream on the host's or the message thread; uploadAudio on "AudioUpload"; the
// server's listener counts arrive on the message thread and are handed to the watchers there,
// under the base's watcher lock, which addWatcher and removeWatcher (any thread but the audio
// thread) also take: once removeWatcher has returned, that watcher is never called again.
// Nothing here runs on the audio thread.
//
// Ownership: owns the server, both mechanisms and the kit's set-up; the watchers are not owned.
//
// Failures: a server that does not start (no socket for its TCP port or its thread) is logged
// as an error that says what could not be done, the system's reason and that no stream is
// published; the assembly lives on without it (isServing false): publishing is queued for
// nothing and uploads fail with a log line, so the plug-in still passes its audio through. Running out of pooled
// messages while constructing or publishing throws Exception ("Out of memory") after its error
// line. The server's failures to publish, unpublish or upload are logged as "{}" with the
// server's text; publishStream then returns false.
class AudioNetServerAssembly : public ServerAssembly {
 public:
  static constexpr const char* kServerNamePrefix = "com.quenlow.orvane.";
  static constexpr const char* kVersionFieldName = "project_version_string";
  static constexpr const char* kVersionText = "v1.0.4";
  // IPv4 and IPv6 discovery, loopback and other interfaces, enabled ones only.
  static constexpr uint8_t kStartFlags = 0x1F;

  AudioNetServerAssembly();
  ~AudioNetServerAssembly() override;
  AudioNetServerAssembly(const AudioNetServerAssembly&) = delete;
  AudioNetServerAssembly& operator=(const AudioNetServerAssembly&) = delete;

  void unpublishStream(const kit::String& streamId) override;
  bool uploadAudio(const kit::String& streamId,
                   const audionet::ConstAudioChunkRef& chunk) override;
  kit::ICallbackMechanism* getUploadCallbackMechanism() override;

  audionet::AudioNetServer* getServer() { return &server; }
  kit::ICallbackMechanism* getMessageThreadCallbackMechanism() { return &messageThreadMechanism; }
  const kit::String& getServerName() const { return serverName; }
  // Whether the server started at construction.
  bool isServerStarted() const { return serverStarted; }
  bool isServing() const override { return serverStarted; }

 protected:
  bool publishCheckedStream(const kit::String& streamId, const StreamDescription& description,
                            const audionet::IAudioFilterRef& filter) override;

 private:
  // Sets the process's logging up, with the kit's lines forwarded into it, before anything
  // else of the assembly can log.
  struct ProcessLogging {
    ProcessLogging();
  };

  // Starts the upload thread at its place in the construction, before the server is made.
  struct UploadThreadStart {
    explicit UploadThreadStart(ThreadCallbackMechanism& mechanism);
  };

  // The assembly's registration with the server: takes the counts on the message thread and
  // hands them to the assembly's watchers. Registered by the assembly once the server exists;
  // the server forgets it when it goes.
  class ServerWatcher : public audionet::IAudioNetServerWatcher {
   public:
    explicit ServerWatcher(AudioNetServerAssembly& assembly);
    void ListenerCountsChanged(const kit::String& streamName, uint32_t numIPv4Listeners,
                               uint32_t numIPv6Listeners) override;

   private:
    AudioNetServerAssembly& assembly;
  };

  static kit::String makeServerName();
  void startServer();

  // In construction order; destroyed the other way round: the server (its thread joined, no
  // dispatch into it left) before what it reports to, the upload thread after the server, the
  // kit's set-up last.
  ProcessLogging logging;
  kit::CompleteSetupSystem setup{false};
  kit::JUCECallbackMechanism messageThreadMechanism;
  ThreadCallbackMechanism uploadMechanism{"AudioUpload"};
  UploadThreadStart uploadThreadStart{uploadMechanism};
  const kit::String serverName;
  ServerWatcher serverWatcher{*this};
  audionet::AudioNetServer server;
  bool serverStarted = false;
};

#endif
