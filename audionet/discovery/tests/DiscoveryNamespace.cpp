#include "audionet/discovery/tests/DiscoveryNamespace.h"

#include <chrono>
#include <thread>

namespace audionet::discovery_testing {

namespace {

// How long a new veth pair may take to show its link-local address (a safety bound: the kernel
// adds it as soon as the carrier is up, normally within milliseconds).
constexpr std::chrono::seconds kVethReadyBound{10};
constexpr std::chrono::milliseconds kVethPollInterval{20};

}  // namespace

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
  return InterfaceIndexOf(firstName);
}

}  // namespace audionet::discovery_testing
