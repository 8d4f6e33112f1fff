#ifndef KIT_SYSTEM_TESTS_THREADPRIORITYPROBE_H
#define KIT_SYSTEM_TESTS_THREADPRIORITYPROBE_H

namespace kit {

// The calling thread's priority in the platform's own terms (a nice value, a Windows thread
// priority), and the platform value a kit level stands for.
int ReadCurrentThreadPlatformPriority();
int PlatformPriorityOfLevel(int level);

}  // namespace kit

#endif
