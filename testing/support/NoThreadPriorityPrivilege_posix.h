#ifndef ORVANE_TESTING_SUPPORT_NOTHREADPRIORITYPRIVILEGE_POSIX_H
#define ORVANE_TESTING_SUPPORT_NOTHREADPRIORITYPRIVILEGE_POSIX_H

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::testing {

// While alive, the calling thread may not raise a thread's priority, as for a normal user
// without a "nice" limit: the thread's effective CAP_SYS_NICE is dropped (capabilities belong to
// each thread, so the test's other threads keep theirs) and the process's soft RLIMIT_NICE is 0.
// Both come back at the end. Tests run as root and as a normal user alike meet the refusal.
class ScopedNoThreadPriorityPrivilege {
 public:
  ScopedNoThreadPriorityPrivilege() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, capabilities_) == 0) {
      __user_cap_data_struct dropped[2] = {capabilities_[0], capabilities_[1]};
      dropped[kWord].effective &= ~kBit;
      capabilitiesDropped_ = syscall(SYS_capset, &header_, dropped) == 0;
    }
    if (getrlimit(RLIMIT_NICE, &niceLimit_) == 0) {
      rlimit none = niceLimit_;
      none.rlim_cur = 0;
      niceLimited_ = setrlimit(RLIMIT_NICE, &none) == 0;
    }
  }
  ~ScopedNoThreadPriorityPrivilege() {
    if (capabilitiesDropped_) (void)syscall(SYS_capset, &header_, capabilities_);
    if (niceLimited_) (void)setrlimit(RLIMIT_NICE, &niceLimit_);
  }
  ScopedNoThreadPriorityPrivilege(const ScopedNoThreadPriorityPrivilege&) = delete;
  ScopedNoThreadPriorityPrivilege& operator=(const ScopedNoThreadPriorityPrivilege&) = delete;

 private:
  static constexpr unsigned kWord = CAP_SYS_NICE / 32;
  static constexpr unsigned kBit = 1u << (CAP_SYS_NICE % 32);

  __user_cap_header_struct header_{};
  __user_cap_data_struct capabilities_[2]{};
  bool capabilitiesDropped_ = false;
  rlimit niceLimit_{};
  bool niceLimited_ = false;
};

}  // namespace orvane::testing

#endif
