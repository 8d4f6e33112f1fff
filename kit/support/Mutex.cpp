/*
 * Tracks the owning thread and the lock depth beside a std::recursive_mutex, so Unlock can refuse
 * a caller that does not hold it.
 */
#include "kit/support/Mutex.h"

namespace kit {

Status Mutex::Lock() const {
  mutex_.lock();
  NoteLocked();
  return StatusOK;
}

bool Mutex::TryLock() const {
  if (!mutex_.try_lock()) return false;
  NoteLocked();
  return true;
}

Status Mutex::Unlock() const {
  if (!IsLockedByCurrentThread()) return BadObject;
  // The owner is cleared before the release, and only at the outermost unlock.
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
  return StatusOK;
}

void Mutex::NoteLocked() const {
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

}  // namespace kit
