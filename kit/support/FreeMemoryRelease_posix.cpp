#include "kit/support/FreeMemoryRelease.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kit {

void ReleaseFreeMemoryToSystem() {
#if defined(__GLIBC__)
  // glibc keeps freed chunks of every arena (and, once a large block has been freed, serves
  // blocks up to its size from the arenas rather than from mappings of their own).
  (void)malloc_trim(0);
#endif
}

}  // namespace kit
