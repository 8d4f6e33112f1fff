/*
 * Tests the process-wide logging. The console level and the callback level decide which lines are
 * delivered. KIT_LOG and KIT_WARN_OUT_OF_MEMORY record the caller's file and line, and KIT_ASSERT
 * logs and stops the process when its condition is false. LogCapture installs a recording callback
 * and puts back the previous callback and level when it goes away. The fixture saves both levels
 * before each test and restores them after, so a test's changes do not reach the next one.
 */
#include "kit/support/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

// Restores the process-wide log settings a test changes.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    consoleLevel_ = GetConsoleLogLevel();
    callbackLevel_ = GetCallbackLogLevel();
  }
  void TearDown() override {
    SetConsoleLogLevel(consoleLevel_);
    SetCallbackLogLevel(callbackLevel_);
  }

 private:
  // SetUp overwrites both fields before any test body runs; the initializers only give them a
  // value.
  LogLevel consoleLevel_ = LogLevel::Error;
  LogLevel callbackLevel_ = LogLevel::Trace;
};

TEST_F(LogTest, CallbackReceivesLevelTextAndSourceLocation) {
  LogCapture log;
  // Names the line of the KIT_LOG call just below, which the record's sourceLine must match.
  const int line = __LINE__ + 1;
  KIT_LOG(LogLevel::Warning, "value %i of %s\n", 42, "forty-two");

  const std::vector<LogCapture::Line> lines = log.GetLines();
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_EQ(lines[0].level, LogLevel::Warning);
  EXPECT_EQ(lines[0].text, "value 42 of forty-two\n");
  EXPECT_EQ(lines[0].sourceFile, __FILE__);
  EXPECT_EQ(lines[0].sourceLine, line);
}

TEST_F(LogTest, CallbackLevelFiltersMoreVerboseLines) {
  LogCapture log(LogLevel::Warning);
  log.SilenceConsole();
  const LogLevel levels[] = {LogLevel::CriticalError, LogLevel::Error, LogLevel::Warning,
                             LogLevel::Info, LogLevel::Debug, LogLevel::Trace, LogLevel::None};
  // Logs one line at each level, with the level cast to int in the text, so the checks below can
  // tell which levels got through.
  for (LogLevel level : levels) LogMessage(level, "here", 1, "level %i\n", static_cast<int>(level));

  // A Warning callback level lets through only CriticalError, Error and Warning, so three lines
  // arrive.
  EXPECT_EQ(log.GetLines().size(), 3u) << log.Dump();
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "level 3"));
  EXPECT_FALSE(log.Contains("level 4"));
  EXPECT_FALSE(log.Contains("level 0")) << "a line at level None is never logged";
}

TEST_F(LogTest, LongLinesAreFormattedInFull) {
  LogCapture log;
  // A 5000-character argument checks that formatting is not cut off at some fixed length.
  const std::string longText(5000, 'x');
  KIT_LOG(LogLevel::Info, "[%s]\n", longText.c_str());

  ASSERT_EQ(log.GetLines().size(), 1u);
  EXPECT_EQ(log.GetLines()[0].text, "[" + longText + "]\n");
}

TEST_F(LogTest, OutOfMemoryLineHasTheExactText) {
  struct Case {
    size_t numBytes;
    const char* expected;
  };
  const Case cases[] = {
      {0, "ERROR--MEMORY ALLOCATION FAILURE!  (0 bytes at some/file.cpp:17)\n"},
      {4096, "ERROR--MEMORY ALLOCATION FAILURE!  (4096 bytes at some/file.cpp:17)\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    log.SilenceConsole();
    // Called directly with a fixed file and line, so the whole expected text is known; a size of
    // zero is printed like any other.
    WarnOutOfMemory("some/file.cpp", 17, c.numBytes);
    EXPECT_TRUE(log.ContainsExactly(LogLevel::CriticalError, c.expected)) << log.Dump();
  }
}

TEST_F(LogTest, OutOfMemoryMacroUsesTheCallersLocation) {
  LogCapture log;
  log.SilenceConsole();
  const int line = __LINE__ + 1;
  // With no arguments the macro reports 0 bytes at the line of the call.
  KIT_WARN_OUT_OF_MEMORY();
  const std::string expected = "ERROR--MEMORY ALLOCATION FAILURE!  (0 bytes at " +
                               std::string(__FILE__) + ":" + std::to_string(line) + ")\n";
  EXPECT_TRUE(log.ContainsExactly(LogLevel::CriticalError, expected)) << log.Dump();
}

TEST_F(LogTest, CaptureRestoresThePreviousCallbackAndLevel) {
  LogCapture outer(LogLevel::Info);
  {
    // While inner lives, its Debug callback replaces outer's, so outer never sees the inner line.
    LogCapture inner(LogLevel::Debug);
    KIT_LOG(LogLevel::Debug, "inner only\n");
    EXPECT_TRUE(inner.Contains("inner only"));
  }
  EXPECT_EQ(GetCallbackLogLevel(), LogLevel::Info);
  KIT_LOG(LogLevel::Info, "outer again\n");
  EXPECT_FALSE(outer.Contains("inner only"));
  EXPECT_TRUE(outer.Contains(LogLevel::Info, "outer again"));
}

TEST_F(LogTest, SilencedConsoleComesBackAfterTheCapture) {
  SetConsoleLogLevel(LogLevel::Warning);
  {
    LogCapture log;
    log.SilenceConsole();
    // SilenceConsole sets the console level to None only for the capture's lifetime.
    EXPECT_EQ(GetConsoleLogLevel(), LogLevel::None);
    KIT_LOG(LogLevel::Error, "captured, not printed\n");
    EXPECT_TRUE(log.Contains(LogLevel::Error, "captured, not printed"));
  }
  EXPECT_EQ(GetConsoleLogLevel(), LogLevel::Warning);
}

TEST_F(LogTest, ClearedCallbackReceivesNothing) {
  // Keeps the test lines off the console; the fixture restores the level.
  SetConsoleLogLevel(LogLevel::None);
  int calls = 0;
  // SetLogCallback returns the callback it replaces, which is put back at the end so later
  // captures work.
  LogCallback previous = SetLogCallback([&calls](const LogRecord&) { ++calls; });
  KIT_LOG(LogLevel::Error, "one\n");
  // An empty LogCallback clears the callback, so "two" is not counted and calls stays 1.
  SetLogCallback(LogCallback());
  KIT_LOG(LogLevel::Error, "two\n");
  SetLogCallback(std::move(previous));
  EXPECT_EQ(calls, 1);
}

TEST_F(LogTest, CallbackMayLogAgain) {
  LogCapture log;
  // Takes the capture's callback out so the wrapper below can forward to it, and puts it back
  // afterwards.
  LogCallback capture = SetLogCallback(LogCallback());
  SetLogCallback([&capture](const LogRecord& record) {
    capture(record);
    // Logging again from inside the callback must still deliver the nested line to the capture.
    if (record.level == LogLevel::Warning) KIT_LOG(LogLevel::Info, "nested\n");
  });
  KIT_LOG(LogLevel::Warning, "outer\n");
  SetLogCallback(std::move(capture));
  EXPECT_TRUE(log.Contains(LogLevel::Info, "nested"));
}

TEST_F(LogTest, EnabledLevelsFollowConsoleAndCallback) {
  SetConsoleLogLevel(LogLevel::Error);
  // With no callback, only the console's Error level counts.
  LogCallback previous = SetLogCallback(LogCallback());
  EXPECT_TRUE(IsLogLevelEnabled(LogLevel::CriticalError));
  EXPECT_FALSE(IsLogLevelEnabled(LogLevel::Debug));
  EXPECT_FALSE(IsLogLevelEnabled(LogLevel::None));
  SetLogCallback(std::move(previous));
  {
    // A Debug callback level enables Debug on top of the console level, but not Trace.
    LogCapture log(LogLevel::Debug);
    EXPECT_TRUE(IsLogLevelEnabled(LogLevel::Debug));
    EXPECT_FALSE(IsLogLevelEnabled(LogLevel::Trace));
  }
}

TEST(LogDeathTest, AssertionLogsTheTextWithLocationAndStops) {
  // The pattern wants the source file and line in parentheses before the message.
  EXPECT_DEATH(KIT_ASSERT(1 + 1 == 3, "arithmetic is broken"),
               "ASSERTION FAILED: \\(.*LogTest\\.cpp:.+\\) arithmetic is broken");
}

TEST(LogDeathTest, AssertionIsShownEvenWithTheConsoleSilenced) {
  // The assertion text must appear even with the console level at None.
  EXPECT_DEATH(
      {
        SetConsoleLogLevel(LogLevel::None);
        KIT_ASSERT(false, "silenced yet visible");
      },
      "ASSERTION FAILED: .* silenced yet visible");
}

TEST_F(LogTest, PassingAssertionDoesNothing) {
  LogCapture log;
  KIT_ASSERT(2 + 2 == 4, "never shown");
  EXPECT_TRUE(log.GetLines().empty());
}

}  // namespace
}  // namespace kit
