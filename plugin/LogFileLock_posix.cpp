#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "plugin/LogFileLock.h"

LogFileLock::LogFileLock(std::string lockFilePath) : path(std::move(lockFilePath)) {}

LogFileLock::~LogFileLock() {
  if (native != kClosed) (void)::close(static_cast<int>(native));
}

bool LogFileLock::openLockFile() {
  if (native != kClosed) return true;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) return false;
  native = descriptor;
  return true;
}

LogFileLock::Attempt LogFileLock::tryLockOnce() {
  if (!openLockFile()) return Attempt::unavailable;
  // flock belongs to the open file, not the process: a second open of the same lock file in
  // this process finds it busy like any other.
  for (;;) {
    if (::flock(static_cast<int>(native), LOCK_EX | LOCK_NB) == 0) return Attempt::taken;
    if (errno == EWOULDBLOCK) return Attempt::busy;
    if (errno != EINTR) return Attempt::unavailable;
  }
}

void LogFileLock::unlock() {
  if (native != kClosed) (void)::flock(static_cast<int>(native), LOCK_UN);
}
