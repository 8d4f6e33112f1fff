// Two writers, each with its own handles on one log, rotate it together on Windows: the lock
// (LockFileEx) excludes them, and a file open in one may be renamed by the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin/SharedLogFile.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFileSize = 16 * 1024;
constexpr size_t kMaxRotatedFiles = 9;
constexpr int kLinesPerWriter = 400;
constexpr size_t kLineSize = 100;
// The index of each writer's last line, written when both are done with the others.
constexpr int kLastLineIndex = 999999;
// The writers wait for each other as long as it takes: a rotation under wine on a loaded machine
// can outlast the logger's own wait, and this test is about rotating together under the lock.
constexpr std::chrono::minutes kLockWait{5};

std::string lineOf(char tag, int index) {
  char text[kLineSize + 1];
  std::snprintf(text, sizeof text, "%c %06d ", tag, index);
  std::string line(text);
  line.resize(kLineSize - 1, 'x');
  return line + "\n";
}

TEST(SharedLogFileWindowsTest, TwoWritersRotateOneLogTogether) {
  const fs::path folder = fs::temp_directory_path() / "orvane-shared-log-test";
  fs::remove_all(folder);
  ASSERT_TRUE(fs::create_directories(folder));
  const std::string path = (folder / "Orvane.log").u8string();
  {
    SharedLogFile first(path, kMaxFileSize, kMaxRotatedFiles, kLockWait);
    SharedLogFile second(path, kMaxFileSize, kMaxRotatedFiles, kLockWait);
    ASSERT_TRUE(first.isOpen() && second.isOpen());
    const auto writeAll = [](SharedLogFile& file, char tag) {
      for (int i = 0; i < kLinesPerWriter; ++i) {
        const std::string line = lineOf(tag, i);
        ASSERT_TRUE(file.write(line.data(), line.size()));
      }
    };
    std::thread a([&] { writeAll(first, 'A'); });
    std::thread b([&] { writeAll(second, 'B'); });
    a.join();
    b.join();
    // Then each its last line, A first: both go to the file that is current then.
    const std::string lastOfA = lineOf('A', kLastLineIndex);
    const std::string lastOfB = lineOf('B', kLastLineIndex);
    ASSERT_TRUE(first.write(lastOfA.data(), lastOfA.size()));
    ASSERT_TRUE(second.write(lastOfB.data(), lastOfB.size()));
  }

  std::map<char, int> linesOfTag;
  std::vector<std::string> current;
  std::vector<std::string> previous;
  for (size_t n = kMaxRotatedFiles + 1; n-- > 0;) {
    const std::string name = SharedLogFile::rotatedFileName(path, n);
    if (!fs::exists(fs::u8path(name))) continue;
    const auto size = static_cast<size_t>(fs::file_size(fs::u8path(name)));
    EXPECT_LE(size, kMaxFileSize) << name;
    if (n > 0) {
      EXPECT_GT(size + kLineSize, kMaxFileSize) << name << " rotated before it was full";
    }
    std::ifstream stream(fs::u8path(name));
    for (std::string line; std::getline(stream, line);) {
      ASSERT_EQ(line.size(), kLineSize - 1) << name << ": " << line;
      ++linesOfTag[line[0]];
      if (n == 1) previous.push_back(line + "\n");
      if (n == 0) current.push_back(line + "\n");
    }
  }
  EXPECT_EQ(linesOfTag['A'], kLinesPerWriter + 1);
  EXPECT_EQ(linesOfTag['B'], kLinesPerWriter + 1);
  // Both writers' last lines are in the one current file; only where A's last line filled it
  // has B's last line begun a new one.
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.back(), lineOf('B', kLastLineIndex));
  if (current.size() == 1) {
    ASSERT_FALSE(previous.empty());
    EXPECT_EQ(previous.back(), lineOf('A', kLastLineIndex));
  } else {
    EXPECT_EQ(current[current.size() - 2], lineOf('A', kLastLineIndex));
  }
  fs::remove_all(folder);
}

}  // namespace
