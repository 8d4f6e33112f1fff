#ifndef KIT_SUPPORT_MUTEX_H
#define KIT_SUPPORT_MUTEX_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kit/support/Status.h"

namespace kit {

// A recursive mutex: the thread that holds it may lock it again and must unlock it as often.
// Unlock by a thread that does not hold it is refused with "Bad Object" instead of corrupting
// the lock. Lock and Unlock are const so that const objects can guard their mutable state.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Status Lock() const;
  // True when the lock was taken (or was already held by this thread).
  bool TryLock() const;
  Status Unlock() const;

  bool IsLockedByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void NoteLocked() const;

  mutable std::recursive_mutex mutex_;
  // Written only by the holder; read by other threads only to learn that they are not it.
  mutable std::atomic<std::thread::id> owner_{};
  mutable uint32_t depth_ = 0;
};

// Holds a Mutex for the life of a scope.
class MutexGuard {
 public:
  explicit MutexGuard(const Mutex& mutex) : mutex_(mutex) { (void)mutex_.Lock(); }
  ~MutexGuard() { (void)mutex_.Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  const Mutex& mutex_;
};

}  // namespace kit

#endif
