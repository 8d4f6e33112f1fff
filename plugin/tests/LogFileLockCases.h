#ifndef PLUGIN_TESTS_LOGFILELOCKCASES_H
#define PLUGIN_TESTS_LOGFILELOCKCASES_H

// The lock's cases, one set for both platforms: included by LogFileLockTest.cpp in the plug-in's
// test program and by LogFileLockTest_windows.cpp in the Windows one. Another LogFileLock over
// the same lock file stands for another process: the lock belongs to the open file (flock) or
// the handle (LockFileEx), not to the process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "plugin/LogFileLock.h"
#include "plugin/tests/FakeLockWaitClock.h"

namespace log_file_lock_cases {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class LockFolder {
 public:
  explicit LockFolder(const char* name) : folder(fs::temp_directory_path() / name) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~LockFolder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::string lockPath() const { return (folder / "Orvane.log.lock").u8string(); }
  fs::path folder;
};

TEST(LogFileLockTest, TryingTheLockTakesItOrSaysItIsBusy) {
  struct Case {
    const char* name;
    bool heldElsewhere;
    milliseconds wait;
    LogFileLock::Attempt expected;
  };
  const Case cases[] = {
      {"a free lock with no wait", false, milliseconds(0), LogFileLock::Attempt::taken},
      {"a free lock with a long wait", false, milliseconds(60000), LogFileLock::Attempt::taken},
      {"a held lock with no wait", true, milliseconds(0), LogFileLock::Attempt::busy},
      {"a held lock for a short wait", true, milliseconds(20), LogFileLock::Attempt::busy},
  };
  for (const Case& c : cases) {
    LockFolder folder("orvane-log-lock-cases");
    LogFileLock holder(folder.lockPath());
    if (c.heldElsewhere) {
      ASSERT_EQ(holder.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken) << c.name;
    }
    LogFileLock tried(folder.lockPath());
    EXPECT_EQ(tried.tryLockFor(c.wait), c.expected) << c.name;
    if (c.expected == LogFileLock::Attempt::taken) tried.unlock();
    if (c.heldElsewhere) holder.unlock();
  }
}

// A lock held for the whole wait is given up on when the wait is over, not a pause later. The
// holder lets go after twice the pauses the wait may take, so a wait without its bound fails
// instead of hanging.
TEST(LogFileLockTest, AWaitForALockHeldThroughoutEndsAtItsBound) {
  const milliseconds waits[] = {milliseconds(1), milliseconds(20), milliseconds(50),
                                milliseconds(60000)};
  for (const milliseconds wait : waits) {
    LockFolder folder("orvane-log-lock-bound");
    LogFileLock holder(folder.lockPath());
    ASSERT_EQ(holder.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken);
    bool heldOn = true;
    FakeLockWaitClock clock([&] {
      if (heldOn && clock.numPauses() > 2 * (wait / LogFileLock::kLongestPollPause) + 100) {
        holder.unlock();
        heldOn = false;
      }
    });
    LogFileLock tried(folder.lockPath());
    EXPECT_EQ(tried.tryLockFor(wait), LogFileLock::Attempt::busy) << wait.count() << " ms";
    EXPECT_EQ(clock.waited().count(), std::chrono::microseconds(wait).count())
        << "microseconds waited, for a wait of " << wait.count() << " ms";
    if (heldOn) holder.unlock();
  }
}

TEST(LogFileLockTest, ALockGivenBackDuringTheWaitIsTaken) {
  LockFolder folder("orvane-log-lock-given-back");
  LogFileLock holder(folder.lockPath());
  ASSERT_EQ(holder.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken);
  LogFileLock waiting(folder.lockPath());
  // The holder lets go while the other waits (or just before): either way it is taken, long
  // before the wait is over.
  std::thread release([&] { holder.unlock(); });
  EXPECT_EQ(waiting.tryLockFor(milliseconds(60000)), LogFileLock::Attempt::taken);
  release.join();
  waiting.unlock();
  EXPECT_EQ(holder.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken)
      << "the lock was given back";
  holder.unlock();
}

TEST(LogFileLockTest, ALockFileThatCannotBeMadeIsUnavailable) {
  LockFolder folder("orvane-log-lock-missing");
  LogFileLock lock((folder.folder / "no such folder" / "Orvane.log.lock").u8string());
  EXPECT_EQ(lock.tryLockFor(milliseconds(0)), LogFileLock::Attempt::unavailable);
}

}  // namespace log_file_lock_cases

#endif
