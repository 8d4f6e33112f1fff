/*
 * Filters a full interface list by GNIIFlags. IsSelected judges one entry, and AppendSelected
 * copies the matching entries in order and counts them. SelectNetworkInterfaces adds a second pass
 * that admits loopback addresses only when the first pass added nothing and the last-resort bit
 * asks for it.
 */
#include "kit/net/NetworkInterfaceInfo.h"

#include "kit/net/detail/NetworkInterfaceEnumeration.h"

namespace kit {

namespace {

// Enabled state is checked first. An entry without an address then depends only on the unaddressed
// bit, never on the family or loopback bits. loopbackAllowed is passed in separately so the
// fallback pass can admit loopback addresses.
bool IsSelected(const NetworkInterfaceInfo& entry, GNIIFlags flags, bool loopbackAllowed) {
  const bool enabledSelected = entry.IsEnabled() ? flags.IsBitSet(GNII_INCLUDE_ENABLED_INTERFACES)
                                                 : flags.IsBitSet(GNII_INCLUDE_DISABLED_INTERFACES);
  if (!enabledSelected) return false;

  const IPAddress& address = entry.GetLocalAddress();
  if (!address.IsValid()) return flags.IsBitSet(GNII_INCLUDE_UNADDRESSED_INTERFACES);

  const bool familySelected = address.IsIPv4() ? flags.IsBitSet(GNII_INCLUDE_IPV4_INTERFACES)
                                               : flags.IsBitSet(GNII_INCLUDE_IPV6_INTERFACES);
  const bool loopbackSelected =
      address.IsLoopback() ? loopbackAllowed : flags.IsBitSet(GNII_INCLUDE_NONLOOPBACK_INTERFACES);
  return familySelected && loopbackSelected;
}

// Stops at the first failed AddTail, and the entries appended before it stay in results.
Status AppendSelected(const Queue<NetworkInterfaceInfo>& all, GNIIFlags flags, bool loopbackAllowed,
                      Queue<NetworkInterfaceInfo>& results, uint32_t* retNumAppended) {
  *retNumAppended = 0;
  for (const NetworkInterfaceInfo& entry : all) {
    if (!IsSelected(entry, flags, loopbackAllowed)) continue;
    const Status status = results.AddTail(entry);
    if (status.IsError()) return status;
    ++*retNumAppended;
  }
  return StatusOK;
}

}  // namespace

bool NetworkInterfaceInfo::operator==(const NetworkInterfaceInfo& other) const {
  return name_ == other.name_ && description_ == other.description_ &&
         localAddress_ == other.localAddress_ && netmask_ == other.netmask_ &&
         broadcastAddress_ == other.broadcastAddress_ && enabled_ == other.enabled_ &&
         linkUp_ == other.linkUp_ && macAddress_ == other.macAddress_ &&
         hardwareType_ == other.hardwareType_ && mtu_ == other.mtu_;
}

Status SelectNetworkInterfaces(const Queue<NetworkInterfaceInfo>& all, GNIIFlags flags,
                               Queue<NetworkInterfaceInfo>& results) {
  uint32_t numAppended = 0;
  const Status status = AppendSelected(all, flags, flags.IsBitSet(GNII_INCLUDE_LOOPBACK_INTERFACES),
                                       results, &numAppended);
  if (status.IsError() || numAppended > 0) return status;
  // With the plain loopback bit set the second pass would repeat the first, so it is skipped.
  if (flags.IsBitSet(GNII_INCLUDE_LOOPBACK_INTERFACES_AS_LAST_RESORT) &&
      !flags.IsBitSet(GNII_INCLUDE_LOOPBACK_INTERFACES)) {
    return AppendSelected(all, flags, true, results, &numAppended);
  }
  return StatusOK;
}

Status GetNetworkInterfaces(Queue<NetworkInterfaceInfo>& results, GNIIFlags flags) {
  Queue<NetworkInterfaceInfo> all;
  // The interfaces are listed into a local queue first, so results is untouched when the system
  // listing fails.
  const Status status = kit_private::socket_ops::EnumerateNetworkInterfaces(all);
  if (status.IsError()) return status;
  return SelectNetworkInterfaces(all, flags, results);
}

}  // namespace kit
