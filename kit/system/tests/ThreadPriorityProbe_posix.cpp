/*
 * Reads the calling thread's nice value through its kernel thread id, and maps kit priority levels
 * to nice values.
 */
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kit/system/Thread.h"
#include "kit/system/tests/ThreadPriorityProbe.h"

namespace kit {

int ReadCurrentThreadPlatformPriority() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

int PlatformPriorityOfLevel(int level) {
  const int nice[Thread::NUM_PRIORITIES] = {19, 15, 10, 5, 0, -5, -10, -15, -20};
  return nice[level];
}

}  // namespace kit
