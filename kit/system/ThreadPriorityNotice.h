#ifndef KIT_SYSTEM_THREADPRIORITYNOTICE_H
#define KIT_SYSTEM_THREADPRIORITYNOTICE_H

#include <atomic>

#include "kit/support/Status.h"

namespace kit {

// Tells the user, once, that the threads which carry the audio could not be given the higher
// priority they ask for. Without privileges that refusal is the normal case on Linux, and every
// audio thread meets it at each start: one plain warning says what it costs and what helps,
// while each refusal's technical detail (which thread, which level, the system's reason) stays
// at the Debug level for a developer.
//
// The engine's threads report to the process's notice (ForProcess); tests make their own.
// Threads: any; the first report wins the warning.
class ThreadPriorityNotice {
 public:
  static ThreadPriorityNotice& ForProcess();

  // where: the refusing step as a developer names it; level: the priority asked for, as text.
  void ReportRefusal(const char* where, const char* level, const Status& reason);

  // True once the warning has been written.
  bool HasWarned() const { return warned_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> warned_{false};
};

}  // namespace kit

#endif
