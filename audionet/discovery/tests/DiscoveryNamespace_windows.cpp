#include "audionet/discovery/tests/DiscoveryNamespace.h"

namespace audionet::discovery_testing {

bool RunCommand(const std::string& /*command*/) { return false; }

bool EnterDiscoveryNamespace(std::string* whyNot) {
  *whyNot = "joins multicast groups: needs a private network namespace (Linux only)";
  return false;
}

uint32_t MakeVethPair(const std::string& /*firstName*/, const std::string& /*secondName*/) {
  return 0;
}

}  // namespace audionet::discovery_testing
