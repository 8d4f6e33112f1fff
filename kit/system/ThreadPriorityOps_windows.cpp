// Thread priorities on Windows: the seven thread priority values inside the process's priority
// class. Any thread may set them for threads of its own process, so no level is refused.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "kit/system/Thread.h"
#include "kit/system/detail/ThreadPriorityOps.h"

namespace kit_private {

namespace {

// Windows values of the levels PRIORITY_IDLE .. PRIORITY_TIMECRITICAL. Windows has two fewer
// steps than the kit; PRIORITY_LOW and PRIORITY_HIGH share the step next to normal with
// PRIORITY_LOWER and PRIORITY_HIGHER, so that PRIORITY_HIGHER is the step above normal.
constexpr int kWindowsPriorityOfLevel[kit::Thread::NUM_PRIORITIES] = {
    THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};

}  // namespace

kit::Status CheckThreadPriorityAllowed(int /*level*/) { return kit::StatusOK; }

kit::Status ApplyPriorityToCurrentThread(int level) {
  if (SetThreadPriority(GetCurrentThread(), kWindowsPriorityOfLevel[level])) return kit::StatusOK;
  return GetLastError() == ERROR_ACCESS_DENIED ? kit::AccessDenied : kit::GenericError;
}

const char* RaisingThreadPriorityRemedy() {
  return "run the host as a user that may raise the priority of its threads";
}

}  // namespace kit_private
