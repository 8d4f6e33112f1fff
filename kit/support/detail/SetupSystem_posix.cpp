#include "kit/support/detail/SetupSystem.h"

namespace kit::kit_private::platform {

// Nothing to do: sockets need no start-up here, and sends use MSG_NOSIGNAL, so SIGPIPE needs
// no handling.
Status PlatformSetup() { return StatusOK; }

void PlatformTeardown() {}

}  // namespace kit::kit_private::platform
