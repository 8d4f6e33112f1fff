#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sched.h>
#include <thread>

#include "testing/listener/endtoend/PrivateNetwork.h"

namespace orvane::wire::endtoend {

namespace {

constexpr char kTable[] = "wire_listener_loss";
// A new veth end shows its link-local address within milliseconds; this only bounds a failure.
constexpr std::chrono::seconds kVethReadyBound{10};
constexpr std::chrono::milliseconds kVethPollInterval{20};

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
  (void)pclose(pipe);
  return text;
}

}  // namespace

bool EnterPrivateNetwork(std::string* whyNot) {
  if (std::getenv("ORVANE_NETNS") == nullptr) {
    *whyNot = "joins multicast groups: runs only inside scripts/netns-run (ORVANE_NETNS unset)";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *whyNot = "cannot make a network namespace of its own";
    return false;
  }
  // New addresses are usable at once: no duplicate-address detection in a private namespace.
  (void)Run("echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad 2>/dev/null");
  (void)Run("echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad 2>/dev/null");
  // Without `src`, multicast datagrams on lo leave from 0.0.0.0, which cannot be answered.
  if (!Run("ip link set lo up && ip link set lo multicast on && "
           "ip route add 224.0.0.0/4 dev lo src 127.0.0.1")) {
    *whyNot = "cannot bring up lo in the namespace";
    return false;
  }
  return true;
}

std::string MakeVethPair(std::string* whyNot) {
  const std::string first = "vwire0";
  if (!Run("ip link add " + first + " type veth peer name vwire1 2>/dev/null && ip link set " +
           first + " up && ip link set vwire1 up")) {
    *whyNot = "cannot make a veth pair in the namespace";
    return "";
  }
  const std::string ready = "ip link show dev " + first + " | grep -q 'state UP' && ip -6 addr " +
                            "show dev " + first + " scope link | grep -q inet6";
  const auto deadline = std::chrono::steady_clock::now() + kVethReadyBound;
  while (!Run(ready)) {
    if (std::chrono::steady_clock::now() > deadline) {
      *whyNot = "the veth pair got no IPv6 link-local address";
      return "";
    }
    std::this_thread::sleep_for(kVethPollInterval);
  }
  return first;
}

bool AddNetworkAddress(const std::string& addressWithPrefix, std::string* whyNot) {
  if (!Run("ip link add vaddr0 type veth peer name vaddr1 2>/dev/null && ip addr add " +
           addressWithPrefix + " dev vaddr0 && ip link set vaddr0 up && ip link set vaddr1 up")) {
    *whyNot = "cannot make a veth pair with an address in the namespace";
    return false;
  }
  return true;
}

namespace {

// A rule on the way in, as a lossy network loses datagrams: a drop on the way out would fail
// the sender's send call instead. `selection` picks the datagrams to the port that are dropped.
bool DropDatagramsTo(uint16_t port, const std::string& selection, std::string* whyNot) {
  if (!Run("command -v nft >/dev/null 2>&1")) {
    *whyNot = "nft (nftables) is not installed";
    return false;
  }
  const std::string table = std::string("inet ") + kTable;
  const std::string script = "nft add table " + table + " && nft add chain " + table +
                             " input '{ type filter hook input priority 0; }' && nft add rule " +
                             table + " input udp dport " + std::to_string(port) + " " +
                             selection + " counter drop";
  if (!Run(script + " 2>/dev/null")) {
    *whyNot = "nftables may not be used in this namespace (nft add table/rule failed)";
    return false;
  }
  return true;
}

}  // namespace

bool DropEveryTenthDatagramTo(uint16_t port, std::string* whyNot) {
  // numgen inc numbers the rule's datagrams from 0; those numbered 1, 11, 21, ... are dropped.
  return DropDatagramsTo(port, "numgen inc mod 10 == 1", whyNot);
}

bool DropOneInTenAtRandomTo(uint16_t port, std::string* whyNot) {
  return DropDatagramsTo(port, "numgen random mod 10 == 0", whyNot);
}

int64_t DroppedDatagrams() {
  const std::string listing = Output(std::string("nft list table inet ") + kTable + " 2>/dev/null");
  std::smatch match;
  static const std::regex counter("counter packets ([0-9]+)");
  if (!std::regex_search(listing, match, counter)) return -1;
  return std::strtoll(match[1].str().c_str(), nullptr, 10);
}

}  // namespace orvane::wire::endtoend
