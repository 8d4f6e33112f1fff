#ifndef KIT_SUPPORT_DETAIL_THREADCPUTIME_H
#define KIT_SUPPORT_DETAIL_THREADCPUTIME_H

#include <cstdint>

// Platform part of the thread's CPU clock, one implementation per platform
// (ThreadCpuTime_posix.cpp, ThreadCpuTime_windows.cpp). Called by GetThreadCpuMicros only.
namespace kit::kit_private::platform {

// Microseconds the calling thread has run, user and system time together; 0 when the system
// does not tell.
uint64_t CallingThreadCpuMicros();

}  // namespace kit::kit_private::platform

#endif
