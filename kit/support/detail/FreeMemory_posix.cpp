#include "kit/support/detail/FreeMemory.h"

namespace kit::kit_private::platform {

void ReleaseFreeHeapPages() {
  // Nothing to do. The C library's allocator (glibc's, as others) gives the top of its heap
  // back by itself as blocks are freed: a crowd of peers' data freed whole goes back without
  // this call (about 200 MiB went back to under 8 MiB resident, measured). What it keeps is
  // free memory fenced in by blocks still in use, and only a walk of the whole heap
  // (malloc_trim) gives that back: the walk holds the lock of each arena it walks, the loop's
  // included, for as long as the heap is large (on a fragmented heap of 200 MiB the loop's
  // allocations waited 45 ms to 20 s for it, by machine). That memory stays with the process,
  // which reuses it for the next peers, rather than stalling the loop that serves them.
}

}  // namespace kit::kit_private::platform
