#include "kit/support/SetupSystem.h"

#include <winsock2.h>

namespace kit::platform {

Status PlatformSetup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? StatusOK : IOError;
}

void PlatformTeardown() { (void)WSACleanup(); }

}  // namespace kit::platform
