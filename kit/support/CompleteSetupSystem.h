#ifndef KIT_SUPPORT_COMPLETESETUPSYSTEM_H
#define KIT_SUPPORT_COMPLETESETUPSYSTEM_H

#include "kit/support/Mutex.h"

namespace kit {

// The kit's run-time set-up: create one on the stack (at the start of main(), or as the first
// member of the object that owns the networking) before any other kit object, and keep it for as
// long as the kit is used. Instances may nest; the outermost one sets the platform up (sockets on
// Windows), records the calling thread as the process's main thread and decides whether the
// process-wide global mutex is provided; the last one to go tears the platform down again.
class CompleteSetupSystem {
 public:
  // singleThreadOnly: the process promises to use the kit from one thread only, so the global
  // mutex is not needed and GetGlobalMutex() returns null. Only the outermost instance decides.
  explicit CompleteSetupSystem(bool singleThreadOnly = false);
  ~CompleteSetupSystem();
  CompleteSetupSystem(const CompleteSetupSystem&) = delete;
  CompleteSetupSystem& operator=(const CompleteSetupSystem&) = delete;

  // True while at least one instance exists.
  static bool IsActive();
};

// The process-wide recursive mutex of the set-up object (it guards, for example, the counters of
// session and factory IDs); null while no CompleteSetupSystem exists or when the outermost one
// was made single-threaded.
Mutex* GetGlobalMutex();

// True on the thread that created the outermost CompleteSetupSystem.
bool IsCurrentThreadMainThread();

// Whether a server running on the main thread installs its signal handler (default true).
void SetMainThreadCatchSignals(bool catchSignals);
bool GetMainThreadCatchSignals();

}  // namespace kit

#endif
