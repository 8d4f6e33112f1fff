#include <windows.h>

#include "kit/support/detail/FreeMemory.h"

namespace kit::kit_private::platform {

void ReleaseFreeHeapPages() {
  // Coalesces the process heap's free blocks and decommits the large ones.
  (void)HeapCompact(GetProcessHeap(), 0);
}

size_t ReleaseBlockPages(void*, size_t) {
  // The heap's compaction above is this platform's way: blocks are left as they are.
  return 0;
}

}  // namespace kit::kit_private::platform
