#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1  // mremap
#endif

#include "kit/support/detail/PageBlocks.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>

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

void* AllocatePages(size_t numBytes) {
  void* block = mmap(nullptr, numBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void FreePages(void* block, size_t numBytes) {
  if (block != nullptr) (void)munmap(block, numBytes);
}

void* ReallocatePages(void* block, size_t blockBytes, size_t numBytes, size_t numKeptBytes) {
#if defined(__linux__)
  // The pages move with their content: nothing is copied, and only new pages are touched later.
  (void)numKeptBytes;
  void* moved = mremap(block, blockBytes, numBytes, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
#else
  void* fresh = AllocatePages(numBytes);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, numKeptBytes < numBytes ? numKeptBytes : numBytes);
  FreePages(block, blockBytes);
  return fresh;
#endif
}

void ReleaseFreeHeapPages() {
#if defined(__GLIBC__)
  // glibc keeps freed blocks below its mapping threshold in the heap for good otherwise.
  if (HeldFreeBytes() >= kMinFreeBytesToRelease) (void)malloc_trim(0);
#endif
}

}  // namespace kit::kit_private::platform
