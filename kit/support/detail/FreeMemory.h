#ifndef KIT_SUPPORT_DETAIL_FREEMEMORY_H
#define KIT_SUPPORT_DETAIL_FREEMEMORY_H

namespace kit::kit_private::platform {

// Gives the pages the C library's allocator holds free back to the system (see
// kit/support/FreeMemory.h).
void ReleaseFreeHeapPages();

}  // namespace kit::kit_private::platform

#endif
