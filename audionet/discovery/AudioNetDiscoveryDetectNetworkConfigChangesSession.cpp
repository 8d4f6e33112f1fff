/*
 * Passes interface changes to the discovery session only during this object's own Pulse, by
 * setting a flag around the base Pulse call. EndSession drops the back pointer before the base
 * teardown runs.
 */
#include "audionet/discovery/AudioNetDiscoveryDetectNetworkConfigChangesSession.h"

#include "audionet/discovery/AudioNetDiscoveryServerSession.h"

namespace audionet {

AudioNetDiscoveryDetectNetworkConfigChangesSession::
    AudioNetDiscoveryDetectNetworkConfigChangesSession(
        AudioNetDiscoveryServerSession* discoverySession)
    : kit::DetectNetworkConfigChangesSession(true), discoverySession_(discoverySession) {}

void AudioNetDiscoveryDetectNetworkConfigChangesSession::NetworkInterfacesChanged(
    const kit::InterfaceNameSet& interfaceNames) {
  // The base class handles every report first, whichever detector issued it.
  kit::DetectNetworkConfigChangesSession::NetworkInterfacesChanged(interfaceNames);
  if (issuingOwnReport_ && discoverySession_ != nullptr) {
    discoverySession_->NetworkInterfacesChanged(interfaceNames);
  }
}

void AudioNetDiscoveryDetectNetworkConfigChangesSession::Pulse(const kit::PulseArgs& args) {
  issuingOwnReport_ = true;
  kit::DetectNetworkConfigChangesSession::Pulse(args);
  // Reports that arrive outside this window come from other detectors and are not passed on.
  issuingOwnReport_ = false;
}

void AudioNetDiscoveryDetectNetworkConfigChangesSession::EndSession() {
  // Cleared before the base EndSession, so nothing that teardown triggers can reach the departing
  // discovery session.
  discoverySession_ = nullptr;
  kit::DetectNetworkConfigChangesSession::EndSession();
}

}  // namespace audionet
