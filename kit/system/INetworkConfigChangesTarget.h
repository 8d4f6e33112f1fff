#ifndef KIT_SYSTEM_INETWORKCONFIGCHANGESTARGET_H
#define KIT_SYSTEM_INETWORKCONFIGCHANGESTARGET_H

#include "kit/support/Hashtable.h"
#include "kit/support/String.h"

namespace kit {

// Names of network interfaces, as a set in insertion order (the values carry nothing).
using InterfaceNameSet = Hashtable<String, bool>;

// Implemented by sessions and factories that react to changes of the machine's network
// configuration and to sleep and wake. A DetectNetworkConfigChangesSession attached to the same
// server calls them, always on the server's thread.
class INetworkConfigChangesTarget {
 public:
  INetworkConfigChangesTarget() = default;
  virtual ~INetworkConfigChangesTarget() = default;
  INetworkConfigChangesTarget(const INetworkConfigChangesTarget&) = default;
  INetworkConfigChangesTarget& operator=(const INetworkConfigChangesTarget&) = default;

  // The interfaces that changed; an empty set means that any interface may have changed.
  virtual void NetworkInterfacesChanged(const InterfaceNameSet& interfaceNames) = 0;
  virtual void ComputerIsAboutToSleep() {}
  virtual void ComputerJustWokeUp() {}
};

}  // namespace kit

#endif
