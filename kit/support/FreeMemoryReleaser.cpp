#include "kit/support/FreeMemoryReleaser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kit/support/Clock.h"
#include "kit/support/FreeMemory.h"

namespace kit {

namespace {

// Under the C library's threshold for blocks of their own pages (which would be fresh pages,
// not the heap's free ones), largest first: each size takes what the smaller ones would split.
constexpr size_t kBlockSizes[] = {64 * 1024, 32 * 1024, 16 * 1024, 12 * 1024, 8 * 1024};
constexpr size_t kNumBlockSizes = sizeof(kBlockSizes) / sizeof(kBlockSizes[0]);

}  // namespace

FreeMemoryReleaser::~FreeMemoryReleaser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const Block& block : kept_) std::free(block.address);
  for (const Block& block : batch_) std::free(block.address);
}

void FreeMemoryReleaser::Request() { due_ = true; }

uint64_t FreeMemoryReleaser::GetStepTime() const {
  if (!due_ && !running_) return TIME_NEVER;
  return std::max(nextStep_, SaturatingTimeAdd(busyUntil_, kQuietBeforeRelease));
}

void FreeMemoryReleaser::LoopWaited(uint64_t waitStart, uint64_t waitEnd) {
  CollectBatch();
  if (waitEnd < SaturatingTimeAdd(waitStart, kIdleWait)) {
    if (waitStart < GetStepTime()) {
      busyUntil_ = waitEnd;  // woken before its time: something came for the loop
    } else if (due_ || running_) {
      // The loop's turn outlasted the step's time, so its wait tells nothing: the next one will.
      nextStep_ = SaturatingTimeAdd(waitEnd, kStepInterval);
    }
    return;
  }
  if (!due_ && !running_) return;
  if (waitEnd < SaturatingTimeAdd(busyUntil_, kQuietBeforeRelease) || waitEnd < nextStep_) return;
  Step(waitEnd);
}

bool FreeMemoryReleaser::IsBatchOut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batchGiven_;
}

// A batch the thread has finished comes back to the loop: kept while its round runs, freed
// otherwise.
void FreeMemoryReleaser::CollectBatch() {
  std::vector<Block> batch;
  bool hadResidentPages = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!batchGiven_ || !batchDone_) return;
    batch.swap(batch_);
    batchGiven_ = false;
    hadResidentPages = batchHadResidentPages_;
  }
  if (!running_) {
    for (const Block& block : batch) std::free(block.address);
    return;
  }
  kept_.insert(kept_.end(), batch.begin(), batch.end());
  if (hadResidentPages || batch.empty()) return;
  std::vector<void*> addresses;
  addresses.reserve(batch.size());
  for (const Block& block : batch) addresses.push_back(block.address);
  if (isFresh_(addresses.data(), addresses.size(), batch.front().bytes)) ++sizeIndex_;
}

bool FreeMemoryReleaser::IsCarvedInOrder(void* const* blocks, size_t count, size_t bytes) {
  // The allocator's header between two blocks it carves one after the other (glibc: 16 bytes).
  constexpr uintptr_t kMaxHeader = 64;
  for (size_t i = 1; i < count; ++i) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(blocks[i - 1]) + bytes;
    const uintptr_t next = reinterpret_cast<uintptr_t>(blocks[i]);
    if (next < end || next > end + kMaxHeader) return false;
  }
  return true;
}

void FreeMemoryReleaser::Step(uint64_t now) {
  nextStep_ = SaturatingTimeAdd(now, kStepInterval);
  if (IsBatchOut()) return;  // the thread is still at it
  if (!running_) {
    due_ = false;
    if (!StartThread()) return;  // nothing to give the pages back on: they stay with the allocator
    running_ = true;
    sizeIndex_ = 0;
    // Room for every block the round may keep, in pages touched only as it fills them: a list
    // that grew would copy itself (and map and unmap its pages) in one of the loop's steps.
    kept_.reserve(kMaxBlocksPerRound);
  }
  if (sizeIndex_ >= kNumBlockSizes || kept_.size() >= kMaxBlocksPerRound) freeing_ = true;
  if (freeing_) {
    // The frees write the allocator's headers, some into pages given back: so many a step.
    const size_t numFrees = std::min(kept_.size(), kFreesPerStep);
    for (size_t i = 0; i < numFrees; ++i) std::free(kept_[kept_.size() - 1 - i].address);
    kept_.resize(kept_.size() - numFrees);
    if (kept_.empty()) EndRound();
    return;
  }
  std::vector<Block> taken;
  taken.reserve(kBlocksPerStep);
  const size_t bytes = kBlockSizes[sizeIndex_];
  for (size_t i = 0; i < kBlocksPerStep; ++i) {
    void* address = std::malloc(bytes);
    if (address == nullptr) break;
    taken.push_back(Block{address, bytes});
  }
  if (taken.empty()) {
    ++sizeIndex_;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch_ = std::move(taken);
    batchGiven_ = true;
    batchDone_ = false;
    batchHadResidentPages_ = false;
  }
  changed_.notify_all();
}

void FreeMemoryReleaser::EndRound() {
  running_ = false;
  freeing_ = false;
  std::vector<Block>().swap(kept_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wholeReleasePending_ = true;
  }
  changed_.notify_all();
}

bool FreeMemoryReleaser::StartThread() {
  if (thread_.joinable()) return true;
  if (threadFailed_) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    threadFailed_ = true;
    return false;
  }
  return true;
}

void FreeMemoryReleaser::WaitForBatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock,
                [this] { return stopping_ || !thread_.joinable() || !batchGiven_ || batchDone_; });
}

void FreeMemoryReleaser::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] {
    return stopping_ || !thread_.joinable() ||
           ((!batchGiven_ || batchDone_) && !wholeReleasePending_ && !wholeReleaseRunning_);
  });
}

uint32_t FreeMemoryReleaser::GetNumReleasesDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return numDone_;
}

uint64_t FreeMemoryReleaser::GetNumBytesGivenBack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesGivenBack_;
}

void FreeMemoryReleaser::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<Block> batch;
  while (true) {
    changed_.wait(
        lock, [this] { return stopping_ || (batchGiven_ && !batchDone_) || wholeReleasePending_; });
    if (stopping_) break;
    if (batchGiven_ && !batchDone_) {
      // The loop leaves the batch alone until it is marked done.
      batch = batch_;
      lock.unlock();
      uint64_t given = 0;
      for (const Block& block : batch)
        given += ReleaseFreeHeapBlockPages(block.address, block.bytes);
      lock.lock();
      bytesGivenBack_ += given;
      batchHadResidentPages_ = given > 0;
      batchDone_ = true;
    } else {
      wholeReleasePending_ = false;
      wholeReleaseRunning_ = true;
      lock.unlock();
      ReleaseFreeHeapMemory();
      lock.lock();
      wholeReleaseRunning_ = false;
      ++numDone_;
    }
    changed_.notify_all();
  }
  changed_.notify_all();
}

}  // namespace kit
