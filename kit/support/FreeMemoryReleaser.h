#ifndef KIT_SUPPORT_FREEMEMORYRELEASER_H
#define KIT_SUPPORT_FREEMEMORYRELEASER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

// Gives the memory a loop freed back to the system, in pieces, while the loop has nothing to do,
// and never so that the loop waits for it.
//
// Free memory fenced in by blocks still in use stays with the process unless the allocator is
// walked under its locks (which stalls every thread allocating meanwhile, for seconds on a large
// heap). Instead, a round of release borrows that memory from the allocator as ordinary blocks:
// on an idle turn the loop takes a few blocks (of 64 KiB, then smaller ones down to 8 KiB: the
// allocator hands out its free memory before it asks the system for more), the releaser's own
// thread tells the system their pages' contents are not needed (ReleaseFreeHeapBlockPages), and the
// loop keeps them until the round ends, so that each next block comes from elsewhere. A size is
// done once a whole batch of it held no resident page and came from fresh memory (the allocator's
// free memory of that size is used up: it carved the batch in order from the end of its heap;
// blocks given back in an earlier round hold no resident page either, but lie scattered); the round
// ends after the last size: the loop frees every block it kept (so many a step), and the thread
// runs
// ReleaseFreeHeapMemory (what the platform gives back as a whole). A busy turn of the loop pauses
// the round until the loop has been idle for the quiet time again; the blocks it keeps hold no
// resident page, so the loop's allocations cost no more memory elsewhere meanwhile.
//
// Idle: each wait of the loop (LoopWaited) that lasted at least kIdleWait found it with nothing
// to do, and one that ended sooner, before the step's time, found it busy (a wait begun after the
// step's time tells nothing: the step moves to after the next wait); a round starts, and goes on,
// once the loop has been idle for kQuietBeforeRelease. The
// loop's part of a step is a few allocations; what may take long (the system's calls) runs on
// the thread. Asks made while a round runs make one more round after it.
//
// The thread starts at the first step and ends with the object, which waits for the batch in
// progress. Where no thread can be started, the pages are left to the allocator.
//
// Threads: everything from the owner's (the loop's) thread; the system's calls run on the
// object's own.
class FreeMemoryReleaser {
 public:
  // A wait of the loop at least this long (microseconds) found nothing to do (under a step's
  // interval, so that a wait for the next step counts).
  static constexpr uint64_t kIdleWait = 500;
  // How long the loop must have found nothing to do before a round starts or goes on.
  static constexpr uint64_t kQuietBeforeRelease = 200 * 1000;
  // Between two steps of a round.
  static constexpr uint64_t kStepInterval = 1000;
  // A step's share of the loop's turn is a few calls into the allocator, each of which may
  // fault in a page given back or walk the allocator's bins (a few to a few tens of
  // microseconds on a virtual machine, where a page fault alone costs up to 100): so few a step
  // that one step stays well under a millisecond, at a shorter interval to keep a round's length.
  // Blocks the loop takes in one step.
  static constexpr size_t kBlocksPerStep = 4;
  // Blocks the loop frees in one step at the end of a round.
  static constexpr size_t kFreesPerStep = 8;
  // At most so many blocks kept in one round (a bound on what a round may borrow).
  static constexpr size_t kMaxBlocksPerRound = 64 * 1024;

  // Whether a batch without resident pages came from fresh memory (the addresses of count blocks
  // of bytes each, in the order they were taken). By default IsCarvedInOrder; tests replace it.
  using FreshBatchTest = bool (*)(void* const* blocks, size_t count, size_t bytes);
  // Whether each block begins right after the one before it (past the allocator's header).
  static bool IsCarvedInOrder(void* const* blocks, size_t count, size_t bytes);

  explicit FreeMemoryReleaser(FreshBatchTest isFresh = &IsCarvedInOrder) : isFresh_(isFresh) {}
  ~FreeMemoryReleaser();
  FreeMemoryReleaser(const FreeMemoryReleaser&) = delete;
  FreeMemoryReleaser& operator=(const FreeMemoryReleaser&) = delete;

  // Asks for a round of release and returns at once; it runs while the loop is idle.
  void Request();
  // The loop's wait from waitStart to waitEnd (microseconds, the loop's clock) has just ended:
  // a busy one pauses a round in progress; after a long enough idle spell the round's next step
  // runs (on the caller's thread: a few allocations, or the frees at its end).
  void LoopWaited(uint64_t waitStart, uint64_t waitEnd);
  // When the loop should end its wait for the next step; TIME_NEVER when none is due.
  uint64_t GetStepTime() const;

  // Return once the thread has finished the batch it was given (WaitForBatch), and the whole
  // release asked for too (WaitUntilIdle). Tests; no loop should wait on them.
  void WaitForBatch();
  void WaitUntilIdle();
  // Rounds ended so far (ended by their last size, not by a busy turn).
  uint32_t GetNumReleasesDone() const;
  // Bytes of resident pages given back so far.
  uint64_t GetNumBytesGivenBack() const;
  // Blocks the round holds now (tests).
  size_t GetNumBlocksKept() const { return kept_.size(); }
  // Whether a round is asked for or running.
  bool IsReleaseDue() const { return due_ || running_; }

 private:
  struct Block {
    void* address;
    size_t bytes;
  };

  void CollectBatch();
  bool IsBatchOut() const;
  void Step(uint64_t now);
  void EndRound();
  bool StartThread();
  void Run();

  // The loop's side.
  const FreshBatchTest isFresh_;
  bool due_ = false;
  bool running_ = false;
  bool freeing_ = false;  // the round's last steps: its blocks go back to the allocator
  size_t sizeIndex_ = 0;
  uint64_t busyUntil_ = 0;  // when the loop's last busy wait ended
  uint64_t nextStep_ = 0;
  std::vector<Block> kept_;

  // Shared with the thread.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool threadFailed_ = false;
  std::vector<Block> batch_;  // with the thread while batchGiven_ and not batchDone_
  bool batchGiven_ = false;
  bool batchDone_ = false;
  bool batchHadResidentPages_ = false;
  bool wholeReleasePending_ = false;
  bool wholeReleaseRunning_ = false;
  bool stopping_ = false;
  uint64_t bytesGivenBack_ = 0;
  uint32_t numDone_ = 0;
};

}  // namespace kit

#endif
