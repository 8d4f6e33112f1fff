#ifndef ORVANE_TESTING_LISTENER_ENDTOEND_PRIVATENETWORK_H
#define ORVANE_TESTING_LISTENER_ENDTOEND_PRIVATENETWORK_H

#include <cstdint>
#include <string>

// The end-to-end tests join multicast groups, add interfaces and firewall rules: each runs in a
// network namespace of its own, made inside scripts/netns-run, so that nothing of it reaches a
// real network or another test. Platform part: PrivateNetwork_posix.cpp.
namespace orvane::wire::endtoend {

// Moves the calling thread (and the threads and programs it starts from then on) into a fresh
// namespace with `lo` up, multicast on and a route for 224.0.0.0/4. False, with the reason,
// outside scripts/netns-run (ORVANE_NETNS unset) or where namespaces cannot be made.
bool EnterPrivateNetwork(std::string* whyNot);

// Makes a veth pair whose first end has its IPv6 link-local address (IPv6 multicast does not work
// on `lo`); the first end's name, or empty when no pair can be made.
std::string MakeVethPair(std::string* whyNot);

// Gives the namespace a network address beside `lo`: a veth pair, both ends up, whose first end
// has the IPv4 address (with its prefix, "10.77.0.1/24"). False, with the reason, when no pair
// can be made.
bool AddNetworkAddress(const std::string& addressWithPrefix, std::string* whyNot);

// Drops every tenth UDP datagram sent to the port, counted and deterministic (the 2nd, 12th,
// 22nd, ...), resent ones included. False, with the reason, when nftables is not there or
// may not be used.
bool DropEveryTenthDatagramTo(uint16_t port, std::string* whyNot);
// Drops each UDP datagram sent to the port with a chance of one in ten, independently of the
// others (resent ones included), counted. False as above.
bool DropOneInTenAtRandomTo(uint16_t port, std::string* whyNot);
// The datagrams the rule dropped so far; -1 when it cannot be read.
int64_t DroppedDatagrams();

}  // namespace orvane::wire::endtoend

#endif
