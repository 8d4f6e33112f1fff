#ifndef AUDIONET_DISCOVERY_AUDIONETDISCOVERYDETECTNETWORKCONFIGCHANGESSESSION_H
#define AUDIONET_DISCOVERY_AUDIONETDISCOVERYDETECTNETWORKCONFIGCHANGESSESSION_H

#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/INetworkConfigChangesTarget.h"

namespace audionet {

class AudioNetDiscoveryServerSession;

// The companion of a discovery session: passes each network-interface change report on to its
// discovery session, which rebuilds its socket. Reports sleep and wake to the server as well.
// Runs on the server's thread; holds a plain back pointer, which the discovery session clears
// (through EndSession) before it goes.
class AudioNetDiscoveryDetectNetworkConfigChangesSession
    : public kit::DetectNetworkConfigChangesSession {
 public:
  explicit AudioNetDiscoveryDetectNetworkConfigChangesSession(
      AudioNetDiscoveryServerSession* discoverySession);

  void NetworkInterfacesChanged(const kit::InterfaceNameSet& interfaceNames) override;
  // Forgets the discovery session first.
  void EndSession() override;

  AudioNetDiscoveryServerSession* GetDiscoverySession() const { return discoverySession_; }

 private:
  AudioNetDiscoveryServerSession* discoverySession_;
};

}  // namespace audionet

#endif
