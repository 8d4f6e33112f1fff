#include "audionet/private/AudioNetTCPSession.h"

#include <algorithm>

#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace audionet {

AudioNetTCPSession::AudioNetTCPSession(uint32_t acceptingInterfaceIndex, uint64_t nextKeepAliveTime)
    : acceptingInterfaceIndex_(acceptingInterfaceIndex), nextKeepAliveTime_(nextKeepAliveTime) {
  SetStorageLimits({kMaxNodesPerSession, kMaxNodeBytesPerSession},
                   {kMaxNodesPerAddress, kMaxNodeBytesPerAddress},
                   {kMaxNodesPerServer, kMaxNodeBytesPerServer});
}

const kit::MessageRef& AudioNetTCPSession::GetKeepAliveMessage() {
  // Made once, under the runtime's thread-safe static initialisation; no one changes it.
  static const kit::MessageRef keepAlive = kit::GetMessageFromPool(kit::STORAGE_RESULT_KEEPALIVE);
  return keepAlive;
}

uint64_t AudioNetTCPSession::GetPulseTime(const kit::PulseArgs& args) {
  // The node database's pulse continues replies sent in pieces.
  return std::min(nextKeepAliveTime_, StorageReflectSession::GetPulseTime(args));
}

void AudioNetTCPSession::Pulse(const kit::PulseArgs& args) {
  StorageReflectSession::Pulse(args);
  const uint64_t now = args.GetCallbackTime();
  if (now < nextKeepAliveTime_) return;
  const kit::MessageRef& keepAlive = GetKeepAliveMessage();
  if (!keepAlive) {
    KIT_WARN_OUT_OF_MEMORY();
  } else {
    const kit::Status queued = AddOutgoingMessage(keepAlive);
    if (queued.IsError()) {
      KIT_LOG(kit::LogLevel::Debug, "AudioNetTCPSession:  Couldn't queue keep-alive [%s]\n",
              queued.GetText());
    }
  }
  nextKeepAliveTime_ = now + kKeepAliveIntervalMicros;
}

}  // namespace audionet
