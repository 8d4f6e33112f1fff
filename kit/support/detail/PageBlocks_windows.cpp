/*
 * Serves page blocks with VirtualAlloc, reserving and committing at once. A resize always
 * allocates fresh pages, copies the kept bytes and releases the old block.
 */
#include "kit/support/detail/PageBlocks.h"

#include <windows.h>

#include <cstring>

namespace kit::kit_private::platform {

void* AllocatePages(size_t numBytes) {
  return VirtualAlloc(nullptr, numBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreePages(void* block, size_t /*numBytes*/) {
  // MEM_RELEASE takes size 0 and frees the whole allocation, so numBytes is unused.
  if (block != nullptr) (void)VirtualFree(block, 0, MEM_RELEASE);
}

void* ReallocatePages(void* block, size_t blockBytes, size_t numBytes, size_t numKeptBytes) {
  void* fresh = AllocatePages(numBytes);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, numKeptBytes < numBytes ? numKeptBytes : numBytes);
  FreePages(block, blockBytes);
  return fresh;
}

}  // namespace kit::kit_private::platform
