/*
 * Serves page blocks through anonymous private mmap and frees them with munmap. On Linux,
 * ReallocatePages resizes the mapping or moves it with mremap; elsewhere it allocates, copies the
 * kept bytes and unmaps the old block.
 */
#if defined(__linux__) && !defined(_GNU_SOURCE)
// Defined before any system header, so that mremap and MREMAP_MAYMOVE are declared.
#define _GNU_SOURCE 1  // mremap
#endif

#include <cstring>
#include <sys/mman.h>

#include "kit/support/detail/PageBlocks.h"

namespace kit::kit_private::platform {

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
  // Copies no more than the new size, so a shrink stays inside the fresh block.
  std::memcpy(fresh, block, numKeptBytes < numBytes ? numKeptBytes : numBytes);
  FreePages(block, blockBytes);
  return fresh;
#endif
}

}  // namespace kit::kit_private::platform
