#ifndef KIT_SUPPORT_DETAIL_PAGEBLOCKS_H
#define KIT_SUPPORT_DETAIL_PAGEBLOCKS_H

#include <cstddef>

namespace kit::kit_private::platform {

// Memory straight from the system's page mapping, given back to it the moment it is freed,
// whatever the C library's allocator would keep. Null when the system refuses. Any thread.
void* AllocatePages(size_t numBytes);
// numBytes as given to AllocatePages.
void FreePages(void* block, size_t numBytes);
// Moves a block of blockBytes to one of numBytes, keeping its first numKeptBytes (where the
// system can, by remapping its pages instead of copying them). Null, the old block left as it
// was, when the system refuses.
void* ReallocatePages(void* block, size_t blockBytes, size_t numBytes, size_t numKeptBytes);

}  // namespace kit::kit_private::platform

#endif
