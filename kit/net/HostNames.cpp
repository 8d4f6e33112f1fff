/*
 * Turns a host name or address text into one IPAddress: a literal parse first, then the system
 * resolver, choosing among the results by family. It can also replace a loopback result with this
 * machine's first enabled non-loopback IPv4 address.
 */
#include "kit/net/HostNames.h"

#include "kit/net/detail/SocketOps.h"

namespace kit {

IPAddress ResolveHostName(const String& name, bool expandLocalhost, bool preferIPv6) {
  IPAddress result;
  if (result.SetFromString(name).IsError()) {
    Queue<IPAddress> candidates;
    if (name.IsEmpty() || kit_private::socket_ops::ResolveName(name.Cstr(), candidates).IsError()) {
      return INVALID_IP_ADDRESS;
    }
    for (const IPAddress& candidate : candidates) {
      // With preferIPv6 true an IPv6 candidate matches, since IsIPv4() false differs from true;
      // with false an IPv4 one matches.
      if (candidate.IsIPv4() != preferIPv6) {
        result = candidate;
        break;
      }
    }
    // No candidate of the preferred family was found, so the first address of any family is taken.
    if (!result.IsValid() && candidates.HasItems()) result = candidates.Head();
  }
  return expandLocalhost ? ExpandLocalhostAddress(result) : result;
}

IPAddress ApplyLocalhostExpansion(const IPAddress& address,
                                  const Queue<NetworkInterfaceInfo>& interfaces) {
  if (!address.IsLoopback()) return address;
  for (const NetworkInterfaceInfo& entry : interfaces) {
    const IPAddress& candidate = entry.GetLocalAddress();
    if (candidate.IsIPv4() && candidate.IsValid() && !candidate.IsLoopback()) {
      return candidate.WithInterfaceIndex(NO_INTERFACE_INDEX);
    }
  }
  return address;
}

IPAddress ExpandLocalhostAddress(const IPAddress& address) {
  if (!address.IsLoopback()) return address;  // spares the interface listing
  // Only enabled, non-loopback IPv4 entries are listed, which are exactly the entries the
  // expansion rule can use.
  const GNIIFlags flags = GNIIFlags()
                              .WithBit(GNII_INCLUDE_IPV4_INTERFACES)
                              .WithBit(GNII_INCLUDE_NONLOOPBACK_INTERFACES)
                              .WithBit(GNII_INCLUDE_ENABLED_INTERFACES);
  Queue<NetworkInterfaceInfo> interfaces;
  // When the interfaces cannot be listed, the loopback address comes back unchanged.
  if (GetNetworkInterfaces(interfaces, flags).IsError()) return address;
  return ApplyLocalhostExpansion(address, interfaces);
}

}  // namespace kit
