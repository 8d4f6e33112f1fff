#ifndef ORVANE_TESTING_SUPPORT_LOGCAPTURE_H
#define ORVANE_TESTING_SUPPORT_LOGCAPTURE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/support/Log.h"

namespace orvane {
namespace testing {

// Collects the kit's log lines for the life of a test scope:
//
//   orvane::testing::LogCapture log;              // captures every level while alive
//   DoSomethingThatFails();
//   EXPECT_TRUE(log.Contains(kit::LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"));
//
// Installs its own log callback and sets the callback level to captureLevel; the previous
// callback and level come back on destruction, so captures may nest. Lines from any thread are
// collected. The console is left as it is unless SilenceConsole() is called (for tests that
// provoke error lines on purpose), which lasts until the capture ends.
class LogCapture {
 public:
  struct Line {
    kit::LogLevel level;
    std::string text;
    std::string sourceFile;
    int sourceLine;
  };

  explicit LogCapture(kit::LogLevel captureLevel = kit::LogLevel::Trace)
      : previousLevel_(kit::GetCallbackLogLevel()) {
    previousCallback_ = kit::SetLogCallback([this](const kit::LogRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Line{record.level, record.text, record.sourceFile ? record.sourceFile : "",
                            record.sourceLine});
    });
    kit::SetCallbackLogLevel(captureLevel);
  }

  ~LogCapture() {
    kit::SetLogCallback(std::move(previousCallback_));
    kit::SetCallbackLogLevel(previousLevel_);
    if (consoleSilenced_) kit::SetConsoleLogLevel(previousConsoleLevel_);
  }

  void SilenceConsole() {
    if (!consoleSilenced_) previousConsoleLevel_ = kit::GetConsoleLogLevel();
    consoleSilenced_ = true;
    kit::SetConsoleLogLevel(kit::LogLevel::None);
  }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> GetLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Number of captured lines whose text contains `fragment` (at `level` when given).
  size_t Count(const std::string& fragment) const { return CountMatching(nullptr, fragment); }
  size_t Count(kit::LogLevel level, const std::string& fragment) const {
    return CountMatching(&level, fragment);
  }

  bool Contains(const std::string& fragment) const { return Count(fragment) > 0; }
  bool Contains(kit::LogLevel level, const std::string& fragment) const {
    return Count(level, fragment) > 0;
  }

  // True when a line's text is exactly `text` (at `level`).
  bool ContainsExactly(kit::LogLevel level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line& line : lines_) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  // All captured texts, one after the other: handy in failure messages.
  std::string Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const Line& line : lines_) all += line.text;
    return all;
  }

 private:
  size_t CountMatching(const kit::LogLevel* level, const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Line& line : lines_) {
      if (level != nullptr && line.level != *level) continue;
      if (line.text.find(fragment) != std::string::npos) ++count;
    }
    return count;
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  kit::LogCallback previousCallback_;
  kit::LogLevel previousLevel_;
  bool consoleSilenced_ = false;
  kit::LogLevel previousConsoleLevel_ = kit::LogLevel::Error;
};

}  // namespace testing
}  // namespace orvane

#endif
