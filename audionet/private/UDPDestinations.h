#ifndef AUDIONET_PRIVATE_UDPDESTINATIONS_H
#define AUDIONET_PRIVATE_UDPDESTINATIONS_H

#include "kit/message/Message.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

// Where a unicast stream's datagrams go, worked out from its listeners' subscriber nodes. A
// subscriber node lies at /<host>/<session id>/ansbase/subs/<stream>; its host clause is the
// listener's address as text and its payload's "uuport" (int16, read as unsigned) the UDP port
// the listener reads. Both come from peers, so anything may stand in them. Pure functions, any
// thread.
namespace audionet {

// The listener's address from a subscriber node's host clause. "Bad Argument" when the text is
// not an IP address.
kit::Status GetSubscriberAddress(const kit::String& hostClause, kit::IPAddress& retAddress);

// The destination of one subscriber node. "Data not Found" when the payload has no "uuport" or
// its port is 0 (nothing can be sent to port 0); "Bad Argument" when the host does not parse.
kit::Status GetSubscriberDestination(const kit::String& hostClause, const kit::Message& payload,
                                     kit::IPAddressAndPort& retDestination);

// Whether a subscriber node's payload names a UDP port to send to ("uuport", not 0).
bool HasUnicastPort(const kit::Message& payload);

// Sorts ascending (address halves, interface index, then port) and drops duplicates.
void SortAndDeduplicateDestinations(kit::Queue<kit::IPAddressAndPort>& destinations);

// "address:port, address:port", or "(Nobody)" for an empty list.
kit::String DestinationsToString(const kit::Queue<kit::IPAddressAndPort>& destinations);

}  // namespace audionet

#endif
