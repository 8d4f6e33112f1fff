#include "plugin/SharedLogFile.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockFileSuffix = ".lock";
// Where the current file waits during a rotation, under the lock.
constexpr const char* kRotatingSuffix = ".rotating";

fs::path fileSystemPath(const std::string& utf8) { return fs::u8path(utf8); }

// Holds the lock for one write, when it could be taken.
class ScopedLogLock {
 public:
  ScopedLogLock(LogFileLock& fileLock, LogFileLock::Attempt attempt)
      : target(fileLock), outcome(attempt) {}
  ~ScopedLogLock() {
    if (outcome == LogFileLock::Attempt::taken) target.unlock();
  }
  ScopedLogLock(const ScopedLogLock&) = delete;
  ScopedLogLock& operator=(const ScopedLogLock&) = delete;

  // Rotating is for a holder, or for a process that no lock can exclude: one that merely found
  // the lock busy leaves the files to its holder.
  bool mayRotate() const { return outcome != LogFileLock::Attempt::busy; }

 private:
  LogFileLock& target;
  const LogFileLock::Attempt outcome;
};

}  // namespace

SharedLogFile::SharedLogFile(std::string filePath, size_t maxSize, size_t maxRotated,
                             std::chrono::milliseconds wait)
    : path(std::move(filePath)),
      maxFileSize(maxSize),
      maxRotatedFiles(maxRotated),
      lockWait(wait),
      lock(path + kLockFileSuffix) {
  const ScopedLogLock locked(lock, takeLock());
  (void)reopen();
}

LogFileLock::Attempt SharedLogFile::takeLock() {
  const LogFileLock::Attempt attempt =
      lock.tryLockFor(lockWaitTimedOut ? std::chrono::milliseconds(0) : lockWait);
  lockWaitTimedOut = attempt == LogFileLock::Attempt::busy;
  return attempt;
}

std::string SharedLogFile::rotatedFileName(const std::string& logPath, size_t index) {
  if (index == 0) return logPath;
  const size_t slash = logPath.find_last_of("/\\");
  const size_t dot = logPath.rfind('.');
  // A dot in a folder's name or at the start of the file's name is no extension.
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= nameStart) return logPath + "." + std::to_string(index);
  return logPath.substr(0, dot) + "." + std::to_string(index) + logPath.substr(dot);
}

bool SharedLogFile::reopen() {
  error.clear();
  return file.open(path, error);
}

bool SharedLogFile::write(const char* data, size_t size) {
  const ScopedLogLock locked(lock, takeLock());
  // Another process rotated the file this one had open: the current file is the one to write.
  if (!file.isOpen() || !file.isAt(path)) {
    if (!reopen()) return false;
  }
  const int64_t current = file.size();
  if (locked.mayRotate() && current > 0 && static_cast<uint64_t>(current) + size > maxFileSize) {
    rotate();
  }
  return file.isOpen() && file.append(data, size);
}

void SharedLogFile::rotate() {
  file.close();
  // The current file moves aside first: when that fails (on Windows a program may hold it open
  // without letting it be renamed), the older files stay as they are, so that trying again at
  // the next line never drops a generation twice.
  std::error_code failed;
  const fs::path moving = fileSystemPath(path + kRotatingSuffix);
  fs::rename(fileSystemPath(path), moving, failed);
  if (!failed) {
    std::error_code ignored;
    for (size_t index = maxRotatedFiles; index >= 2; --index) {
      const fs::path older = fileSystemPath(rotatedFileName(path, index - 1));
      if (!fs::exists(older, ignored)) continue;
      const fs::path target = fileSystemPath(rotatedFileName(path, index));
      fs::remove(target, ignored);
      fs::rename(older, target, ignored);
    }
    if (maxRotatedFiles == 0) {
      fs::remove(moving, ignored);
    } else {
      const fs::path newest = fileSystemPath(rotatedFileName(path, 1));
      fs::remove(newest, ignored);
      fs::rename(moving, newest, ignored);
    }
  }
  (void)reopen();
}
