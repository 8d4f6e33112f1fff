// Thread names on Linux: the kernel keeps 15 bytes and a terminating zero per thread, shown in
// /proc/<pid>/task/<tid>/comm, top -H and gdb. kit::Thread cuts its names to that length.
#include <pthread.h>

#include "kit/system/detail/ThreadNameOps.h"

namespace kit_private {

void ApplyNameToCurrentThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace kit_private
