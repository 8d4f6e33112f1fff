#include "kit/support/FreeMemory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/support/ResidentMemory_posix.h"

namespace kit {
namespace {

using orvane::testing::ResidentBytes;

constexpr size_t kMiB = 1024 * 1024;

// Free memory fenced in by blocks still in use can only be given back by a walk of the whole
// heap under the allocator's locks, which would stall every thread allocating meanwhile (a loop
// serving peers among them): the release leaves it to the process, whatever its amount.
TEST(FreeMemoryTest, TheReleaseLeavesFreeMemoryAmongBlocksInUseToTheProcess) {
  SetFreeHeapReleaseOverride(nullptr);
  constexpr size_t kHeapBytes = 12 * kMiB;
  constexpr size_t kBlockBytes = 1024;
  constexpr size_t kKeptEvery = 16;
  const uint64_t before = ResidentBytes();
  if (before == 0) GTEST_SKIP() << "no resident size to read here";
  std::vector<void*> kept;
  std::vector<void*> freed;
  for (size_t i = 0; i < kHeapBytes / kBlockBytes; ++i) {
    void* block = std::malloc(kBlockBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlockBytes);
    (i % kKeptEvery == 0 ? kept : freed).push_back(block);
  }
  for (void* block : freed) std::free(block);
  const uint64_t fenced = ResidentBytes();
  ASSERT_GE(fenced, before + kHeapBytes / 2) << "the freed blocks were not resident";

  ReleaseFreeHeapMemory();

  const uint64_t after = ResidentBytes();
  for (void* block : kept) std::free(block);
  EXPECT_GE(after + 2 * kMiB, fenced) << "the heap was walked: " << (fenced - after) / kMiB
                                      << " MiB given back";
}

}  // namespace
}  // namespace kit
