#ifndef KIT_NET_DETAIL_NETWORKINTERFACEENUMERATION_H
#define KIT_NET_DETAIL_NETWORKINTERFACEENUMERATION_H

#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"

// Internal to kit/net: the platform's list of interfaces, before any selection
// (NetworkInterfaceEnumeration_posix.cpp, NetworkInterfaceEnumeration_windows.cpp).
namespace kit::kit_private::socket_ops {

// Appends one entry per unicast address of every adapter, in the system's adapter order, and one
// entry with the invalid address for every adapter that has no address at all.
Status EnumerateNetworkInterfaces(Queue<NetworkInterfaceInfo>& results);

}  // namespace kit::kit_private::socket_ops

#endif
