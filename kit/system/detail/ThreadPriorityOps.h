#ifndef KIT_SYSTEM_DETAIL_THREADPRIORITYOPS_H
#define KIT_SYSTEM_DETAIL_THREADPRIORITYOPS_H

#include "kit/support/Status.h"

// The platform side of kit::Thread's priorities, for use inside kit/system only. Levels are the
// kit's (kit::Thread::PRIORITY_IDLE .. PRIORITY_TIMECRITICAL), already checked by the caller.
namespace kit_private {

// Whether this process may give a new thread that level: lowering is always allowed, raising
// may need privileges the process lacks ("Access Denied"). Does not change any thread for good.
kit::Status CheckThreadPriorityAllowed(int level);

// Gives the calling thread that level.
kit::Status ApplyPriorityToCurrentThread(int level);

// What a user can do so that this process may raise its threads' priority, in a user's words.
const char* RaisingThreadPriorityRemedy();

}  // namespace kit_private

#endif
