#include <net/if.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audionet/discovery/tests/DiscoveryNamespace.h"

namespace audionet::discovery_testing {

namespace {

// How long a new veth pair may take to show its link-local address (a safety bound: the kernel
// adds it as soon as the carrier is up, normally within milliseconds).
constexpr std::chrono::seconds kVethReadyBound{10};
constexpr std::chrono::milliseconds kVethPollInterval{20};

}  // namespace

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

uint32_t MakeVethPair(const std::string& firstName, const std::string& secondName) {
  if (!RunCommand("ip link add " + firstName + " type veth peer name " + secondName +
                  " 2>/dev/null && ip link set " + firstName + " up && ip link set " + secondName +
                  " up")) {
    return 0;
  }
  // Operationally up (what the kit reports as the link being up) and with its link-local address.
  const std::string check = "ip link show dev " + firstName +
                            " | grep -q 'state UP' && ip -6 addr show dev " + firstName +
                            " scope link | grep -q inet6";
  const auto deadline = std::chrono::steady_clock::now() + kVethReadyBound;
  while (!RunCommand(check)) {
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(kVethPollInterval);
  }
  return if_nametoindex(firstName.c_str());
}

}  // namespace audionet::discovery_testing
