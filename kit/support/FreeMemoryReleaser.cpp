#include "kit/support/FreeMemoryReleaser.h"

#include <system_error>

#include "kit/support/FreeMemory.h"

namespace kit {

FreeMemoryReleaser::~FreeMemoryReleaser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FreeMemoryReleaser::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = false;
    lock.unlock();
    ReleaseFreeHeapMemory();
    lock.lock();
    ++numDone_;
  }
}

void FreeMemoryReleaser::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !running_; });
}

uint32_t FreeMemoryReleaser::GetNumReleasesDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return numDone_;
}

void FreeMemoryReleaser::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    ReleaseFreeHeapMemory();
    lock.lock();
    running_ = false;
    ++numDone_;
    changed_.notify_all();
  }
  // Asks left over at the end are dropped: nobody waits for them.
  pending_ = false;
  changed_.notify_all();
}

}  // namespace kit
