#ifndef KIT_SUPPORT_DETAIL_FREEMEMORY_H
#define KIT_SUPPORT_DETAIL_FREEMEMORY_H

#include <cstddef>

namespace kit::kit_private::platform {

// Gives the pages the C library's allocator holds free back to the system, as a whole (see
// kit/support/FreeMemory.h).
void ReleaseFreeHeapPages();

// Gives back the resident whole pages inside a block the caller holds; returns their bytes (see
// ReleaseFreeHeapBlockPages).
size_t ReleaseBlockPages(void* block, size_t bytes);

}  // namespace kit::kit_private::platform

#endif
