/*
 * Forwards every server operation to the private implementation and keeps the table of watchers
 * that hear listener counts. The implementation reports a stream's new count through the callback
 * handed over at construction. That count is one uint32, with the IPv4 count in the upper 16 bits
 * and the IPv6 count in the lower 16, and NotifyWatchers splits it for each registered watcher.
 * Destruction takes the implementation down before it unlinks the watchers, while watchers unlink
 * themselves through RemoveWatcher.
 */
#include "audionet/AudioNetServer.h"

#include "audionet/IAudioNetServerWatcher.h"
#include "audionet/private/PrivateAudioNetServerImplementation.h"

namespace audionet {

AudioNetServer::AudioNetServer(kit::ICallbackMechanism* mechanism, const kit::String& serverName)
    : kit::ICallbackSubscriber(mechanism),
      implementation_(new PrivateAudioNetServerImplementation(
          mechanism, serverName,
          [this](const kit::String& streamName, uint32_t packedListenerCount) {
            // The callback holds this, so it must not run once the server is gone; the destructor
            // resets implementation_ before anything else.
            NotifyWatchers(streamName, packedListenerCount);
          })) {}

AudioNetServer::~AudioNetServer() {
  // Stops the server; no count reaches the watchers after this.
  implementation_.Reset();
  // Clearing each watcher's pointer makes that watcher's later destructor skip RemoveWatcher on
  // this freed server.
  for (auto it = watchers_.GetIterator(); it.HasData(); ++it) it.GetKey()->ForgetServer();
  watchers_.Clear();
  (void)SetCallbackMechanism(nullptr);
}

void AudioNetServer::DispatchCallbacks(uint32_t /*eventBits*/) {}

kit::Status AudioNetServer::Start(kit::GNIIFlags flags) { return implementation_->Start(flags); }

void AudioNetServer::Stop() { implementation_->Stop(); }

kit::Status AudioNetServer::SetServerMetaData(const kit::MessageRef& metaData) {
  return implementation_->SetServerMetaData(metaData);
}

const kit::MessageRef& AudioNetServer::GetServerMetaData() const {
  return implementation_->GetServerMetaData();
}

kit::Status AudioNetServer::PublishStream(const kit::String& streamName,
                                          const AudioNetStreamFormat& format,
                                          const kit::MessageRef& streamData,
                                          const IAudioFilterRef& filter) {
  return implementation_->PublishStream(streamName, format, streamData, filter);
}

kit::Status AudioNetServer::UnpublishStream(const kit::String& streamName) {
  return implementation_->UnpublishStream(streamName);
}

kit::Status AudioNetServer::UploadAudio(const kit::String& streamName,
                                        const ConstAudioChunkRef& chunk) {
  return implementation_->UploadAudio(streamName, chunk);
}

bool AudioNetServer::AddWatcher(IAudioNetServerWatcher* watcher) {
  if (watcher == nullptr) return false;
  // A duplicate add succeeds without a second entry, so a watcher hears each change once.
  if (watchers_.ContainsKey(watcher)) return true;
  return watchers_.Put(watcher, true).IsOK();
}

void AudioNetServer::RemoveWatcher(IAudioNetServerWatcher* watcher) { (void)watchers_.Remove(watcher); }

uint16_t AudioNetServer::GetTCPPort() const { return implementation_->GetTCPPort(); }

bool AudioNetServer::IsRunning() const { return implementation_->IsRunning(); }

const char* AudioNetServer::GetStartFailure() const { return implementation_->GetStartFailure(); }

void AudioNetServer::NotifyWatchers(const kit::String& streamName, uint32_t packedListenerCount) {
  // A watcher may remove itself (or another) while it is told: the walk survives that.
  for (auto it = watchers_.GetIterator(); it.HasData(); ++it) {
    // For a packed value of 0x00030002 this gives 3 IPv4 listeners (shifted down from the upper
    // half) and 2 IPv6 listeners (the lower half).
    it.GetKey()->ListenerCountsChanged(streamName, packedListenerCount >> 16,
                                       packedListenerCount & 0xFFFFu);
  }
}

}  // namespace audionet
