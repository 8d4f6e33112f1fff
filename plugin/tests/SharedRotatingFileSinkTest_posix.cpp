// Two processes write one log near its size limit: they rotate it together.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "plugin/SharedLogFile.h"
#include "plugin/SharedRotatingFileSink.h"

extern char** environ;

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;
constexpr long kLinesPerWriter = 2000;
// The index of the line each writer writes last, when the test asks for it.
constexpr int kLastLineIndex = 999999;
// "[pid N] A 000123 " and 80 x: a little over 100 bytes.
constexpr size_t kLongestLine = 120;
const std::regex kWriterLine(R"(^\[pid \d+\] ([ABP]) (\d{6}) x{80}$)");

class TemporaryFolder {
 public:
  TemporaryFolder() : folder(juce::File::createTempFile("shared-log").withFileExtension("")) {
    (void)folder.createDirectory();
  }
  ~TemporaryFolder() { (void)folder.deleteRecursively(); }
  juce::File folder;
};

// A writer process (plugin_shared_log_writer), waiting for its start byte.
class Writer {
 public:
  Writer(const std::string& path, size_t maxRotatedFiles, const char* tag) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
      closePipe(toChild);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    const std::string maxSize = std::to_string(kMaxFileSize);
    const std::string maxRotated = std::to_string(maxRotatedFiles);
    const std::string lines = std::to_string(kLinesPerWriter);
    const char* argv[] = {ORVANE_SHARED_LOG_WRITER, path.c_str(), maxSize.c_str(),
                          maxRotated.c_str(), tag, lines.c_str(), nullptr};
    if (posix_spawn(&child, ORVANE_SHARED_LOG_WRITER, &actions, nullptr,
                    const_cast<char* const*>(argv), environ) != 0) {
      child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    (void)close(toChild[0]);
    (void)close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
  }
  ~Writer() {
    if (input >= 0) (void)close(input);
    if (output >= 0) (void)close(output);
    if (child > 0) (void)waitpid(child, nullptr, 0);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool started() const { return child > 0; }
  // Lets it write its lines, or its last line.
  void go() { (void)!write(input, "g", 1); }
  // Waits until it has written its lines.
  bool waitForItsLines() {
    char done = 0;
    return read(output, &done, 1) == 1;
  }
  // Waits for its exit; its status, -1 when it did not exit normally.
  int finish() {
    int status = 0;
    const pid_t waited = waitpid(child, &status, 0);
    child = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static void closePipe(int (&ends)[2]) {
    (void)close(ends[0]);
    (void)close(ends[1]);
  }

  pid_t child = -1;
  int input = -1;
  int output = -1;
};

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream stream(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The file nearly full before the writers start: the first rotations come at once, while both
// write.
void fillNearlyFull(const std::string& path) {
  std::ofstream stream(path);
  const std::string padding(80, 'x');
  size_t written = 0;
  for (int i = 0; written + 2 * kLongestLine < kMaxFileSize; ++i) {
    std::string index = std::to_string(i);
    index.insert(0, 6 - index.size(), '0');
    const std::string line = "[pid 1] P " + index + " " + padding + "\n";
    stream << line;
    written += line.size();
  }
}

TEST(SharedRotatingFileSinkTest, TwoProcessesRotateOneLogTogether) {
  struct Case {
    const char* name;
    size_t maxRotatedFiles;
    bool everyLineKept;
  };
  // Two writers add 2000 lines each (about four files' worth) to a nearly full file.
  const Case cases[] = {
      {"room for every generation", 9, true},
      {"older generations dropped", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder temporary;
    const std::string path =
        temporary.folder.getChildFile("Orvane.log").getFullPathName().toStdString();
    fillNearlyFull(path);
    const size_t prefilledLines = linesOf(path).size();
    {
      Writer a(path, c.maxRotatedFiles, "A");
      Writer b(path, c.maxRotatedFiles, "B");
      ASSERT_TRUE(a.started() && b.started());
      a.go();
      b.go();
      ASSERT_TRUE(a.waitForItsLines());
      ASSERT_TRUE(b.waitForItsLines());
      // Then each its last line, A first: both go to the file that is current then.
      a.go();
      ASSERT_EQ(a.finish(), 0);
      b.go();
      ASSERT_EQ(b.finish(), 0);
    }

    // Every file in the folder is the current one, a kept generation or the lock file.
    std::set<std::string> expectedNames = {"Orvane.log", "Orvane.log.lock"};
    for (size_t n = 1; n <= c.maxRotatedFiles; ++n) {
      const juce::File rotated(SharedLogFile::rotatedFileName(path, n));
      expectedNames.insert(rotated.getFileName().toStdString());
    }
    for (const juce::File& file :
         temporary.folder.findChildFiles(juce::File::findFiles, false, "*")) {
      EXPECT_EQ(expectedNames.count(file.getFileName().toStdString()), 1u)
          << file.getFileName();
    }

    // Oldest file first; each line whole; each file within the limit and each rotated one full:
    // a rotation happened only when the file on disk really was full.
    std::map<std::string, std::vector<int>> indicesByTag;
    std::vector<std::string> currentLines;
    std::vector<std::string> previousLines;
    size_t generations = 0;
    for (size_t n = c.maxRotatedFiles + 1; n-- > 0;) {
      const juce::File file(SharedLogFile::rotatedFileName(path, n));
      if (!file.existsAsFile()) continue;
      ++generations;
      EXPECT_LE(static_cast<size_t>(file.getSize()), kMaxFileSize) << file.getFileName();
      if (n > 0) {
        EXPECT_GT(static_cast<size_t>(file.getSize()) + kLongestLine, kMaxFileSize)
            << file.getFileName() << " was rotated before it was full";
      }
      const std::vector<std::string> lines = linesOf(file.getFullPathName().toStdString());
      for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kWriterLine))
            << file.getFileName() << ": " << line;
        const int index = std::stoi(match[2]);
        if (index != kLastLineIndex) indicesByTag[match[1]].push_back(index);
      }
      if (n == 1) previousLines = lines;
      if (n == 0) currentLines = lines;
    }
    if (!c.everyLineKept) {
      EXPECT_EQ(generations, c.maxRotatedFiles + 1) << "the writers filled every generation";
    }

    // Both writers' last lines are in the one current file; only where A's last line filled
    // it has B's last line begun a new one.
    ASSERT_FALSE(currentLines.empty());
    const auto isLastLineOf = [](const std::string& line, const char* tag) {
      return line.find(std::string("] ") + tag + " 999999 ") != std::string::npos;
    };
    EXPECT_TRUE(isLastLineOf(currentLines.back(), "B")) << currentLines.back();
    if (currentLines.size() == 1) {
      EXPECT_TRUE(isLastLineOf(previousLines.back(), "A")) << previousLines.back();
    } else {
      EXPECT_TRUE(isLastLineOf(currentLines[currentLines.size() - 2], "A"))
          << currentLines[currentLines.size() - 2];
    }

    // What is kept of each writer is an unbroken run up to its last line: only the oldest
    // lines fell away, no generation in between.
    for (const char* tag : {"A", "B"}) {
      const std::vector<int>& indices = indicesByTag[tag];
      // (A writer that finished early may have had all its lines in dropped generations.)
      for (size_t i = 0; i < indices.size(); ++i) {
        ASSERT_EQ(indices[i], static_cast<int>(kLinesPerWriter) - static_cast<int>(indices.size()) +
                                  static_cast<int>(i))
            << tag << " line " << i;
      }
      if (c.everyLineKept) {
        EXPECT_EQ(indices.size(), static_cast<size_t>(kLinesPerWriter)) << tag;
      }
    }
    if (c.everyLineKept) {
      EXPECT_EQ(indicesByTag["P"].size(), prefilledLines);
    }
  }
}

TEST(SharedRotatingFileSinkTest, LineBreaksInAMessageAreFoldedIntoOneLine) {
  struct Case {
    const char* name;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"no break", "one line", "one line"},
      {"newline", "first\nsecond", "first | second"},
      {"carriage return and newline", "User information: \r\n  Region: FR",
       "User information:  |   Region: FR"},
      {"carriage return alone", "a\rb", "a | b"},
      {"breaks at the end dropped", "parse error\n\r\n", "parse error"},
      {"two breaks in a row", "a\n\nb", "a |  | b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SharedRotatingFileSink::foldLineBreaks(c.message), c.line) << c.name;
  }
}

}  // namespace
