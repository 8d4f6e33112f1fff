#ifndef KIT_SUPPORT_DETAIL_SETUPSYSTEM_H
#define KIT_SUPPORT_DETAIL_SETUPSYSTEM_H

#include "kit/support/Status.h"

// Platform part of the run-time set-up, one implementation per platform
// (SetupSystem_posix.cpp, SetupSystem_windows.cpp). Called by CompleteSetupSystem only: setup
// when the outermost instance is made, teardown (after a successful setup) when the last goes.
namespace kit::kit_private::platform {

Status PlatformSetup();
void PlatformTeardown();

}  // namespace kit::kit_private::platform

#endif
