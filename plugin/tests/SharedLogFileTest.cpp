// A log whose lock another writer keeps: lines still go in, and only a holder rotates.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/LogFileLock.h"
#include "plugin/SharedLogFile.h"
#include "plugin/tests/FakeLockWaitClock.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr size_t kMaxFileSize = 1024;
constexpr size_t kMaxRotatedFiles = 3;
// As short as a test may make it: the writer waits this once, not for every line.
constexpr milliseconds kShortLockWait{20};

// The running test's own folder: ctest runs each test as a process of its own, beside others.
class LogFolder {
 public:
  LogFolder()
      : folder(fs::temp_directory_path() /
               (std::string("orvane-shared-log-file-test-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~LogFolder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::string logPath() const { return (folder / "Orvane.log").u8string(); }
  fs::path folder;
};

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream stream(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string lineOf(int index) { return "line " + std::to_string(index) + std::string(90, 'x') + "\n"; }

TEST(SharedLogFileTest, LinesWrittenWhileTheLockIsHeldElsewhereGoInWithoutRotating) {
  LogFolder folder;
  SharedLogFile file(folder.logPath(), kMaxFileSize, kMaxRotatedFiles, kShortLockWait);
  ASSERT_TRUE(file.isOpen());
  // Nearly full: the next lines would rotate it, were the lock free.
  int written = 0;
  while (static_cast<size_t>(written + 1) * lineOf(0).size() <= kMaxFileSize) {
    const std::string line = lineOf(written++);
    ASSERT_TRUE(file.write(line.data(), line.size()));
  }
  LogFileLock elsewhere(folder.logPath() + ".lock");
  ASSERT_EQ(elsewhere.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken);

  for (int i = 0; i < 20; ++i) {
    const std::string line = lineOf(written++);
    ASSERT_TRUE(file.write(line.data(), line.size()));
  }
  EXPECT_EQ(linesOf(folder.logPath()).size(), static_cast<size_t>(written))
      << "every line in the one current file";
  EXPECT_FALSE(fs::exists(SharedLogFile::rotatedFileName(folder.logPath(), 1)))
      << "rotated without the lock";

  // Once the lock is free again the file is rotated as usual.
  elsewhere.unlock();
  const std::string last = lineOf(written++);
  ASSERT_TRUE(file.write(last.data(), last.size()));
  EXPECT_TRUE(fs::exists(SharedLogFile::rotatedFileName(folder.logPath(), 1)));
  EXPECT_EQ(linesOf(folder.logPath()), std::vector<std::string>{last.substr(0, last.size() - 1)});
}

// A lock kept elsewhere costs the writer one wait: the lines after the wait that timed out try
// it once, without waiting, until they find it free; after that a busy lock is waited for again.
TEST(SharedLogFileTest, AfterAWaitThatTimedOutLinesTryTheLockOnceUntilItIsFree) {
  LogFolder folder;
  FakeLockWaitClock clock;
  SharedLogFile file(folder.logPath(), 1024 * 1024, kMaxRotatedFiles, SharedLogFile::kLockWait);
  ASSERT_TRUE(file.isOpen());
  LogFileLock elsewhere(folder.logPath() + ".lock");
  ASSERT_EQ(elsewhere.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken);
  int written = 0;
  const auto writeLine = [&] {
    const std::string line = lineOf(written++);
    ASSERT_TRUE(file.write(line.data(), line.size()));
  };

  writeLine();
  const int64_t oneWait = std::chrono::microseconds(SharedLogFile::kLockWait).count();
  EXPECT_EQ(clock.waited().count(), oneWait) << "the first line waits for the lock";
  for (int i = 0; i < 20; ++i) writeLine();
  EXPECT_EQ(clock.waited().count(), oneWait) << "a line after the wait waited again";

  elsewhere.unlock();
  writeLine();
  ASSERT_EQ(elsewhere.tryLockFor(milliseconds(0)), LogFileLock::Attempt::taken);
  writeLine();
  EXPECT_EQ(clock.waited().count(), 2 * oneWait)
      << "once taken, the lock is waited for again when it is busy";
  elsewhere.unlock();
  EXPECT_EQ(linesOf(folder.logPath()).size(), static_cast<size_t>(written)) << "no line lost";
}

}  // namespace
