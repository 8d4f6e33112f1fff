#ifndef KIT_SUPPORT_FREEMEMORYRELEASER_H
#define KIT_SUPPORT_FREEMEMORYRELEASER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kit {

// Gives freed memory back to the system (ReleaseFreeHeapMemory) on a thread of its own, so that
// the thread that asks never waits for it: how long a release takes is up to the heap, not up
// to the asker. Asks made while a release runs are gathered into one more release after it.
//
// The thread starts at the first ask and ends with the object, which waits for a release in
// progress (never for one only asked). Where no thread can be started the release runs on the
// asker's thread, as the only way to give the memory back at all.
//
// Threads: Request, WaitUntilIdle and the destructor from the owner's thread; the release runs
// on the object's own.
class FreeMemoryReleaser {
 public:
  FreeMemoryReleaser() = default;
  ~FreeMemoryReleaser();
  FreeMemoryReleaser(const FreeMemoryReleaser&) = delete;
  FreeMemoryReleaser& operator=(const FreeMemoryReleaser&) = delete;

  // Asks for a release and returns at once.
  void Request();
  // Returns once every release asked for so far has ended (tests; no loop should wait on it).
  void WaitUntilIdle();
  // Releases ended so far.
  uint32_t GetNumReleasesDone() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  uint32_t numDone_ = 0;
};

}  // namespace kit

#endif
