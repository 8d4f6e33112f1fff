#ifndef AUDIONET_PRIVATE_AUDIONETSENDERSESSION_H
#define AUDIONET_PRIVATE_AUDIONETSENDERSESSION_H

#include "audionet/common/AudioNetStreamFormat.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/pulse/PulseArgs.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Ref.h"
#include "kit/support/String.h"
#include "kit/system/INetworkConfigChangesTarget.h"

namespace audionet {

// The base of a stream's sender: a session of the server, with a node in the database like any
// storage session (so that it can look at the listeners' subscriber nodes), that has no client
// of its own. It keeps the stream's name and format and the server's start flags, and recomputes
// its destinations (UpdateUDPDestinations, supplied by the transport) at the first pulse after
// they were marked dirty: when its channel is made, when the network changes and whenever the
// supervisor reports a change of a subscriber node.
//
// A broken socket does not end the session: ClientConnectionClosed makes a new socket and data
// I/O and hands them to the existing gateway, which keeps its queue, datagram in progress and
// caches.
//
// Threads: the server's thread only.
class AudioNetSenderSession : public kit::StorageReflectSession,
                              public kit::INetworkConfigChangesTarget {
 public:
  AudioNetSenderSession(const kit::String& streamName, const AudioNetStreamFormat& streamFormat,
                        kit::GNIIFlags startFlags);
  ~AudioNetSenderSession() override = default;

  // A sender has no client: replies and Messages from other sessions are dropped.
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override;
  // Attached with a gateway: logs, rebuilds the socket and data I/O, and keeps the session
  // (false). Otherwise as the standard session.
  bool ClientConnectionClosed() override;
  // Recomputes the destinations and installs them on the channel.
  virtual void UpdateUDPDestinations() = 0;

  // At once while the destinations are dirty, else the standard session's time.
  uint64_t GetPulseTime(const kit::PulseArgs& args) override;
  // Recomputes dirty destinations, then the standard pulse.
  void Pulse(const kit::PulseArgs& args) override;
  // Marks the destinations dirty.
  void NetworkInterfacesChanged(const kit::InterfaceNameSet& interfaceNames) override;
  // Nothing comes from the channel but what the gateway handles itself.
  void MessageReceivedFromGateway(const kit::MessageRef& msg, void* userData) override;

  // The supervisor calls this when any subscriber node changed.
  void SetDestinationsDirty();
  bool AreDestinationsDirty() const { return destinationsDirty_; }

  const kit::String& GetStreamName() const { return streamName_; }
  const AudioNetStreamFormat& GetStreamFormat() const { return streamFormat_; }
  kit::GNIIFlags GetStartFlags() const { return startFlags_; }

 private:
  const kit::String streamName_;
  const AudioNetStreamFormat streamFormat_;
  const kit::GNIIFlags startFlags_;
  bool destinationsDirty_ = false;
};

using AudioNetSenderSessionRef = kit::Ref<AudioNetSenderSession>;

}  // namespace audionet

#endif
