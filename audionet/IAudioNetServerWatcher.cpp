/*
 * Registers the watcher with its server on construction and takes it off on destruction, unless
 * the server is null or has already cleared the pointer.
 */
#include "audionet/IAudioNetServerWatcher.h"

#include "audionet/AudioNetServer.h"

namespace audionet {

IAudioNetServerWatcher::IAudioNetServerWatcher(AudioNetServer* server) : server_(server) {
  if (server_ != nullptr) (void)server_->AddWatcher(this);
}

IAudioNetServerWatcher::~IAudioNetServerWatcher() {
  if (server_ != nullptr) {
    server_->RemoveWatcher(this);
    server_ = nullptr;
  }
}

}  // namespace audionet
