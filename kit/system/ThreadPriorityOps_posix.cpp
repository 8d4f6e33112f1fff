// Thread priorities on Linux: each thread has its own nice value (setpriority with the thread's
// id), which new threads inherit from the thread that makes them. Lowering it (a higher
// priority) needs CAP_SYS_NICE or a matching RLIMIT_NICE, so an unprivileged process gets
// "Access Denied" for the levels above normal.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "kit/system/Thread.h"
#include "kit/system/detail/ThreadPriorityOps.h"

namespace kit_private {

namespace {

// Nice values of the levels PRIORITY_IDLE .. PRIORITY_TIMECRITICAL; 0 is the normal priority.
constexpr int kNiceOfLevel[kit::Thread::NUM_PRIORITIES] = {19, 15, 10, 5, 0, -5, -10, -15, -20};

id_t CurrentThreadId() { return static_cast<id_t>(syscall(SYS_gettid)); }

kit::Status SetNice(id_t thread, int nice) {
  if (setpriority(PRIO_PROCESS, thread, nice) == 0) return kit::StatusOK;
  return (errno == EACCES || errno == EPERM) ? kit::AccessDenied : kit::GenericError;
}

kit::Status GetNice(id_t thread, int& retNice) {
  errno = 0;  // -1 is a valid nice value, so only errno tells a failure apart
  const int nice = getpriority(PRIO_PROCESS, thread);
  if (nice == -1 && errno != 0) return kit::GenericError;
  retNice = nice;
  return kit::StatusOK;
}

}  // namespace

kit::Status CheckThreadPriorityAllowed(int level) {
  const id_t self = CurrentThreadId();
  int current = 0;
  const kit::Status status = GetNice(self, current);
  if (status.IsError()) return status;
  const int wanted = kNiceOfLevel[level];
  // A new thread starts with the caller's nice value; going up from there is always allowed.
  if (wanted >= current) return kit::StatusOK;
  // Going down is what the privileges decide: try it on this thread, then go back (raising the
  // nice value again is always allowed).
  const kit::Status tryStatus = SetNice(self, wanted);
  if (tryStatus.IsOK()) (void)SetNice(self, current);
  return tryStatus;
}

kit::Status ApplyPriorityToCurrentThread(int level) {
  return SetNice(CurrentThreadId(), kNiceOfLevel[level]);
}

// The highest level the engine asks for is PRIORITY_HIGHER, nice -10: a "nice" limit of -10
// (RLIMIT_NICE) is what lets it through. A real-time ("rtprio") limit alone does not, since these
// priorities are nice values: Debian's jackd2 ships limits for the audio group that give rtprio
// and memlock, with their nice line commented out.
const char* RaisingThreadPriorityRemedy() {
  return "allow your user to raise the priority of its threads: add your user to the \"audio\" "
         "group and the line \"@audio - nice -10\" to a file in /etc/security/limits.d/ whose "
         "name ends in .conf (the only ones read), then log in again. Debian's "
         "/etc/security/limits.d/audio.conf.disabled (from jackd2) does not do it: enabled "
         "(renamed audio.conf), it gives the audio group rtprio and memlock but leaves its nice "
         "line commented out";
}

}  // namespace kit_private
