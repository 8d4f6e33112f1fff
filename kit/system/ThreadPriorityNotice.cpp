/*
 * Writes each priority refusal at the Debug level and, for the first report only, one Warning with
 * the platform's remedy. The atomic exchange on warned_ lets just one caller go past it, even when
 * several threads report at once.
 */
#include "kit/system/ThreadPriorityNotice.h"

#include "kit/support/Log.h"
#include "kit/system/detail/ThreadPriorityOps.h"

namespace kit {

ThreadPriorityNotice& ThreadPriorityNotice::ForProcess() {
  static ThreadPriorityNotice notice;
  return notice;
}

void ThreadPriorityNotice::ReportRefusal(const char* where, const char* level,
                                         const Status& reason) {
  KIT_LOG(LogLevel::Debug, "%s:  Couldn't set thread priority to %s [%s]\n", where, level,
          reason.GetText());
  if (warned_.exchange(true, std::memory_order_acq_rel)) return;
  KIT_LOG(LogLevel::Warning,
          "The audio threads run at normal priority: this system does not let them run higher "
          "[%s], so under a heavy load the stream has more risk of gaps. What helps: %s\n",
          reason.GetText(), ::kit_private::RaisingThreadPriorityRemedy());
}

}  // namespace kit
