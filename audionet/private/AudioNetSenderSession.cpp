/*
 * Base sender session: it keeps the stream's identity and recomputes its UDP destinations lazily.
 * Marking them dirty invalidates the pulse time, and the next pulse then calls
 * UpdateUDPDestinations. A closed socket is replaced under the existing gateway instead of ending
 * the session.
 */
#include "audionet/private/AudioNetSenderSession.h"

#include "kit/dataio/DataIO.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/net/Socket.h"
#include "kit/support/Log.h"

namespace audionet {

AudioNetSenderSession::AudioNetSenderSession(const kit::String& streamName,
                                             const AudioNetStreamFormat& streamFormat,
                                             kit::GNIIFlags startFlags)
    : streamName_(streamName), streamFormat_(streamFormat), startFlags_(startFlags) {}

void AudioNetSenderSession::MessageReceivedFromSession(kit::AbstractReflectSession& /*from*/,
                                                       const kit::MessageRef& /*msg*/,
                                                       void* /*userData*/) {}

void AudioNetSenderSession::MessageReceivedFromGateway(const kit::MessageRef& /*msg*/,
                                                       void* /*userData*/) {}

bool AudioNetSenderSession::ClientConnectionClosed() {
  KIT_LOG(kit::LogLevel::Warning,
          "AudioNetSenderSession::ClientConnectionClosed() was called, forcing creation of a new "
          "UDP socket\n");
  const kit::AbstractMessageIOGatewayRef gateway = GetGateway();
  // Detached or without a gateway, the standard handling decides whether the session ends.
  if (!IsAttachedToServer() || !gateway) return kit::StorageReflectSession::ClientConnectionClosed();

  // If the socket or the data I/O cannot be made, the gateway keeps its old I/O, yet false still
  // keeps the session.
  const kit::ConstSocketRef socket = CreateDefaultSocket();
  if (socket) {
    const kit::DataIORef dataIO = CreateDataIO(socket);  // marks the destinations dirty
    if (dataIO) {
      gateway->SetDataIO(dataIO);
      SetGateway(gateway);  // takes over the new channel's output-stall limit
    }
  }
  return false;
}

void AudioNetSenderSession::SetDestinationsDirty() {
  destinationsDirty_ = true;
  // Makes the server ask GetPulseTime again, which returns 0 while the flag is set, so the pulse
  // comes at once.
  InvalidatePulseTime();
}

uint64_t AudioNetSenderSession::GetPulseTime(const kit::PulseArgs& args) {
  if (destinationsDirty_) return 0;
  return kit::StorageReflectSession::GetPulseTime(args);
}

void AudioNetSenderSession::Pulse(const kit::PulseArgs& args) {
  if (destinationsDirty_) {
    // The flag is cleared before the update, so a SetDestinationsDirty raised during it still
    // leaves a pulse to come.
    destinationsDirty_ = false;
    UpdateUDPDestinations();
  }
  kit::StorageReflectSession::Pulse(args);
}

void AudioNetSenderSession::NetworkInterfacesChanged(
    const kit::InterfaceNameSet& /*interfaceNames*/) {
  SetDestinationsDirty();
}

}  // namespace audionet
