// Console control events on Windows: the console control handler, which the system calls on a
// thread of its own for every event.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "kit/system/ConsoleSignalDispatcher.h"

namespace kit {

namespace {

BOOL WINAPI ConsoleControlHandler(DWORD controlType) {
  ConsoleSignalDispatcher::GetInstance().DispatchSignal(static_cast<int>(controlType));
  return TRUE;
}

}  // namespace

struct ConsoleSignalDispatcher::PlatformSource {};

void ConsoleSignalDispatcher::BlockConsoleSignals() {}

Status ConsoleSignalDispatcher::InstallPlatformSource() {
  if (!SetConsoleCtrlHandler(&ConsoleControlHandler, TRUE)) {
    return Status("SetConsoleCtrlHandler() failed");
  }
  static PlatformSource installed;
  source_ = &installed;
  return StatusOK;
}

void ConsoleSignalDispatcher::RemovePlatformSource() {
  (void)SetConsoleCtrlHandler(&ConsoleControlHandler, FALSE);
  source_ = nullptr;
}

}  // namespace kit
