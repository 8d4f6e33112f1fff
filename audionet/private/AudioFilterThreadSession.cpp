/*
 * Runs one stream's filter on a kit thread. The constructor hooks a signal gateway to the thread's
 * owner-side wake-up socket, and attaching starts the thread. Upload Messages from the owner
 * session are queued to the thread. The thread filters every "ac" chunk, puts the outputs back
 * into the same Message under the 'ansd' what code, and replies. Each wake-up of the gateway
 * drains those replies, in order, to the owner.
 */
#include "audionet/private/AudioFilterThreadSession.h"

#include <string>

#include "audionet/common/AudioNetNames.h"
#include "audionet/private/AudioNetCommands.h"
#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/net/Socket.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace audionet {

AudioFilterThreadSession::AudioFilterThreadSession(kit::AbstractReflectSession* owner,
                                                   const kit::String& streamName,
                                                   const AudioNetStreamFormat& streamFormat,
                                                   const IAudioFilterRef& filter)
    // Named after the stream's frame rate: one filter thread per published stream.
    : kit::Thread(("Filter " + std::to_string(streamFormat.framesPerSecond)).c_str()),
      owner_(owner),
      streamName_(streamName),
      streamFormat_(streamFormat),
      filter_(filter) {
  // A failure is only recorded here; it surfaces when AttachedToServer returns Bad Object.
  ready_ = SetUpWakeupGateway().IsOK();
}

// Joining here covers a session destroyed without going through detach or end, so the thread never
// outlives the object it runs in.
AudioFilterThreadSession::~AudioFilterThreadSession() { ShutdownInternalThread(true); }

// The gateway reads the thread's owner-side wake-up socket, so any signal from the thread reaches
// MessageReceivedFromGateway on the server's thread. Each failing step returns the status of what
// could not be made, and leaves no gateway set.
kit::Status AudioFilterThreadSession::SetUpWakeupGateway() {
  const kit::ConstSocketRef wakeupSocket = GetOwnerWakeupSocket();
  if (!wakeupSocket) return kit::BadObject;
  const kit::DataIORef dataIO = KIT_NEW_REF(kit::TCPSocketDataIO)(wakeupSocket, false);
  if (!dataIO) return dataIO.GetStatus();
  const kit::AbstractMessageIOGatewayRef gateway = KIT_NEW_REF(kit::SignalMessageIOGateway)();
  if (!gateway) return gateway.GetStatus();
  gateway->SetDataIO(dataIO);
  SetGateway(gateway);
  return kit::StatusOK;
}

// The standard attach runs first. If it fails the thread is never started, so nothing needs
// joining.
kit::Status AudioFilterThreadSession::AttachedToServer() {
  if (!ready_) return kit::BadObject;
  const kit::Status attached = kit::AbstractReflectSession::AttachedToServer();
  if (attached.IsError()) return attached;
  return StartInternalThread();
}

void AudioFilterThreadSession::AboutToDetachFromServer() {
  // The join comes before the standard detach, so the thread finishes its queued Messages while
  // the session is still attached.
  ShutdownInternalThread(true);
  kit::AbstractReflectSession::AboutToDetachFromServer();
}

void AudioFilterThreadSession::EndSession() {
  // Cleared before the join, so any result that reaches MessageReceivedFromGateway from now on is
  // dropped rather than handed to an owner that may be gone.
  owner_ = nullptr;
  ShutdownInternalThread(true);
  kit::AbstractReflectSession::EndSession();
}

void AudioFilterThreadSession::MessageReceivedFromSession(kit::AbstractReflectSession& from,
                                                          const kit::MessageRef& msg,
                                                          void* /*userData*/) {
  // A null Message would end the thread; only the session itself asks for that.
  if (!msg) return;
  // The stream's audio comes from the supervisor that made this session. A listener's client can
  // address every session of the server; what it sends must not come back as filtered audio.
  if (&from != owner_) {
    // A peer can send thousands of them a second: one line a second tells of them all.
    uint64_t numIgnored = 0;
    // Count returns true only when a line may be written, and it reports how many were suppressed
    // since the previous line.
    if (ignoredLog_.Count(kit::GetMonotonicMicros(), &numIgnored)) {
      KIT_LOG(kit::LogLevel::Warning,
              "AudioFilterThreadSession:  Ignoring Message %u for stream [%s] from session [%s] "
              "(%llu ignored since the last such line)\n",
              static_cast<unsigned int>(msg->what), streamName_.Cstr(),
              from.GetSessionIDString().Cstr(), static_cast<unsigned long long>(numIgnored));
    }
    return;
  }
  (void)SendMessageToThread(msg);
}

void AudioFilterThreadSession::MessageReceivedFromGateway(const kit::MessageRef& /*msg*/,
                                                          void* /*userData*/) {
  kit::MessageRef reply;
  // A timeout of 0 means this never waits: it hands over every reply already queued and stops at
  // the first empty read.
  while (GetNextReplyFromInternalThread(reply, 0).IsOK()) {
    if (owner_ != nullptr && reply) owner_->MessageReceivedFromSession(*this, reply, nullptr);
  }
}

void AudioFilterThreadSession::MessageReceivedFromOwner(const kit::MessageRef& msg,
                                                        uint32_t /*numLeft*/) {
  if (!msg) return;
  if (msg->what != AUDIONET_COMMAND_UPLOADAUDIO) {
    KIT_LOG(kit::LogLevel::Error,
            "AudioFilterThreadSession::MessageReceivedFromOwner():  Unknown what-code %u (expected "
            "%u)\n",
            static_cast<unsigned int>(msg->what),
            static_cast<unsigned int>(AUDIONET_COMMAND_UPLOADAUDIO));
    return;
  }

  // The stream ID is used only in log lines; when it is missing it stays empty.
  kit::String streamId;
  (void)msg->FindString(AUDIONET_NAME_STREAM_ID, 0, streamId);
  uint32_t typeCode = 0;
  // Walks the "ac" items by index until no field exists at i. The type code is fetched only so
  // that the loop can test for the field's presence.
  for (uint32_t i = 0;
       msg->GetMessageFieldAndTypeCode(AUDIONET_NAME_AUDIO_CHUNK, i, &typeCode) != nullptr; ++i) {
    ConstAudioChunkRef chunk;
    const kit::Status found = msg->FindFlat(AUDIONET_NAME_AUDIO_CHUNK, i, chunk);
    if (found.IsError()) {
      KIT_LOG(kit::LogLevel::Error,
              "AudioFilterThreadSession::MessageReceivedFromOwner():  Item %u for stream [%s] is "
              "not an audio chunk [%s]\n",
              i, streamId.Cstr(), found.GetText());
      // An item that is not an audio chunk adds nothing to outputs_, so it is missing from the
      // filtered Message.
      continue;
    }
    const kit::Status filtered =
        filter_ ? filter_->FilterAudio(streamName_, chunk, outputs_) : outputs_.AddTail(chunk);
    if (filtered.IsError()) {
      KIT_LOG(kit::LogLevel::Error,
              "AudioFilterThreadSession::MessageReceivedFromOwner():  FilterAudio(%u, %s) returned "
              "[%s] for stream [%s]\n",
              i, chunk->ToString().Cstr(), filtered.GetText(), streamId.Cstr());
    }
  }

  (void)msg->RemoveName(AUDIONET_NAME_AUDIO_CHUNK);
  // The outputs replace the original items in filter order. A null output is skipped.
  for (const ConstAudioChunkRef& output : outputs_) {
    if (!output) continue;
    // Message fields hold their objects writable; nobody writes a chunk once it is queued.
    const AudioChunkRef item(const_cast<AudioChunk*>(output.get()));
    if (msg->AddFlat(AUDIONET_NAME_AUDIO_CHUNK, item).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
  // Emptied so that the next Message starts with no leftovers from this one.
  outputs_.Clear();

  // The same Message goes back with only its what code changed, so "sid" and any other field it
  // carried stay as they were.
  msg->what = AUDIONET_COMMAND_UPLOADFILTEREDAUDIO;
  (void)SendMessageToOwner(msg);
}

}  // namespace audionet
