#include "plugin/AudioNetServerAssembly.h"

#include <algorithm>

#include <juce_core/juce_core.h>

#include "kit/message/Message.h"
#include "plugin/Exception.h"
#include "plugin/Logging.h"
#include "plugin/PluginInstanceRegistry.h"

AudioNetServerAssembly::ProcessLogging::ProcessLogging() {
  // The registry's first use sets logging up; a processor may have done so already.
  (void)getPluginInstanceRegistry();
  initialiseKitLogging();
}

AudioNetServerAssembly::UploadThreadStart::UploadThreadStart(ThreadCallbackMechanism& mechanism) {
  if (!mechanism.start()) logError("Couldn't start the AudioUpload thread");
}

// Made before the server, so it cannot register itself; the assembly registers it.
AudioNetServerAssembly::ServerWatcher::ServerWatcher(AudioNetServerAssembly& owner)
    : audionet::IAudioNetServerWatcher(nullptr), assembly(owner) {}

void AudioNetServerAssembly::ServerWatcher::ListenerCountsChanged(const kit::String& streamName,
                                                                  uint32_t numIPv4Listeners,
                                                                  uint32_t numIPv6Listeners) {
  assembly.forwardListenerCounts(streamName, numIPv4Listeners, numIPv6Listeners);
}

kit::String AudioNetServerAssembly::makeServerName() {
  // A new name for every process: listeners tell two runs of one host apart.
  return kit::String((juce::String(kServerNamePrefix) + juce::Uuid().toString()).toRawUTF8());
}

AudioNetServerAssembly::AudioNetServerAssembly()
    : serverName(makeServerName()), server(&messageThreadMechanism, serverName) {
  // Before Start: no count can come yet.
  (void)server.AddWatcher(&serverWatcher);
  startServer();
}

AudioNetServerAssembly::~AudioNetServerAssembly() {
  // The server's thread ends first; the members then go in reverse order: the server (which
  // waits for a dispatch into it and forgets its watchers), the upload thread, the
  // message-thread mechanism, the kit's set-up.
  server.Stop();
}

void AudioNetServerAssembly::startServer() {
  kit::MessageRef metaData = kit::GetMessageFromPool(0);
  if (!metaData || metaData->AddString(kVersionFieldName, kVersionText).IsError())
    Exception::logAndThrow("Out of memory");
  // Before Start the server only keeps the metadata; Start sends it.
  const kit::Status stored = server.SetServerMetaData(metaData);
  if (stored.IsError()) logError("{}", stored.GetText());

  const kit::Status started = server.Start(kit::GNIIFlags(kStartFlags));
  serverStarted = started.IsOK();
  if (!serverStarted) {
    const char* whatFailed = server.GetStartFailure();
    logError(
        "Couldn't start the streaming server {}: couldn't {} [{}]. No stream is published: "
        "listeners cannot find or hear this sender; the audio still passes through",
        serverName.Cstr(), whatFailed != nullptr ? whatFailed : "start it", started.GetText());
  }
}

bool AudioNetServerAssembly::publishCheckedStream(const kit::String& streamId,
                                                  const StreamDescription& description,
                                                  const audionet::IAudioFilterRef& filter) {
  kit::MessageRef streamData = kit::GetMessageFromPool(0);
  // saveToMessage logs its own failure.
  if (!streamData || description.saveToMessage(*streamData).IsError())
    Exception::logAndThrow("Out of memory");
  const kit::Status published =
      server.PublishStream(streamId, description.getStreamFormat(), streamData, filter);
  if (published.IsError()) {
    logError("{}", published.GetText());
    return false;
  }
  return true;
}

void AudioNetServerAssembly::unpublishStream(const kit::String& streamId) {
  const kit::Status unpublished = server.UnpublishStream(streamId);
  if (unpublished.IsError()) logError("{}", unpublished.GetText());
}

bool AudioNetServerAssembly::uploadAudio(const kit::String& streamId,
                                         const audionet::ConstAudioChunkRef& chunk) {
  const kit::Status uploaded = server.UploadAudio(streamId, chunk);
  if (uploaded.IsError()) {
    logError("{}", uploaded.GetText());
    return false;
  }
  return true;
}

kit::ICallbackMechanism* AudioNetServerAssembly::getUploadCallbackMechanism() {
  return &uploadMechanism;
}
