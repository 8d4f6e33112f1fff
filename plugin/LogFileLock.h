#ifndef PLUGIN_LOGFILELOCK_H
#define PLUGIN_LOGFILELOCK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// An exclusive lock that processes sharing a log file take around each write and rotation, held
// on a lock file of its own beside the log (the log itself is renamed at rotation, so it cannot
// carry the lock). Two objects over the same lock file exclude each other even inside one
// process, as two copies of the plug-in in one host need.
//
// Nobody waits for it for ever: a process stopped while holding it (a host halted in a
// debugger) would otherwise stop every other process's log. tryLockFor waits at most the time
// it is given, polling, and then says the lock is busy.
//
// The lock file is made on first use and stays. Where it cannot be made (a read-only folder),
// tryLockFor says the lock is unavailable and the caller goes on without exclusion. Threads: one
// at a time (the owner serialises). Platform code in LogFileLock_posix.cpp (flock) and
// LogFileLock_windows.cpp (LockFileEx), the waiting in LogFileLock.cpp.
class LogFileLock {
 public:
  enum class Attempt {
    taken,       // held now: unlock() gives it back
    busy,        // another holder kept it for the whole wait
    unavailable  // no lock file to lock: there is no exclusion to be had
  };

  // While the lock is busy, the pause between two tries grows from the first to the longest:
  // a writer holds it for microseconds, a rotation for a few milliseconds.
  static constexpr std::chrono::microseconds kFirstPollPause{100};
  static constexpr std::chrono::microseconds kLongestPollPause{2000};

  explicit LogFileLock(std::string lockFilePath);
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Takes the lock, trying until it is free or wait has passed (a wait of zero tries once).
  Attempt tryLockFor(std::chrono::milliseconds wait);
  void unlock();

  // What every lock's wait reads the time from and pauses with: the steady clock and a real
  // sleep, unless a test gives its own (empty functions restore them). Set while no lock waits.
  using WaitClock = std::function<std::chrono::steady_clock::time_point()>;
  using WaitPause = std::function<void(std::chrono::microseconds)>;
  static void setWaitClock(WaitClock clock, WaitPause pause);

 private:
  bool openLockFile();
  Attempt tryLockOnce();

  std::string path;
  static constexpr intptr_t kClosed = -1;
  intptr_t native = kClosed;  // a file descriptor or a Windows HANDLE
};

#endif
