#ifndef KIT_NET_HOSTNAMES_H
#define KIT_NET_HOSTNAMES_H

#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace kit {

// The address a host name or address text stands for: address texts ("10.0.0.7", "::1",
// "fe80::1@3") are read directly, other names are looked up through the system's resolver (which
// may block). When the name has addresses of both families, preferIPv6 picks the first IPv6
// one, else the first IPv4 one. With expandLocalhost a loopback result is expanded (see
// ExpandLocalhostAddress). The invalid address when the name cannot be resolved.
IPAddress ResolveHostName(const String& name, bool expandLocalhost = false, bool preferIPv6 = true);

// The localhost expansion rule: a loopback address (127.0.0.0/8, ::1, IPv4-mapped loopback) is
// replaced by the first non-loopback IPv4 address among `interfaces` (without its interface
// index); any other address, and a loopback address when there is no such entry, stays as it is.
IPAddress ApplyLocalhostExpansion(const IPAddress& address,
                                  const Queue<NetworkInterfaceInfo>& interfaces);

// The rule above with this machine's enabled interfaces. Peers on the same machine thereby get
// an address that other machines can reach too.
IPAddress ExpandLocalhostAddress(const IPAddress& address);

}  // namespace kit

#endif
