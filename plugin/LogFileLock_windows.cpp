/*
 * Takes the log lock as a one-byte LockFileEx range on a handle that is opened once and kept, and
 * never blocks inside the system call.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <utility>

#include "plugin/LogFileLock.h"
#include "plugin/detail/WidePath_windows.h"

namespace {

HANDLE handleOf(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

LogFileLock::LogFileLock(std::string lockFilePath) : path(std::move(lockFilePath)) {}

LogFileLock::~LogFileLock() {
  if (native != kClosed) (void)CloseHandle(handleOf(native));
}

bool LogFileLock::openLockFile() {
  if (native != kClosed) return true;
  // OPEN_ALWAYS makes the lock file on first use; the share modes let other processes open it, and
  // delete or rename it, while this handle stays open.
  HANDLE opened = CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  native = reinterpret_cast<intptr_t>(opened);
  return true;
}

LogFileLock::Attempt LogFileLock::tryLockOnce() {
  if (!openLockFile()) return Attempt::unavailable;
  // Locks belong to the handle: a second handle on the lock file in this process finds it busy
  // too.
  OVERLAPPED start{};
  // Byte 0 (the OVERLAPPED offset is zero), length 1; the fail-immediately flag turns a held lock
  // into an error that the caller's polling retries.
  if (LockFileEx(handleOf(native), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &start) != 0) {
    return Attempt::taken;
  }
  const DWORD failure = GetLastError();
  // Any other error means no exclusion can be had, so the caller writes without the lock.
  return failure == ERROR_LOCK_VIOLATION || failure == ERROR_IO_PENDING ? Attempt::busy
                                                                        : Attempt::unavailable;
}

void LogFileLock::unlock() {
  if (native == kClosed) return;
  OVERLAPPED start{};
  (void)UnlockFileEx(handleOf(native), 0, 1, 0, &start);
}
