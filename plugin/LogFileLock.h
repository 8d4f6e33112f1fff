#ifndef PLUGIN_LOGFILELOCK_H
#define PLUGIN_LOGFILELOCK_H

#include <cstdint>
#include <string>

// An exclusive lock that processes sharing a log file take around each write and rotation, held
// on a lock file of its own beside the log (the log itself is renamed at rotation, so it cannot
// carry the lock). Two objects over the same lock file exclude each other even inside one
// process, as two copies of the plug-in in one host need.
//
// The lock file is made on first use and stays. Where it cannot be made (a read-only folder),
// lock() says so and the caller goes on without exclusion. Threads: one at a time (the owner
// serialises). Platform code in LogFileLock_posix.cpp (flock) and LogFileLock_windows.cpp
// (LockFileEx).
class LogFileLock {
 public:
  explicit LogFileLock(std::string lockFilePath);
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Waits for the lock; false when it could not be taken (then there is nothing to unlock).
  bool lock();
  void unlock();

 private:
  bool openLockFile();

  std::string path;
  static constexpr intptr_t kClosed = -1;
  intptr_t native = kClosed;  // a file descriptor or a Windows HANDLE
};

#endif
