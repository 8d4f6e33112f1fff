#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plugin/DebuggerSink.h"
#include "plugin/LogFileLock.h"
#include "plugin/Logging.h"
#include "plugin/PluginInstanceRegistry.h"
#include "plugin/PluginLogger.h"
#include "plugin/QueuedLogger.h"
#include "plugin/SenderPluginContext.h"
#include "plugin/SettingsDatabase.h"
#include "plugin/SpdLogCallback.h"
#include "plugin/UserConfig.h"
#include "plugin/tests/PluginLogCapture.h"
#include "testing/support/FakeClock.h"
#include "testing/support/ThreadNames_posix.h"

namespace {

class TemporaryFolder {
 public:
  TemporaryFolder() : folder(juce::File::createTempFile("logs").withFileExtension("")) {
    (void)folder.createDirectory();
  }
  ~TemporaryFolder() { (void)folder.deleteRecursively(); }
  juce::File folder;
};

PluginLogger::Options quietOptions(const juce::File& folder) {
  PluginLogger::Options options;
  options.folder = folder;
  options.console = false;
  return options;
}

// "2026-12-14 14:00:48.123456+00:00 [I] [pid 4242] text<padded>". The pattern asks for a width
// of 100; spdlog pads to at most 64 characters.
constexpr size_t kPaddedWidth = 64;
const std::regex kLinePattern(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2} \[[A-Z]\] \[pid \d+\] .{64,}$)");

std::string processTag() { return "[pid " + std::to_string(getpid()) + "] "; }

// The lines of a log file as written, split at each "\n" alone: a "\r" left in a line would
// show a message's own line break.
std::vector<std::string> fileLines(const juce::File& file) {
  std::ifstream stream(file.getFullPathName().toStdString());
  std::vector<std::string> result;
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// The lines of a text, split at each "\n".
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The process log from its first line: the rotated files, oldest first, then the current one.
// Tests that ran before in the same program may have logged enough to rotate the start lines
// out of the current file.
std::string processLogText(const juce::File& current) {
  std::string text;
  for (size_t n = PluginLogger::kMaxFiles; n >= 1; --n) {
    const juce::File rotated = current.getSiblingFile(
        current.getFileNameWithoutExtension() + "." + juce::String(n) + current.getFileExtension());
    if (rotated.existsAsFile()) text += rotated.loadFileAsString().toStdString();
  }
  return text + current.loadFileAsString().toStdString();
}

TEST(LoggingTest, ProcessLogFileIsInTheRoamingFolderAndStartsWithTheStartLines) {
  pluginLogger().flush();
  const juce::File file = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                              .getChildFile("Quenlow/Orvane/Orvane.log");
  ASSERT_TRUE(file.existsAsFile()) << file.getFullPathName();
  EXPECT_EQ(getLogFolder().getChildFile("Orvane.log"), file);

  const std::string text = processLogText(file);
  const std::string firstLine = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(firstLine, kLinePattern)) << firstLine;
  EXPECT_NE(firstLine.find("[I] " + processTag() + " ========== STARTING NEW LOG ========== "),
            std::string::npos)
      << firstLine;

  // Each part of the information blocks is a line of its own, with the time, level and pid.
  const std::vector<std::string> inOrder = {
      " ========== STARTING NEW LOG ========== ",
      "Logging to: (" + file.getFullPathName().toStdString() + ")",
      "Project version: v1.0.4",
      "User information: ",
      "  Region:           ",
      "  Language:         ",
      "  Display language: ",
      "System information:    ",
      "  OS:                  ",
      "  Memory size:         ",
      "  64bit (OS):          true",
      "Tracy disabled",
  };
  const std::vector<std::string> lines = textLines(text);
  size_t next = 0;
  for (const std::string& part : inOrder) {
    const std::string prefixed = "[I] " + processTag() + part;
    while (next < lines.size() && lines[next].find(prefixed) == std::string::npos) ++next;
    ASSERT_LT(next, lines.size()) << "missing or out of order: " << part;
    EXPECT_TRUE(std::regex_match(lines[next], kLinePattern)) << lines[next];
    ++next;
  }
}

TEST(LoggingTest, EveryLineOfTheProcessLogCarriesTimeLevelAndPid) {
  pluginLogger().flush();
  const std::string text = processLogText(getLogFolder().getChildFile("Orvane.log"));
  const std::vector<std::string> lines = textLines(text);
  ASSERT_GE(lines.size(), 20u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST(LoggingTest, AMessageOfSeveralLinesIsOneLineOfTheFile) {
  TemporaryFolder temporary;
  PluginLogger logger(quietOptions(temporary.folder));
  logger.get().error("Couldn't read the configuration file: Error while parsing\n(line 2)\n");
  logger.get().info("part one\r\npart two");
  logger.get().flush();
  const std::vector<std::string> lines = fileLines(logger.getLogFile());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
  EXPECT_NE(lines[0].find(processTag() + "Couldn't read the configuration file: Error while "
                                         "parsing | (line 2)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(processTag() + "part one | part two"), std::string::npos) << lines[1];
}

TEST(LoggingTest, LinesFollowThePattern) {
  TemporaryFolder temporary;
  PluginLogger logger(quietOptions(temporary.folder));
  logger.get().warn("short line");
  logger.get().error("{} and {}", 1, "two");
  logger.get().flush();
  const std::vector<std::string> lines = fileLines(logger.getLogFile());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
  // The process id tells apart the lines of processes that share the file.
  EXPECT_NE(lines[0].find(" [W] " + processTag() + "short line"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" [E] " + processTag() + "1 and two"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[0].substr(lines[0].find("short line")).size(), kPaddedWidth);
}

TEST(LoggingTest, FileNameHasUnderscoresForSpaces) {
  EXPECT_EQ(PluginLogger::makeLogFilePath(juce::File("/tmp/a b"), "Orvane sender"),
            "/tmp/a b/Orvane_sender.log");
}

TEST(LoggingTest, TheFlushThreadCarriesItsName) {
  const std::vector<std::string> before = orvane::testing::threadNamesOfThisProcess();
  const std::vector<std::string> expected(
      static_cast<size_t>(std::count(before.begin(), before.end(), "LogFlush")) + 1, "LogFlush");
  TemporaryFolder temporary;
  PluginLogger logger(quietOptions(temporary.folder));
  // It names itself at its first flush, a second after the logger was made.
  const std::vector<std::string> names =
      orvane::testing::waitForThreadNames(expected, std::chrono::seconds(20));
  EXPECT_EQ(static_cast<size_t>(std::count(names.begin(), names.end(), "LogFlush")),
            expected.size());
}

TEST(LoggingTest, FileRotatesAndNeverMoreThanTenFilesExist) {
  EXPECT_EQ(PluginLogger::kMaxFileSize, 5242880u);
  EXPECT_EQ(PluginLogger::kMaxFiles, 9u);

  TemporaryFolder temporary;
  PluginLogger::Options options = quietOptions(temporary.folder);
  options.maxFileSize = 4096;  // the rotation rule with small files
  PluginLogger logger(options);
  // The log files: the lock file the processes share beside them is none.
  const auto logFiles = [&] {
    return temporary.folder.findChildFiles(juce::File::findFiles, false, "*.log").size();
  };
  // Counted while the files fill up, not only at the end.
  int mostFiles = 0;
  for (int i = 0; i < 2000; ++i) {
    logger.get().info("line {}", i);
    if (i % 20 == 0) {
      logger.get().flush();
      mostFiles = std::max(mostFiles, logFiles());
    }
  }
  logger.get().flush();

  const juce::Array<juce::File> files =
      temporary.folder.findChildFiles(juce::File::findFiles, false, "*.log");
  EXPECT_EQ(files.size(), 10) << "the current file and nine older ones";
  EXPECT_EQ(mostFiles, 10);
  for (const juce::File& file : files) EXPECT_LE(file.getSize(), 4096) << file.getFileName();
  EXPECT_TRUE(temporary.folder.getChildFile("Orvane.1.log").existsAsFile());
  EXPECT_TRUE(temporary.folder.getChildFile("Orvane.9.log").existsAsFile());
  EXPECT_FALSE(temporary.folder.getChildFile("Orvane.10.log").existsAsFile());
  EXPECT_TRUE(temporary.folder.getChildFile("Orvane.log").loadFileAsString().contains("line 1999"));
}

TEST(LoggingTest, UnwritableFolderLogsWithoutTheFileAndSaysSo) {
  TemporaryFolder temporary;
  const juce::File blocked = temporary.folder.getChildFile("blocked");
  ASSERT_TRUE(blocked.replaceWithText("a file where the log folder should be"));
  PluginLogger::Options options;
  options.folder = blocked.getChildFile("Orvane");
  ::testing::internal::CaptureStdout();
  std::unique_ptr<PluginLogger> logger;
  EXPECT_NO_THROW(logger = std::make_unique<PluginLogger>(options));
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->getLogFile(), juce::File());
  EXPECT_NE(console.find("Logging without a log file"), std::string::npos) << console;
  EXPECT_EQ(logger->get().sinks().size(), 3u);
}

TEST(LoggingTest, AnotherLoggerNamedDefaultDoesNotGetInTheWay) {
  auto foreign = std::make_shared<spdlog::logger>("default");
  spdlog::register_logger(foreign);
  TemporaryFolder first;
  TemporaryFolder second;
  EXPECT_NO_THROW({
    PluginLogger one(quietOptions(first.folder));
    PluginLogger two(quietOptions(second.folder));  // a second copy of the plug-in
    one.get().info("one");
    two.get().info("two");
  });
  EXPECT_EQ(spdlog::get("default"), foreign);
  EXPECT_EQ(&spdlog::default_logger_raw()->name(), &spdlog::default_logger_raw()->name());
  EXPECT_NE(&pluginLogger(), foreign.get());
  spdlog::drop("default");
}

TEST(LoggingTest, DebuggerSinkIsSilentWithoutADebugger) {
  if (juce::Process::isRunningUnderDebugger()) GTEST_SKIP() << "a debugger is attached";
  spdlog::logger logger("debugger only", std::make_shared<DebuggerSink>());
  ::testing::internal::CaptureStderr();
  logger.error("nobody is listening");
  logger.flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LoggingTest, InstanceLinesCountUpAndDown) {
  PluginInstanceRegistry registry;
  PluginLogCapture log;
  ASSERT_TRUE(log.isAttached());
  pluginInstanceAdded(registry);
  pluginInstanceAdded(registry);
  pluginInstanceRemoved(registry);
  pluginInstanceRemoved(registry);
  EXPECT_EQ(log.matching("plugin instance"),
            (std::vector<std::string>{"Added plugin instance (now 1 total)",
                                      "Added plugin instance (now 2 total)",
                                      "Removed plugin instance (1 left)",
                                      "Removed plugin instance (0 left)"}));
  EXPECT_EQ(log.matching("Running as standalone").size(), 2u);
  EXPECT_EQ(registry.numInstances.load(), 0);
}

TEST(LoggingTest, KitLinesAreForwardedUpToInfo) {
  initialiseKitLogging();
  initialiseKitLogging();  // once per process
  EXPECT_EQ(kit::GetConsoleLogLevel(), kit::LogLevel::None);
  PluginLogCapture log;
  KIT_LOG(kit::LogLevel::Info, "listener %d joined\n", 3);
  KIT_LOG(kit::LogLevel::Debug, "too chatty\n");
  KIT_LOG(kit::LogLevel::CriticalError, "gone wrong\n");
  KIT_LOG(kit::LogLevel::Warning, "in ");
  KIT_LOG(kit::LogLevel::Warning, "pieces\n");
  const std::vector<PluginLogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << "debug lines stay in the kit";
  EXPECT_EQ(lines[0].text, "AudioNet: listener 3 joined");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[1].text, "AudioNet: gone wrong");
  EXPECT_EQ(lines[1].level, spdlog::level::critical);
  EXPECT_EQ(lines[2].text, "AudioNet: in pieces");
  EXPECT_EQ(lines[2].level, spdlog::level::warn);
}

TEST(LoggingTest, KitLevelsMapOntoSpdLogLevels) {
  const std::pair<kit::LogLevel, spdlog::level::level_enum> cases[] = {
      {kit::LogLevel::CriticalError, spdlog::level::critical},
      {kit::LogLevel::Error, spdlog::level::err},
      {kit::LogLevel::Warning, spdlog::level::warn},
      {kit::LogLevel::Info, spdlog::level::info},
      {kit::LogLevel::Debug, spdlog::level::debug},
      {kit::LogLevel::Trace, spdlog::level::trace},
      {kit::LogLevel::None, spdlog::level::off},
      {static_cast<kit::LogLevel>(9), spdlog::level::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpdLogCallback::toSpdLogLevel(c.first), c.second) << static_cast<int>(c.first);
  }
}

// The plug-in's start-up path in a process whose home folder takes no files: logging, the
// settings database, the data-reporting settings, the user configuration and the registry all
// come up, without their files. Run in a child process so that the process-wide objects start
// there under that home.
TEST(LoggingDeathTest, PluginCodeStartsWithAReadOnlyHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const juce::File home = juce::File::createTempFile("readonly-home").withFileExtension("");
        (void)home.createDirectory();
        // Root ignores permissions: a file where ~/.config should be blocks everyone.
        (void)home.getChildFile(".config").replaceWithText("not a folder");
        (void)chmod(home.getFullPathName().toRawUTF8(), 0555);
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

        int failed = 0;
        spdlog::logger& logger = pluginLogger();
        logger.info("still logging");
        if (logger.sinks().size() != 3) failed |= 1;
        SettingsDatabase* database = getSettingsDatabase();
        if (database == nullptr || database->isOpen()) failed |= 2;
        SenderPluginContext context;
        context.getDataReportingSettings().pending.usageReporting = true;
        context.getDataReportingSettings().save();
        if (!getUserConfig().empty()) failed |= 4;
        pluginInstanceAdded(getPluginInstanceRegistry());
        pluginInstanceRemoved(getPluginInstanceRegistry());
        (void)chmod(home.getFullPathName().toRawUTF8(), 0755);
        (void)home.deleteRecursively();
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Another open file description on the log's lock file: flock excludes it like another process.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const juce::File& logFile)
      : lock(logFile.getFullPathName().toStdString() + ".lock") {
    taken = lock.tryLockFor(std::chrono::milliseconds(0)) == LogFileLock::Attempt::taken;
  }
  ~LockHeldElsewhere() { release(); }
  bool isHeld() const { return taken; }
  void release() {
    if (taken) lock.unlock();
    taken = false;
  }

 private:
  LogFileLock lock;
  bool taken = false;
};

// A wait no test lasts: the logging thread waits until the test lets the lock go.
constexpr std::chrono::milliseconds kWaitForTheTest = std::chrono::minutes(10);
// Short, for the tests where the logging thread gives up on the lock.
constexpr std::chrono::milliseconds kShortLockWait{20};

size_t countLinesContaining(const std::vector<std::string>& lines, const std::string& fragment) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(fragment) != std::string::npos;
  }));
}

size_t logWriterThreads() {
  const std::vector<std::string> names = orvane::testing::threadNamesOfThisProcess();
  return static_cast<size_t>(std::count(names.begin(), names.end(), QueuedLogger::kThreadName));
}

TEST(QueuedLoggerTest, ALineLoggedWhileTheLockIsHeldElsewhereReturnsBeforeItIsWritten) {
  TemporaryFolder temporary;
  PluginLogger::Options options = quietOptions(temporary.folder);
  options.lockWait = kWaitForTheTest;
  PluginLogger logger(options);
  LockHeldElsewhere holder(logger.getLogFile());
  ASSERT_TRUE(holder.isHeld());

  // Returns while the logging thread waits for the lock: the caller never does.
  logger.get().info("Sending stream to listener");
  logger.get().error("an error, flushed by the logging thread");
  EXPECT_FALSE(logger.getLogFile().loadFileAsString().contains("Sending stream"))
      << "written while the lock was held elsewhere";

  holder.release();
  logger.get().flush();
  const std::vector<std::string> lines = fileLines(logger.getLogFile());
  EXPECT_EQ(countLinesContaining(lines, "Sending stream to listener"), 1u);
  EXPECT_EQ(countLinesContaining(lines, "an error, flushed"), 1u);
}

TEST(QueuedLoggerTest, LinesReachTheFileWhileTheLockStaysHeldElsewhere) {
  TemporaryFolder temporary;
  PluginLogger::Options options = quietOptions(temporary.folder);
  options.lockWait = kShortLockWait;
  PluginLogger logger(options);
  LockHeldElsewhere holder(logger.getLogFile());
  ASSERT_TRUE(holder.isHeld());

  for (int i = 0; i < 50; ++i) logger.get().info("held line {}", i);
  logger.get().info("part one\npart two");
  // The logging thread waits once, then writes without the lock.
  logger.get().flush();
  const std::vector<std::string> lines = fileLines(logger.getLogFile());
  ASSERT_EQ(lines.size(), 51u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
  EXPECT_NE(lines[0].find(processTag() + "held line 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[50].find(processTag() + "part one | part two"), std::string::npos) << lines[50];
}

TEST(QueuedLoggerTest, AFullQueueDropsLinesWithoutBlockingAndTheLogSaysHowMany) {
  TemporaryFolder temporary;
  PluginLogger::Options options = quietOptions(temporary.folder);
  options.lockWait = kWaitForTheTest;
  options.queueCapacity = 8;
  PluginLogger logger(options);
  LockHeldElsewhere holder(logger.getLogFile());
  ASSERT_TRUE(holder.isHeld());

  // The logging thread waits for the lock with at most one line in hand; the queue holds 8.
  constexpr int kLines = 40;
  for (int i = 0; i < kLines; ++i) logger.get().info("burst line {:02}", i);
  holder.release();
  logger.get().flush();
  logger.get().info("after the burst");
  logger.get().flush();
  // A count still waiting for its second (the logging thread may have told one while the burst
  // went on) is told as the thread stops.
  logger.stopThreads();

  const std::vector<std::string> lines = fileLines(logger.getLogFile());
  const size_t written = countLinesContaining(lines, "burst line ");
  const size_t numCounts = countLinesContaining(lines, "log lines were left out");
  ASSERT_GE(numCounts, 1u);
  size_t dropped = 0;
  size_t reportAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = lines[i].find(" log lines were left out");
    if (at == std::string::npos) continue;
    EXPECT_NE(lines[i].find(" [W] "), std::string::npos) << lines[i];
    const size_t start = lines[i].rfind(' ', at - 1) + 1;
    dropped += std::stoul(lines[i].substr(start, at - start));
    reportAt = std::min(reportAt, i);
  }
  EXPECT_LE(written, 9u) << "more lines than the queue holds";
  // Every line is written or counted, and only lines are counted.
  EXPECT_EQ(written + dropped, static_cast<size_t>(kLines));
  // The newest lines made it: the oldest made room.
  EXPECT_EQ(countLinesContaining(lines, "burst line 39"), 1u);
  // The count comes where the lines are missing: after the line the logging thread had in hand
  // when the queue ran full, before the newest lines, which were queued after the missing ones.
  EXPECT_LE(reportAt, 1u);
  ASSERT_EQ(lines.size(), written + numCounts + 1);
  EXPECT_NE(lines[reportAt + 1].find("burst line "), std::string::npos) << lines[reportAt + 1];
  EXPECT_EQ(countLinesContaining(lines, "after the burst"), 1u);
}

TEST(QueuedLoggerTest, ShutdownWritesEveryQueuedLineAndEndsTheLoggingThread) {
  const size_t threadsBefore = logWriterThreads();
  TemporaryFolder temporary;
  PluginLogger::Options options = quietOptions(temporary.folder);
  options.lockWait = kShortLockWait;
  juce::File logFile;
  constexpr int kLines = 500;
  {
    PluginLogger logger(options);
    logFile = logger.getLogFile();
    // It names itself as it begins, a moment after the logger is made.
    const std::vector<std::string> names = orvane::testing::waitForThreadNames(
        std::vector<std::string>(threadsBefore + 1, QueuedLogger::kThreadName),
        std::chrono::seconds(20));
    EXPECT_EQ(static_cast<size_t>(
                  std::count(names.begin(), names.end(), QueuedLogger::kThreadName)),
              threadsBefore + 1);
    LockHeldElsewhere holder(logFile);
    ASSERT_TRUE(holder.isHeld());
    for (int i = 0; i < kLines; ++i) logger.get().info("queued line {}", i);
    // No flush: the logger goes with its lines still queued behind the held lock.
  }
  EXPECT_EQ(logWriterThreads(), threadsBefore);
  const std::vector<std::string> lines = fileLines(logFile);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  EXPECT_NE(lines.back().find("queued line 499"), std::string::npos) << lines.back();
}

// Records what the logging thread does with its lines and flushes.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Waits (bounded, for a failing test) until a flush has come after a line containing text.
  bool waitForFlushAfter(const std::string& text) {
    std::unique_lock<std::mutex> lock(events);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      const auto line = std::find(order.begin(), order.end(), text);
      return line != order.end() && std::find(line, order.end(), "flush") != order.end();
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    record(std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override { record("flush"); }

 private:
  void record(std::string event) {
    {
      std::lock_guard<std::mutex> lock(events);
      order.push_back(std::move(event));
    }
    changed.notify_all();
  }
  std::mutex events;
  std::condition_variable changed;
  std::vector<std::string> order;
};

TEST(QueuedLoggerTest, AnErrorIsFlushedByTheLoggingThreadWithoutAFlushCall) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = std::make_shared<QueuedLogger>("flushing", std::vector<spdlog::sink_ptr>{sink},
                                               spdlog::level::err);
  logger->info("ordinary");
  logger->error("urgent");
  EXPECT_TRUE(sink->waitForFlushAfter("urgent"));
}

// Records the lines the logging thread writes and the thread that writes each; while closed,
// holds the logging thread inside the next line until opened.
class GatedSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string text;
    std::thread::id writer;
  };

  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = false;
    }
    changed.notify_all();
  }
  // Waits (bounded, for a failing test) until a line waits at the closed gate.
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
  }
  // Waits (bounded, for a failing test) until a line containing fragment is written.
  bool waitForLine(const std::string& fragment) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(written.begin(), written.end(), [&](const Line& line) {
        return line.text.find(fragment) != std::string::npos;
      });
    });
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> result;
    for (const Line& line : lines()) result.push_back(line.text);
    return result;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::unique_lock<std::mutex> lock(mutex);
    held = closed;
    changed.notify_all();
    changed.wait(lock, [&] { return !closed; });
    held = false;
    written.push_back(
        {std::string(message.payload.data(), message.payload.size()), std::this_thread::get_id()});
    changed.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool held = false;
  std::vector<Line> written;
};

std::shared_ptr<QueuedLogger> gatedLogger(const std::shared_ptr<GatedSink>& sink,
                                          size_t queueCapacity) {
  return std::make_shared<QueuedLogger>("gated", std::vector<spdlog::sink_ptr>{sink},
                                        spdlog::level::off, queueCapacity);
}

std::string droppedCount(size_t count) {
  return std::to_string(count) +
         " log lines were left out: they came faster than the log file took them";
}

// A burst that overfills the queue while the logging thread is held in the sink by one line:
// the queue keeps the burst's newest capacity lines.
void logBurstBehindAHeldLine(QueuedLogger& logger, GatedSink& sink, const std::string& name,
                             size_t lines) {
  sink.close();
  logger.info("{} held", name);
  ASSERT_TRUE(sink.waitUntilHeld()) << name;
  for (size_t i = 0; i < lines; ++i) logger.info("{} {}", name, i);
  sink.open();
}

TEST(QueuedLoggerTest, ADroppedCountIsToldWithinItsSecondWithoutALaterLine) {
  orvane::testing::ScopedFakeClock clock;
  constexpr size_t kCapacity = 4;
  auto sink = std::make_shared<GatedSink>();
  auto logger = gatedLogger(sink, kCapacity);

  // The first count is told at once, where its lines are missing.
  logBurstBehindAHeldLine(*logger, *sink, "first", kCapacity + 2);
  logger->flush();
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"first held", droppedCount(2), "first 2",
                                                     "first 3", "first 4", "first 5"}));

  // A second count within the same second waits for its turn...
  logBurstBehindAHeldLine(*logger, *sink, "second", kCapacity + 3);
  logger->flush();
  EXPECT_EQ(countLinesContaining(sink->texts(), "left out"), 1u)
      << "two counts told within a second";

  // ... which comes when the second is over, with no line logged after the burst.
  clock.Advance(QueuedLogger::kDropCountIntervalMicros);
  ASSERT_TRUE(sink->waitForLine(droppedCount(3))) << "the second count was never told";
  const std::vector<std::string> texts = sink->texts();
  EXPECT_EQ(texts.back(), droppedCount(3));
  EXPECT_EQ(countLinesContaining(texts, "second "), 1u + kCapacity);
  EXPECT_EQ(logger->droppedLines(), 5u);
}

TEST(QueuedLoggerTest, AFlushWaitingBehindAFullQueueIsNeverCountedAsALine) {
  constexpr size_t kCapacity = 4;
  constexpr size_t kBurst = 10;
  auto sink = std::make_shared<GatedSink>();
  auto logger = gatedLogger(sink, kCapacity);

  sink->close();
  logger->info("held");
  ASSERT_TRUE(sink->waitUntilHeld());
  // The burst fills the queue behind this thread's flush, which waits for the lines before it.
  std::thread burst([&] {
    for (size_t i = 0; i < kBurst; ++i) logger->info("burst {}", i);
    sink->open();
  });
  logger->flush();
  burst.join();
  logger->info("after");
  logger->flush();

  const std::vector<std::string> texts = sink->texts();
  const size_t written = countLinesContaining(texts, "burst ");
  const auto count = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find(" log lines were left out") != std::string::npos;
  });
  ASSERT_NE(count, texts.end()) << "no count of the dropped lines";
  EXPECT_EQ(written + std::stoul(*count), kBurst) << *count;
  EXPECT_EQ(logger->droppedLines(), kBurst - written);
  EXPECT_EQ(texts.back(), "after");
}

TEST(QueuedLoggerTest, AStoppedLoggerHasNoThreadAndItsCallersWriteTheirLines) {
  const size_t threadsBefore = logWriterThreads();
  auto sink = std::make_shared<GatedSink>();
  auto logger = gatedLogger(sink, QueuedLogger::kQueueCapacity);
  const auto threadCount = [&](size_t expected) {
    const std::vector<std::string> names = orvane::testing::waitForThreadNames(
        std::vector<std::string>(expected, QueuedLogger::kThreadName), std::chrono::seconds(20));
    return static_cast<size_t>(std::count(names.begin(), names.end(), QueuedLogger::kThreadName));
  };
  EXPECT_EQ(threadCount(threadsBefore + 1), threadsBefore + 1);

  logger->info("queued");
  logger->stopThread();
  EXPECT_EQ(logWriterThreads(), threadsBefore) << "the logging thread outlived stopThread";
  logger->info("written by its caller");
  logger->startThread();
  EXPECT_EQ(threadCount(threadsBefore + 1), threadsBefore + 1);
  logger->info("queued again");
  logger->flush();

  const std::vector<GatedSink::Line> lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "queued");
  EXPECT_NE(lines[0].writer, std::this_thread::get_id());
  EXPECT_EQ(lines[1].text, "written by its caller");
  EXPECT_EQ(lines[1].writer, std::this_thread::get_id());
  EXPECT_EQ(lines[2].text, "queued again");
  EXPECT_NE(lines[2].writer, std::this_thread::get_id());
}

// The logger's threads end with the last plug-in instance, long before a static destructor
// would join them as the binary is unloaded, and come back with the next instance.
TEST(QueuedLoggerTest, TheLastPluginInstanceEndsTheLoggersThreadsAndTheNextStartsThem) {
  const auto running = [](const char* name) {
    const std::vector<std::string> names = orvane::testing::threadNamesOfThisProcess();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  };
  PluginInstanceRegistry& registry = getPluginInstanceRegistry();
  pluginInstanceAdded(registry);
  // The flush thread names itself at its first flush, a second after it started.
  (void)orvane::testing::waitForThreadNames(
      {QueuedLogger::kThreadName, PluginLogger::kFlushThreadName}, std::chrono::seconds(20));
  ASSERT_EQ(running(QueuedLogger::kThreadName), 1u);
  ASSERT_EQ(running(PluginLogger::kFlushThreadName), 1u);

  pluginInstanceRemoved(registry);
  EXPECT_EQ(running(QueuedLogger::kThreadName), 0u) << "the logging thread outlived the plug-in";
  EXPECT_EQ(running(PluginLogger::kFlushThreadName), 0u) << "the flush thread outlived the plug-in";
  {
    PluginLogCapture log;
    logInfo("logged with no instance left");
    EXPECT_EQ(log.matching("logged with no instance left").size(), 1u);
  }

  pluginInstanceAdded(registry);
  (void)orvane::testing::waitForThreadNames({QueuedLogger::kThreadName}, std::chrono::seconds(20));
  EXPECT_EQ(running(QueuedLogger::kThreadName), 1u);
  pluginInstanceRemoved(registry);
}

// While a plug-in instance lives: an earlier test of the process may have ended the threads with
// its last instance.
TEST(QueuedLoggerTest, TheProcessLogIsWrittenByItsLoggingThread) {
  EXPECT_NE(dynamic_cast<QueuedLogger*>(&pluginLogger()), nullptr);
  PluginInstanceRegistry& registry = getPluginInstanceRegistry();
  pluginInstanceAdded(registry);
  const std::vector<std::string> names = orvane::testing::waitForThreadNames(
      {QueuedLogger::kThreadName}, std::chrono::seconds(20));
  EXPECT_NE(std::find(names.begin(), names.end(), QueuedLogger::kThreadName), names.end());
  pluginInstanceRemoved(registry);
}

}  // namespace
