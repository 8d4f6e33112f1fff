/*
 * Sends the two heap-release calls either to a function a test has installed or to the platform's
 * own code. The overrides live in function-local atomics, so any thread may set them. Each call
 * loads the pointer once, so a change takes effect at the next call.
 */
#include "kit/support/FreeMemory.h"

#include <atomic>

#include "kit/support/detail/FreeMemory.h"

namespace kit {

namespace {

std::atomic<FreeHeapRelease>& ReleaseOverride() {
  static std::atomic<FreeHeapRelease> release{nullptr};
  return release;
}

std::atomic<FreeHeapBlockRelease>& BlockReleaseOverride() {
  static std::atomic<FreeHeapBlockRelease> release{nullptr};
  return release;
}

}  // namespace

void ReleaseFreeHeapMemory() {
  if (const FreeHeapRelease release = ReleaseOverride().load()) {
    release();
    return;
  }
  kit_private::platform::ReleaseFreeHeapPages();
}

size_t ReleaseFreeHeapBlockPages(void* block, size_t bytes) {
  // A null block returns 0 before an override or the platform sees it.
  if (block == nullptr) return 0;
  if (const FreeHeapBlockRelease release = BlockReleaseOverride().load()) {
    return release(block, bytes);
  }
  return kit_private::platform::ReleaseBlockPages(block, bytes);
}

void SetFreeHeapReleaseOverride(FreeHeapRelease release) { ReleaseOverride().store(release); }

void SetFreeHeapBlockReleaseOverride(FreeHeapBlockRelease release) {
  BlockReleaseOverride().store(release);
}

}  // namespace kit
