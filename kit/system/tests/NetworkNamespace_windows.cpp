/*
 * Always reports false, so tests that need a private network namespace skip here.
 */
#include "kit/system/tests/NetworkConfigTestSupport.h"

namespace kit::system_testing {

bool EnterPrivateNetworkNamespace() { return false; }

}  // namespace kit::system_testing
