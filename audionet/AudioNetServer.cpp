#include "audionet/AudioNetServer.h"

#include "audionet/IAudioNetServerWatcher.h"
#include "audionet/private/PrivateAudioNetServerImplementation.h"

namespace audionet {

AudioNetServer::AudioNetServer(kit::ICallbackMechanism* mechanism, const kit::String& /*serverName*/)
    : kit::ICallbackSubscriber(mechanism) {}

AudioNetServer::~AudioNetServer() {
  for (auto it = watchers_.GetIterator(); it.HasData(); ++it) it.GetKey()->ForgetServer();
  watchers_.Clear();
  (void)SetCallbackMechanism(nullptr);
}

void AudioNetServer::DispatchCallbacks(uint32_t /*eventBits*/) {}

kit::Status AudioNetServer::Start(kit::GNIIFlags /*flags*/) { return kit::Unimplemented; }

void AudioNetServer::Stop() {}

kit::Status AudioNetServer::SetServerMetaData(const kit::MessageRef& /*metaData*/) {
  return kit::Unimplemented;
}

const kit::MessageRef& AudioNetServer::GetServerMetaData() const {
  static const kit::MessageRef none;
  return none;
}

kit::Status AudioNetServer::PublishStream(const kit::String& /*streamName*/,
                                          const AudioNetStreamFormat& /*format*/,
                                          const kit::MessageRef& /*streamData*/,
                                          const IAudioFilterRef& /*filter*/) {
  return kit::Unimplemented;
}

kit::Status AudioNetServer::UnpublishStream(const kit::String& /*streamName*/) {
  return kit::Unimplemented;
}

kit::Status AudioNetServer::UploadAudio(const kit::String& /*streamName*/,
                                        const ConstAudioChunkRef& /*chunk*/) {
  return kit::BadObject;
}

bool AudioNetServer::AddWatcher(IAudioNetServerWatcher* watcher) {
  if (watcher == nullptr) return false;
  if (watchers_.ContainsKey(watcher)) return true;
  return watchers_.Put(watcher, true).IsOK();
}

void AudioNetServer::RemoveWatcher(IAudioNetServerWatcher* watcher) { (void)watchers_.Remove(watcher); }

uint16_t AudioNetServer::GetTCPPort() const { return 0; }

bool AudioNetServer::IsRunning() const { return false; }

void AudioNetServer::NotifyWatchers(const kit::String& streamName, uint32_t packedListenerCount) {
  for (auto it = watchers_.GetIterator(); it.HasData(); ++it) {
    it.GetKey()->ListenerCountsChanged(streamName, packedListenerCount >> 16,
                                       packedListenerCount & 0xFFFFu);
  }
}

}  // namespace audionet
