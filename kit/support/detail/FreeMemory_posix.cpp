#include <cstddef>

#include "kit/support/detail/FreeMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kit::kit_private::platform {

namespace {

#if defined(__GLIBC__)
// The heap is trimmed only while it holds at least this much free: trimming holds the lock of
// the arena the server's loop allocates from for as long as it works (seconds for a large,
// fragmented heap), so it runs rarely, and only when there is much to give back (a crowd of
// peers' data gone, not one peer's Messages).
constexpr size_t kMinFreeBytesToRelease = 8 * 1024 * 1024;

// What the allocator's arenas hold free, bytes.
size_t HeldFreeBytes() {
#if __GLIBC_PREREQ(2, 33)
  return mallinfo2().fordblks;
#else
  return kMinFreeBytesToRelease;  // no figure here: trimmed as before
#endif
}
#endif

}  // namespace

void ReleaseFreeHeapPages() {
#if defined(__GLIBC__)
  // glibc keeps freed blocks below its mapping threshold in the heap for good otherwise.
  if (HeldFreeBytes() >= kMinFreeBytesToRelease) (void)malloc_trim(0);
#endif
}

}  // namespace kit::kit_private::platform
