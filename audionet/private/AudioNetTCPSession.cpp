#include "audionet/private/AudioNetTCPSession.h"

#include <algorithm>

#include "audionet/common/AudioNetNames.h"
#include "audionet/private/AudioNetThreadSupervisorSession.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace audionet {

AudioNetTCPSession::AudioNetTCPSession(uint32_t acceptingInterfaceIndex, uint64_t nextKeepAliveTime)
    : acceptingInterfaceIndex_(acceptingInterfaceIndex), nextKeepAliveTime_(nextKeepAliveTime) {
  SetStorageLimits({kMaxNodesPerSession, kMaxNodeBytesPerSession},
                   {kMaxNodesPerAddress, kMaxNodeBytesPerAddress},
                   {kMaxNodesPerServer - kListenerReserveNodes,
                    kMaxNodeBytesPerServer - kListenerReserveBytes},
                   {kShareFloorNodes, kShareFloorBytes});
  SetReservedStorageLimits({kListenerRoomNodes, kListenerRoomBytes},
                           {kMaxListenersPerAddress * kListenerRoomNodes,
                            kMaxListenersPerAddress * kListenerRoomBytes},
                           {kListenerReserveNodes, kListenerReserveBytes});
}

bool AudioNetTCPSession::IsReservedRoomNode(const kit::String& nodePath) const {
  static const kit::String kBase = AUDIONET_NODE_BASE;
  static const kit::String kSubscribers = AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS;
  static const kit::String kSubscriberPrefix = kSubscribers + "/";
  if (nodePath == kBase || nodePath == kSubscribers) return true;
  if (!nodePath.StartsWith(kSubscriberPrefix)) return false;
  const kit::String streamName = nodePath.Substring(kSubscriberPrefix.Length());
  return !streamName.IsEmpty() && streamName.IndexOf('/') < 0 && IsPublishedStream(streamName);
}

bool AudioNetTCPSession::IsPublishedStream(const kit::String& streamName) const {
  if (!IsAttachedToServer()) return false;
  kit::Ref<AudioNetThreadSupervisorSession> supervisor;
  if (supervisorSessionId_ != 0) {
    supervisor =
        kit::DynamicCastRef<AudioNetThreadSupervisorSession>(GetSession(supervisorSessionId_));
  }
  if (!supervisor) {
    // The supervisor is the first session of its server: this finds it at once.
    supervisor = FindFirstSessionOfType<AudioNetThreadSupervisorSession>();
    if (!supervisor) return false;
    supervisorSessionId_ = supervisor->GetSessionID();
  }
  const AudioNetThreadSupervisorSession::StreamEntry* stream =
      supervisor->GetStreams().Get(streamName);
  return stream != nullptr &&
         stream->transport != AudioNetThreadSupervisorSession::StreamEntry::Transport::kNone;
}

void AudioNetTCPSession::ReservedWriteRefused(const kit::String& nodePath,
                                              const kit::MessageRef& payload,
                                              ReservedRefusal why) {
  // The listener is told in the protocol's words: its write comes back in a '!Pr6'.
  const kit::MessageRef refused = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  if (!refused || refused->AddMessage(nodePath, payload).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
  } else {
    BounceMessage(kit::STORAGE_RESULT_ACCESSDENIED, refused);
  }

  kit::StorageSharedState* shared = GetSharedState();
  uint64_t numRefused = 0;
  if (shared == nullptr || !shared->GetStorageLedger().NoteRefusedReservedWrite(
                               kit::GetMonotonicMicros(), &numRefused)) {
    return;
  }
  const kit::String from =
      GetPeerAddress().IsValid() ? GetPeerAddress().ToString(false) : kit::String("this machine");
  kit::String reason;
  switch (why) {
    case ReservedRefusal::kServerFull:
      reason = kit::String::Format(
          "the sender's room for listeners is full (%u listeners)",
          static_cast<unsigned>(shared->GetStorageLedger().GetNumReserveHolders()));
      break;
    case ReservedRefusal::kAddressFull:
      reason = kit::String::Format(
          "the listeners already joined from that address hold all the room one address has "
          "(%u listeners)",
          static_cast<unsigned>(kMaxListenersPerAddress));
      break;
    default:
      reason = kit::String::Format("it asked for more than one listener needs (%u streams)",
                                   static_cast<unsigned>(kMaxStreamsPerListener));
      break;
  }
  const kit::String count =
      numRefused > 1 ? kit::String::Format(" (%llu refused since the last such line)",
                                           static_cast<unsigned long long>(numRefused))
                     : kit::String();
  KIT_LOG(kit::LogLevel::Warning, "Listener from %s refused: %s.%s\n", from.Cstr(),
          reason.Cstr(), count.Cstr());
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
