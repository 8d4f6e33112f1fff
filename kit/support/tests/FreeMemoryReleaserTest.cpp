#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kit/support/Clock.h"
#include "kit/support/FreeMemory.h"
#include "kit/support/FreeMemoryReleaser.h"

namespace kit {
namespace {

// Stands in for the system's calls: records each block asked for and the thread that asked, and
// answers that a block held resident pages while `residentBlocks` lasts.
struct PageWatch {
  static std::mutex mutex;
  static std::vector<size_t> sizes;
  static std::set<void*> blocks;
  static size_t numRepeated;
  static std::set<std::thread::id> threads;
  static size_t residentBlocks;
  static int numWholeReleases;
  static size_t Release(void* block, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back(bytes);
    if (!blocks.insert(block).second) ++numRepeated;
    threads.insert(std::this_thread::get_id());
    if (residentBlocks == 0) return 0;
    --residentBlocks;
    return bytes;
  }
  static void WholeRelease() {
    std::lock_guard<std::mutex> lock(mutex);
    ++numWholeReleases;
    threads.insert(std::this_thread::get_id());
  }
  static size_t NumAsked() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }
};
std::mutex PageWatch::mutex;
std::vector<size_t> PageWatch::sizes;
std::set<void*> PageWatch::blocks;
size_t PageWatch::numRepeated = 0;
std::set<std::thread::id> PageWatch::threads;
size_t PageWatch::residentBlocks = 0;
int PageWatch::numWholeReleases = 0;

class FreeMemoryReleaserTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 10 * 1000 * 1000;
  static constexpr uint64_t kQuiet = FreeMemoryReleaser::kQuietBeforeRelease;
  static constexpr uint64_t kStep = FreeMemoryReleaser::kStepInterval;
  static constexpr size_t kBatch = FreeMemoryReleaser::kBlocksPerStep;

  void SetUp() override {
    std::lock_guard<std::mutex> lock(PageWatch::mutex);
    PageWatch::sizes.clear();
    PageWatch::blocks.clear();
    PageWatch::numRepeated = 0;
    PageWatch::threads.clear();
    PageWatch::residentBlocks = 0;
    PageWatch::numWholeReleases = 0;
    SetFreeHeapBlockReleaseOverride(&PageWatch::Release);
    SetFreeHeapReleaseOverride(&PageWatch::WholeRelease);
  }
  void TearDown() override {
    SetFreeHeapBlockReleaseOverride(nullptr);
    SetFreeHeapReleaseOverride(nullptr);
  }

  // A wait of the loop that ended at once: it had something to do.
  void Busy() {
    releaser_.LoopWaited(now_, now_);
    releaser_.WaitUntilIdle();
  }
  // A wait of the loop that lasted `micros` with nothing to do.
  void Idle(uint64_t micros) {
    releaser_.LoopWaited(now_, now_ + micros);
    now_ += micros;
    releaser_.WaitUntilIdle();
  }
  // Idle steps until the round has ended (bounded).
  void IdleUntilDone() {
    for (int i = 0; i < 10000 && releaser_.IsReleaseDue(); ++i) Idle(kStep);
    releaser_.WaitUntilIdle();
  }

  // Every batch without resident pages counts as fresh memory here, wherever the test's heap
  // put its blocks.
  static bool AlwaysFresh(void* const*, size_t, size_t) { return true; }

  uint64_t now_ = kStart;
  FreeMemoryReleaser releaser_{&AlwaysFresh};
};

// The loop is never made to wait for the system: nothing is asked of it while the loop is busy,
// nor before it has found nothing to do for the quiet time; then the pages go back on the
// releaser's own thread.
TEST_F(FreeMemoryReleaserTest, PagesGoBackOnlyOnceTheLoopHasBeenIdleForTheQuietTime) {
  Busy();
  releaser_.Request();
  for (int i = 0; i < 100; ++i) {
    Busy();
    now_ += kStep;
  }
  EXPECT_EQ(PageWatch::NumAsked(), 0u) << "a busy loop";
  Busy();
  Idle(kQuiet - kStep);
  Idle(kStep - 1);
  EXPECT_EQ(PageWatch::NumAsked(), 0u) << "idle for less than the quiet time";
  // A wait too short to be idle ends the spell: it starts again from there.
  releaser_.LoopWaited(now_, now_ + FreeMemoryReleaser::kIdleWait - 1);
  now_ += FreeMemoryReleaser::kIdleWait - 1;
  Idle(kQuiet - kStep);
  Idle(kStep - 1);
  EXPECT_EQ(PageWatch::NumAsked(), 0u) << "the quiet time counts from the last busy wait";
  Idle(FreeMemoryReleaser::kIdleWait);
  EXPECT_EQ(PageWatch::NumAsked(), kBatch) << "one step, one batch";
  std::lock_guard<std::mutex> lock(PageWatch::mutex);
  EXPECT_EQ(PageWatch::threads.count(std::this_thread::get_id()), 0u)
      << "the system's calls ran on the loop's thread";
}

// Each size goes on while its batches hold resident pages, the blocks kept so that the next
// ones come from elsewhere; a batch without any ends the size; after the last size the round's
// blocks are freed and the whole release runs once.
TEST_F(FreeMemoryReleaserTest, ARoundTakesEachSizeUntilABatchHoldsNoResidentPage) {
  PageWatch::residentBlocks = 2 * kBatch + 1;  // two batches and a block of the third
  Busy();
  releaser_.Request();
  Idle(kQuiet);
  IdleUntilDone();
  EXPECT_EQ(releaser_.GetNumReleasesDone(), 1u);
  EXPECT_EQ(releaser_.GetNumBytesGivenBack(), (2 * kBatch + 1) * 64 * 1024);
  std::lock_guard<std::mutex> lock(PageWatch::mutex);
  std::vector<size_t> expected;
  for (const size_t bytes : {size_t{64} << 10, size_t{64} << 10, size_t{64} << 10, size_t{64} << 10,
                             size_t{32} << 10, size_t{16} << 10, size_t{12} << 10, size_t{8} << 10})
    expected.insert(expected.end(), kBatch, bytes);
  EXPECT_EQ(PageWatch::sizes, expected);
  EXPECT_EQ(PageWatch::numRepeated, 0u) << "a block was lent twice in one round";
  EXPECT_EQ(PageWatch::numWholeReleases, 1);
}

// The loop's share of a step is bounded: at most 4 blocks taken from the allocator and at most 8
// given back to it in one step (each call may fault in a page given back, so that a step stays
// well under a millisecond), and steps come every millisecond the loop is idle.
TEST_F(FreeMemoryReleaserTest, AStepTakesAtMostFourBlocksAndFreesAtMostEight) {
  constexpr size_t kMostTaken = 4;
  constexpr size_t kMostFreed = 8;
  constexpr uint64_t kMostBetweenSteps = 1000;
  PageWatch::residentBlocks = 40;
  Busy();
  releaser_.Request();
  Idle(kQuiet);
  size_t asked = PageWatch::NumAsked();
  EXPECT_GT(asked, 0u);
  EXPECT_LE(asked, kMostTaken);
  size_t mostKept = 0;
  for (int i = 0; i < 10000 && releaser_.IsReleaseDue(); ++i) {
    const size_t keptBefore = releaser_.GetNumBlocksKept();
    Idle(kMostBetweenSteps);
    const size_t askedNow = PageWatch::NumAsked();
    EXPECT_LE(askedNow - asked, kMostTaken) << "blocks taken in one step";
    asked = askedNow;
    const size_t keptNow = releaser_.GetNumBlocksKept();
    if (keptNow < keptBefore) {
      EXPECT_LE(keptBefore - keptNow, kMostFreed) << "freed in one step";
    }
    mostKept = std::max(mostKept, keptNow);
  }
  EXPECT_FALSE(releaser_.IsReleaseDue());
  EXPECT_GE(mostKept, 40u) << "the round held what it took";
  EXPECT_EQ(releaser_.GetNumReleasesDone(), 1u);
}

// A busy turn pauses the round: nothing more is asked of the system until the loop has been
// idle for the quiet time again; then the round goes on where it was, with the blocks it kept.
TEST_F(FreeMemoryReleaserTest, ABusyTurnPausesTheRoundUntilTheLoopIsIdleAgain) {
  PageWatch::residentBlocks = 1000 * kBatch;
  Busy();
  releaser_.Request();
  Idle(kQuiet);
  Idle(kStep);
  Idle(kStep);
  const size_t asked = PageWatch::NumAsked();
  ASSERT_EQ(asked, 3 * kBatch);
  Busy();
  EXPECT_TRUE(releaser_.IsReleaseDue()) << "the paused round is still owed";
  Idle(kQuiet - kStep);
  Idle(kStep - 1);
  EXPECT_EQ(PageWatch::NumAsked(), asked) << "within the quiet time after the busy turn";
  EXPECT_EQ(releaser_.GetNumReleasesDone(), 0u);
  Idle(kStep);
  EXPECT_EQ(PageWatch::NumAsked(), asked + kBatch) << "the round goes on";
  std::lock_guard<std::mutex> lock(PageWatch::mutex);
  EXPECT_EQ(PageWatch::numRepeated, 0u) << "a block kept by the round was lent again";
}

// A wait that began after the step's time (the loop's turn outlasted it) ended at once without
// telling whether anything came: the round neither ends nor steps then, and steps after the next
// wait that shows the loop idle.
TEST_F(FreeMemoryReleaserTest, AWaitBegunAfterTheStepTimeNeitherEndsNorStepsTheRound) {
  PageWatch::residentBlocks = 1000 * kBatch;
  Busy();
  releaser_.Request();
  Idle(kQuiet);
  ASSERT_EQ(PageWatch::NumAsked(), kBatch);
  now_ = releaser_.GetStepTime() + 5 * kStep;  // a long turn
  releaser_.LoopWaited(now_, now_);
  releaser_.WaitUntilIdle();
  EXPECT_TRUE(releaser_.IsReleaseDue());
  EXPECT_EQ(PageWatch::NumAsked(), kBatch) << "a step without a wait";
  EXPECT_EQ(releaser_.GetStepTime(), now_ + kStep);
  Idle(kStep);
  EXPECT_EQ(PageWatch::NumAsked(), 2 * kBatch) << "the round went on where it was";
}

// Asks made while a round runs make one more round after it; none, none.
TEST_F(FreeMemoryReleaserTest, AsksDuringARoundMakeOneMoreRound) {
  Busy();
  releaser_.Request();
  Idle(kQuiet);
  releaser_.Request();
  releaser_.Request();
  IdleUntilDone();
  EXPECT_EQ(releaser_.GetNumReleasesDone(), 2u);
  Idle(10 * kQuiet);
  IdleUntilDone();
  EXPECT_EQ(releaser_.GetNumReleasesDone(), 2u) << "nothing asked since";
  EXPECT_EQ(releaser_.GetStepTime(), TIME_NEVER);
}

// Blocks the allocator carved one after the other (fresh memory at the end of its heap) lie each
// right after the one before, past a header; blocks from its free memory lie anywhere.
TEST(FreeMemoryReleaserFreshTest, ABatchCarvedInOrderIsFreshMemory) {
  constexpr size_t kBytes = 8192;
  alignas(64) static unsigned char heap[8 * kBytes];
  auto at = [](size_t offset) -> void* { return heap + offset; };
  const struct {
    const char* what;
    std::vector<void*> blocks;
    bool fresh;
  } cases[] = {
      {"one block", {at(0)}, true},
      {"one after the other, 16-byte headers", {at(0), at(kBytes + 16), at(2 * kBytes + 32)}, true},
      {"one after the other, no header", {at(0), at(kBytes), at(2 * kBytes)}, true},
      {"a gap", {at(0), at(kBytes + 16), at(3 * kBytes)}, false},
      {"in the other order", {at(2 * kBytes), at(kBytes), at(0)}, false},
      {"overlapping", {at(0), at(kBytes / 2)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FreeMemoryReleaser::IsCarvedInOrder(c.blocks.data(), c.blocks.size(), kBytes),
              c.fresh)
        << c.what;
  }
}

}  // namespace
}  // namespace kit
