/*
 * Starts Winsock 2.2 at setup, reporting IOError when it refuses, and cleans it up at teardown.
 */
#include "kit/support/detail/SetupSystem.h"

#include <winsock2.h>

namespace kit::kit_private::platform {

Status PlatformSetup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? StatusOK : IOError;
}

void PlatformTeardown() { (void)WSACleanup(); }

}  // namespace kit::kit_private::platform
