#include <net/if.h>
#include <sched.h>

#include <cstdlib>

#include "audionet/discovery/tests/DiscoveryNamespace.h"

namespace audionet::discovery_testing {

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

bool EnterDiscoveryNamespace(std::string* whyNot) {
  if (std::getenv("ORVANE_NETNS") == nullptr) {
    *whyNot = "joins multicast groups: runs only inside scripts/netns-run (ORVANE_NETNS unset)";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *whyNot = "cannot make a network namespace of its own";
    return false;
  }
  // New addresses are usable at once: no duplicate-address detection in a private namespace.
  if (!RunCommand("echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad && "
                  "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad")) {
    *whyNot = "cannot configure the namespace's IPv6";
    return false;
  }
  // Without `src`, lo's only address is not eligible for the route and multicast datagrams leave
  // with source 0.0.0.0, which cannot be answered.
  if (!RunCommand("ip link set lo up && ip link set lo multicast on && "
                  "ip route add 224.0.0.0/4 dev lo src 127.0.0.1")) {
    *whyNot = "cannot bring up lo in the namespace";
    return false;
  }
  return true;
}

bool CanTakeLoopbackDown(std::string* /*whyNot*/) { return true; }

uint32_t InterfaceIndexOf(const std::string& name) { return if_nametoindex(name.c_str()); }

// Linux reports every change over netlink, where the kit's watcher listens: nothing to watch.
struct NetworkChangeWitness::Watch {};

NetworkChangeWitness::NetworkChangeWitness() = default;
NetworkChangeWitness::~NetworkChangeWitness() = default;

bool NetworkChangeWitness::Reported(std::string* /*whyNot*/) { return true; }

}  // namespace audionet::discovery_testing
