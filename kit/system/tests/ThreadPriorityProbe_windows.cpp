/*
 * Reads the calling thread's Windows priority and maps each kit level to the Windows priority
 * constant expected for it.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "kit/system/Thread.h"
#include "kit/system/tests/ThreadPriorityProbe.h"

namespace kit {

int ReadCurrentThreadPlatformPriority() { return GetThreadPriority(GetCurrentThread()); }

int PlatformPriorityOfLevel(int level) {
  // Nine levels fold onto seven constants: levels 2 and 3 share BELOW_NORMAL, and levels 5 and 6
  // share ABOVE_NORMAL.
  const int windowsPriority[Thread::NUM_PRIORITIES] = {
      THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
      THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL,
      THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};
  return windowsPriority[level];
}

}  // namespace kit
