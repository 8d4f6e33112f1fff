#include "kit/support/FreeMemory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/support/FreeMemoryReleaser.h"
#include "testing/support/ResidentMemory_posix.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIT_FREE_MEMORY_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIT_FREE_MEMORY_TEST_SANITIZER_HEAP 1
#endif
#endif

namespace kit {
namespace {

using orvane::testing::ResidentBytes;

constexpr size_t kMiB = 1024 * 1024;

// Fills heapBytes with touched blocks of blockBytes, keeps every keptEvery-th in kept and frees
// the rest: free memory fenced in by blocks in use.
void FenceInFreeMemory(size_t heapBytes, size_t blockBytes, size_t keptEvery,
                       std::vector<void*>* kept) {
  std::vector<void*> freed;
  for (size_t i = 0; i < heapBytes / blockBytes; ++i) {
    void* block = std::malloc(blockBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, blockBytes);
    (i % keptEvery == 0 ? *kept : freed).push_back(block);
  }
  for (void* block : freed) std::free(block);
}

// Free memory fenced in by blocks still in use could be given back at once only by a walk of the
// whole heap under the allocator's locks, which would stall every thread allocating meanwhile (a
// loop serving peers among them): the whole release leaves it, whatever its amount, to the
// releaser's rounds (below).
TEST(FreeMemoryTest, TheReleaseLeavesFreeMemoryAmongBlocksInUseToTheProcess) {
  SetFreeHeapReleaseOverride(nullptr);
  constexpr size_t kHeapBytes = 12 * kMiB;
  constexpr size_t kBlockBytes = 1024;
  constexpr size_t kKeptEvery = 16;
  const uint64_t before = ResidentBytes();
  if (before == 0) GTEST_SKIP() << "no resident size to read here";
  std::vector<void*> kept;
  ASSERT_NO_FATAL_FAILURE(FenceInFreeMemory(kHeapBytes, kBlockBytes, kKeptEvery, &kept));
  const uint64_t fenced = ResidentBytes();
  ASSERT_GE(fenced, before + kHeapBytes / 2) << "the freed blocks were not resident";

  ReleaseFreeHeapMemory();

  const uint64_t after = ResidentBytes();
  for (void* block : kept) std::free(block);
  EXPECT_GE(after + 2 * kMiB, fenced) << "the heap was walked: " << (fenced - after) / kMiB
                                      << " MiB given back";
}

// A block's whole pages go back to the system (they read as zeros after), its partial first and
// last pages stay, and pages not resident are not asked for again.
TEST(FreeMemoryTest, ABlocksWholeResidentPagesGoBack) {
  SetFreeHeapBlockReleaseOverride(nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kBlockBytes = 64 * 1024;
  auto* block = static_cast<unsigned char*>(std::malloc(kBlockBytes));
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, kBlockBytes);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + kBlockBytes) / page * page;

  EXPECT_EQ(ReleaseFreeHeapBlockPages(block, kBlockBytes), end - begin);
  size_t zeros = 0;
  for (size_t i = 0; i < kBlockBytes; ++i) zeros += block[i] == 0 ? 1 : 0;
  EXPECT_EQ(zeros, end - begin) << "only the whole pages inside the block are given back";
  (void)ReleaseFreeHeapBlockPages(block, kBlockBytes);  // what reading them mapped again
  EXPECT_EQ(ReleaseFreeHeapBlockPages(block, kBlockBytes), 0u) << "nothing resident is left";
  EXPECT_EQ(ReleaseFreeHeapBlockPages(block, page / 2), 0u) << "no whole page inside";
  std::free(block);
}

// Free memory fenced in by blocks still in use goes back to the system in the loop's idle
// rounds, without a walk of the heap.
TEST(FreeMemoryTest, IdleRoundsGiveBackFreeMemoryFencedInByBlocksInUse) {
#ifdef KIT_FREE_MEMORY_TEST_SANITIZER_HEAP
  GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks out of use: a round's blocks are "
                  "new memory, never the free memory among blocks in use";
#endif
  SetFreeHeapReleaseOverride(nullptr);
  SetFreeHeapBlockReleaseOverride(nullptr);
  constexpr size_t kHeapBytes = 24 * kMiB;
  constexpr size_t kBlockBytes = 4096 - 16;
  constexpr size_t kKeptEvery = 32;
  if (ResidentBytes() == 0) GTEST_SKIP() << "no resident size to read here";
  std::vector<void*> kept;
  ASSERT_NO_FATAL_FAILURE(FenceInFreeMemory(kHeapBytes, kBlockBytes, kKeptEvery, &kept));
  const uint64_t fenced = ResidentBytes();

  uint64_t now = 10 * 1000 * 1000;
  {
    FreeMemoryReleaser releaser;
    releaser.LoopWaited(now, now);  // busy
    releaser.Request();
    now += FreeMemoryReleaser::kQuietBeforeRelease;
    for (int i = 0; i < 100000 && (releaser.IsReleaseDue() || i == 0); ++i) {
      releaser.LoopWaited(now, now + FreeMemoryReleaser::kStepInterval);
      now += FreeMemoryReleaser::kStepInterval;
      releaser.WaitUntilIdle();
    }
    EXPECT_EQ(releaser.GetNumReleasesDone(), 1u);
  }
  const uint64_t after = ResidentBytes();
  for (void* block : kept) std::free(block);
  EXPECT_LE(after + kHeapBytes / 2, fenced)
      << "only " << (static_cast<double>(fenced) - static_cast<double>(after)) / kMiB
      << " MiB given back";
}

}  // namespace
}  // namespace kit
