#include <windows.h>

#include "kit/support/detail/FreeMemory.h"

namespace kit::kit_private::platform {

void ReleaseFreeHeapPages() {
  // Coalesces the process heap's free blocks and decommits the large ones.
  (void)HeapCompact(GetProcessHeap(), 0);
}

}  // namespace kit::kit_private::platform
