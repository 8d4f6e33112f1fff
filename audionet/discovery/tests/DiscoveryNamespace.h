#ifndef AUDIONET_DISCOVERY_TESTS_DISCOVERYNAMESPACE_H
#define AUDIONET_DISCOVERY_TESTS_DISCOVERYNAMESPACE_H

#include <cstdint>
#include <string>

// Tests that join multicast groups run only inside scripts/netns-run, each in a network
// namespace of its own, so that no group is ever joined on a real network and no two tests hear
// each other's pings on the discovery port. Platform parts: DiscoveryNamespace_posix.cpp,
// DiscoveryNamespace_windows.cpp.
namespace audionet::discovery_testing {

// Enters a fresh namespace with `lo` up, multicast on and a route for 224.0.0.0/4 on it. False,
// with the reason in *whyNot, outside scripts/netns-run (ORVANE_NETNS unset) or where namespaces
// cannot be made.
bool EnterDiscoveryNamespace(std::string* whyNot);

// Runs a shell command in the namespace; true when it succeeded.
bool RunCommand(const std::string& command);

// Makes a veth pair (both ends up, IPv6 link-local addresses usable at once) and waits until
// firstName has its link-local address. The first end's interface index, or 0 when the pair
// cannot be made.
uint32_t MakeVethPair(const std::string& firstName, const std::string& secondName);

}  // namespace audionet::discovery_testing

#endif
