/*
 * Turns a subscriber node's host clause and "uuport" into an address or destination, and sorts,
 * deduplicates and prints destination lists. The port is checked before the host is parsed, so a
 * node without a usable port gives "Data not Found" whatever its host says.
 */
#include "audionet/private/UDPDestinations.h"

#include <cstdint>

#include "audionet/common/AudioNetNames.h"

namespace audionet {

kit::Status GetSubscriberAddress(const kit::String& hostClause, kit::IPAddress& retAddress) {
  kit::IPAddress address;
  // A parse that succeeds but yields an invalid address is refused too; retAddress is left
  // untouched on any failure.
  if (address.SetFromString(hostClause).IsError() || !address.IsValid()) return kit::BadArgument;
  retAddress = address;
  return kit::StatusOK;
}

kit::Status GetSubscriberDestination(const kit::String& hostClause, const kit::Message& payload,
                                     kit::IPAddressAndPort& retDestination) {
  int16_t portValue = 0;
  if (payload.FindInt16(AUDIONET_NAME_UDP_UNICAST_PORT, 0, portValue).IsError()) {
    return kit::DataNotFound;
  }
  // The signed field is read as unsigned: a stored -1 becomes port 65535.
  const uint16_t port = static_cast<uint16_t>(portValue);
  if (port == 0) return kit::DataNotFound;
  kit::IPAddress address;
  const kit::Status parsed = GetSubscriberAddress(hostClause, address);
  if (parsed.IsError()) return parsed;
  retDestination = kit::IPAddressAndPort(address, port);
  return kit::StatusOK;
}

bool HasUnicastPort(const kit::Message& payload) {
  int16_t portValue = 0;
  return payload.FindInt16(AUDIONET_NAME_UDP_UNICAST_PORT, 0, portValue).IsOK() && portValue != 0;
}

void SortAndDeduplicateDestinations(kit::Queue<kit::IPAddressAndPort>& destinations) {
  destinations.Sort();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < destinations.GetNumItems(); ++i) {
    // After sorting, equal destinations sit together, so comparing with the last kept one is
    // enough: [a, a, b] keeps [a, b], kept = 2.
    if (kept > 0 && destinations[kept - 1] == destinations[i]) continue;
    if (kept != i) destinations[kept] = destinations[i];
    ++kept;
  }
  while (destinations.GetNumItems() > kept) (void)destinations.RemoveTail();
}

kit::String DestinationsToString(const kit::Queue<kit::IPAddressAndPort>& destinations) {
  if (destinations.IsEmpty()) return kit::String("(Nobody)");
  kit::String text;
  for (uint32_t i = 0; i < destinations.GetNumItems(); ++i) {
    if (i > 0) text += ", ";
    text += destinations[i].ToString();
  }
  return text;
}

}  // namespace audionet
