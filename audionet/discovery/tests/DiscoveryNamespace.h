#ifndef AUDIONET_DISCOVERY_TESTS_DISCOVERYNAMESPACE_H
#define AUDIONET_DISCOVERY_TESTS_DISCOVERYNAMESPACE_H

#include <cstdint>
#include <memory>
#include <string>

// Tests that join multicast groups run only inside scripts/netns-run, so that no group is ever
// joined on a real network and no two tests hear each other's pings on the discovery port. On
// Linux each test makes a namespace of its own. A Windows program (under wine) cannot: its whole
// run shares the namespace that scripts/netns-control prepared, whose helper makes the changes
// the tests ask for and puts the namespace back at the start of every test, and its tests run one
// at a time. Platform parts: DiscoveryNamespace_posix.cpp, DiscoveryNamespace_windows.cpp.
namespace audionet::discovery_testing {

// Enters a namespace with `lo` up, multicast on and a route for 224.0.0.0/4 on it, no other link
// and no address but lo's own. False, with the reason in *whyNot, outside scripts/netns-run
// (ORVANE_NETNS unset), on Windows outside scripts/netns-control, or where namespaces cannot be
// made.
bool EnterDiscoveryNamespace(std::string* whyNot);

// Runs a shell command in the namespace; true when it succeeded.
bool RunCommand(const std::string& command);

// Makes a veth pair (both ends up, IPv6 link-local addresses usable at once) and waits until
// firstName has its link-local address. The first end's interface index, or 0 when the pair
// cannot be made.
uint32_t MakeVethPair(const std::string& firstName, const std::string& secondName);

// Whether a test may take `lo` down and bring it back: false, with the reason, where the program
// reaches the namespace's helper over `lo` itself (Windows programs under wine).
bool CanTakeLoopbackDown(std::string* whyNot);

// The index the system gives the named interface; 0 when there is none.
uint32_t InterfaceIndexOf(const std::string& name);

// Whether the system reports a change of the namespace's addresses to its programs, seen from
// the notifications the kit's network watcher listens to. Made before the change; asked after it.
// Linux and Windows always report; wine may not (its IP Helper notifications may be stubs), and
// then a test that needs the report cannot run there.
class NetworkChangeWitness {
 public:
  NetworkChangeWitness();
  ~NetworkChangeWitness();
  NetworkChangeWitness(const NetworkChangeWitness&) = delete;
  NetworkChangeWitness& operator=(const NetworkChangeWitness&) = delete;

  // True when a change was reported since construction, or cannot go unreported here. False, with
  // the reason in *whyNot, when none came within a short bound.
  bool Reported(std::string* whyNot);

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace audionet::discovery_testing

#endif
