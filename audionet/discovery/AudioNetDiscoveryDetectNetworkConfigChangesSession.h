#ifndef AUDIONET_DISCOVERY_AUDIONETDISCOVERYDETECTNETWORKCONFIGCHANGESSESSION_H
#define AUDIONET_DISCOVERY_AUDIONETDISCOVERYDETECTNETWORKCONFIGCHANGESSESSION_H

#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/INetworkConfigChangesTarget.h"

namespace audionet {

class AudioNetDiscoveryServerSession;

// The companion of a discovery session: passes each network-interface change report on to its
// discovery session, which rebuilds its socket. Reports sleep and wake to the server as well.
// Every detector session of a server calls every target, the companions included, so a companion
// passes on only the reports it issues itself: one rebuild per change, however many detectors
// the server has. Runs on the server's thread; holds a plain back pointer, which the discovery
// session clears (through EndSession) before it goes.
class AudioNetDiscoveryDetectNetworkConfigChangesSession
    : public kit::DetectNetworkConfigChangesSession {
 public:
  explicit AudioNetDiscoveryDetectNetworkConfigChangesSession(
      AudioNetDiscoveryServerSession* discoverySession);

  // Passes the change on while this session issues its own report (from Pulse).
  void NetworkInterfacesChanged(const kit::InterfaceNameSet& interfaceNames) override;
  void Pulse(const kit::PulseArgs& args) override;
  // Forgets the discovery session first.
  void EndSession() override;

  AudioNetDiscoveryServerSession* GetDiscoverySession() const { return discoverySession_; }

 private:
  AudioNetDiscoveryServerSession* discoverySession_;
  // True while this session's own report calls the targets.
  bool issuingOwnReport_ = false;
};

}  // namespace audionet

#endif
