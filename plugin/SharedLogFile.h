#ifndef PLUGIN_SHAREDLOGFILE_H
#define PLUGIN_SHAREDLOGFILE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/AppendOnlyFile.h"
#include "plugin/LogFileLock.h"

// A log file that several processes (hosts, plug-in scanners) write and rotate together, so
// that after a rotation they all go on in the one current file and a rotation drops only the
// oldest file, once:
// - every write and every rotation happens under a lock shared by the processes (LogFileLock,
//   on "<file>.lock");
// - whether the file is full is decided by its real size on disk, which holds every process's
//   lines, not by what this process wrote;
// - a process that finds its open file is no longer the one at the path (another process
//   rotated it away) opens the current file before writing.
//
// Rotation keeps spdlog's names: "<name>.log" becomes "<name>.1.log", "<name>.1.log" becomes
// "<name>.2.log", and so on up to maxRotatedFiles; the oldest falls away. A rotation happens
// when a line would take a non-empty file past maxFileSize. Each line is one append, so lines of
// different processes never cut into each other.
//
// Failures: the constructor's open failure is reported by isOpen() and openError(). A rename
// that fails (on Windows, another program holding a rotated file open) leaves the files as they
// are and the line is written to the current file anyway: nothing is lost, and the next line
// tries again. Without a lock file the writes go on unlocked.
//
// A lock that stays busy for lockWait is given up on: the line is appended without it (and
// without rotating, which only a holder may do, so that no generation is dropped twice), and
// later lines try the lock once without waiting until they find it free again. A process
// stopped while holding the lock so costs the others one wait, not one for every line.
//
// Threads: one at a time; the spdlog sink around it serialises.
class SharedLogFile {
 public:
  // How long a write waits for the lock before writing without it. Long enough for a healthy
  // holder's write (microseconds) or rotation (a few renames, slower on a busy disk or under a
  // virus scanner); short enough that a holder stopped in a debugger costs little.
  static constexpr std::chrono::milliseconds kLockWait{50};

  SharedLogFile(std::string path, size_t maxFileSize, size_t maxRotatedFiles,
                std::chrono::milliseconds lockWait = kLockWait);

  bool isOpen() const { return file.isOpen(); }
  const std::string& openError() const { return error; }

  // Appends the bytes (whole lines), rotating first when they would overfill the file.
  bool write(const char* data, size_t size);

  // "<folder>/<name>.<index>.<extension>" for index > 0, the path itself for 0.
  static std::string rotatedFileName(const std::string& logPath, size_t index);

 private:
  bool reopen();
  void rotate();
  // Tries the lock, for lockWait unless the last try found it held for that long.
  LogFileLock::Attempt takeLock();

  const std::string path;
  const size_t maxFileSize;
  const size_t maxRotatedFiles;
  const std::chrono::milliseconds lockWait;
  bool lockWaitTimedOut = false;
  LogFileLock lock;
  AppendOnlyFile file;
  std::string error;
};

#endif
