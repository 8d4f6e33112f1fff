#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "kit/support/detail/FreeMemory.h"

namespace kit::kit_private::platform {

void ReleaseFreeHeapPages() {
  // Nothing to do as a whole. The C library's allocator (glibc's, as others) gives the top of
  // its heap back by itself as blocks are freed. What it keeps is free memory fenced in by blocks
  // still in use, and only a walk of the whole heap (malloc_trim) gives that back at once: the
  // walk holds the lock of each arena it walks, the loop's included, for as long as the heap is
  // large (on a fragmented heap of 200 MiB the loop's allocations waited 45 ms to 20 s for it,
  // by machine). That memory goes back in pieces instead (ReleaseBlockPages).
}

size_t ReleaseBlockPages(void* block, size_t bytes) {
  static const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(pageSize);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
  if (end <= begin) return 0;
  // Pages given back before (or never touched) cost a system call each time: only resident
  // ones are asked for, and a block without any tells its round that this size is used up.
  size_t resident = 0;
  unsigned char residency[64];
  for (uintptr_t at = begin; at < end;) {
    const size_t numPages = static_cast<size_t>((end - at) / page) < sizeof(residency)
                                ? static_cast<size_t>((end - at) / page)
                                : sizeof(residency);
    if (mincore(reinterpret_cast<void*>(at), numPages * page, residency) != 0) return 0;
    for (size_t i = 0; i < numPages; ++i) resident += residency[i] & 1u;
    at += numPages * page;
  }
  if (resident == 0) return 0;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return resident * page;
}

}  // namespace kit::kit_private::platform
