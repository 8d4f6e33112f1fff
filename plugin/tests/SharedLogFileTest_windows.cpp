// Two writers, each with its own handles on one log, rotate it together on Windows: the lock
// (LockFileEx) excludes them, and a file open in one may be renamed by the other.
#include <gtest/gtest.h>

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
    SharedLogFile first(path, kMaxFileSize, kMaxRotatedFiles);
    SharedLogFile second(path, kMaxFileSize, kMaxRotatedFiles);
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
  }

  std::map<char, int> linesOfTag;
  std::vector<std::string> current;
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
      if (n == 0) current.push_back(line);
    }
  }
  EXPECT_EQ(linesOfTag['A'], kLinesPerWriter);
  EXPECT_EQ(linesOfTag['B'], kLinesPerWriter);
  // Both writers' last lines are in the one current file.
  for (char tag : {'A', 'B'}) {
    const std::string last = lineOf(tag, kLinesPerWriter - 1);
    bool found = false;
    for (const std::string& line : current) found |= line + "\n" == last;
    EXPECT_TRUE(found) << tag;
  }
  fs::remove_all(folder);
}

}  // namespace
