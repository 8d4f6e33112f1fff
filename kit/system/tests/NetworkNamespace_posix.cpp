/*
 * Enters a new network namespace when ORVANE_NETNS is set, then brings up its loopback interface.
 */
#include <sched.h>

#include <cstdlib>

#include "kit/system/tests/NetworkConfigTestSupport.h"

namespace kit::system_testing {

bool EnterPrivateNetworkNamespace() {
  if (std::getenv("ORVANE_NETNS") == nullptr) return false;
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

}  // namespace kit::system_testing
