#include "kit/support/FreeMemory.h"

#include <atomic>

#include "kit/support/detail/FreeMemory.h"

namespace kit {

namespace {

std::atomic<FreeHeapRelease>& ReleaseOverride() {
  static std::atomic<FreeHeapRelease> release{nullptr};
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

void SetFreeHeapReleaseOverride(FreeHeapRelease release) { ReleaseOverride().store(release); }

}  // namespace kit
