/*
 * Tests ThreadPriorityNotice, which collects refused thread-priority changes. Feeding it the three
 * refusals of one start, each with AccessDenied, must give exactly one warning line, worded for
 * the user. Each refusal must still keep its own debug-level line with its location and level.
 * ForProcess must return one shared instance.
 */
#include "kit/system/ThreadPriorityNotice.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

// The refusals one start of the plug-in meets without privileges: the server's loop thread and
// the two streams' pickup threads.
struct Refusal {
  const char* where;
  const char* level;
};
// The two identical entries stand for the two streams' pickup threads, so duplicates must still
// count as separate refusals.
constexpr Refusal kRefusalsOfOneStart[] = {
    {"PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::"
     "CreateSupervisorSession",
     "PRIORITY_HIGH"},
    {"FunnelFromRealTimeRecording::Start()", "PRIORITY_HIGHER"},
    {"FunnelFromRealTimeRecording::Start()", "PRIORITY_HIGHER"},
};

class ThreadPriorityNoticeTest : public testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

TEST_F(ThreadPriorityNoticeTest, ThreeRefusalsGiveOneWarningInTheUsersTerms) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ThreadPriorityNotice notice;
  for (const Refusal& refusal : kRefusalsOfOneStart) {
    notice.ReportRefusal(refusal.where, refusal.level, AccessDenied);
  }
  EXPECT_TRUE(notice.HasWarned());

  size_t warnings = 0;
  std::string warning;
  for (const auto& line : log.GetLines()) {
    // Counts each line at Warning or any level ordered before it, and keeps the text of the last
    // one.
    if (line.level <= LogLevel::Warning) {
      ++warnings;
      warning = line.text;
    }
  }
  ASSERT_EQ(warnings, 1u) << log.Dump();
  // What is lost, why, and what helps; no internal names.
  for (const char* part : {"audio threads run at normal priority", "[Access Denied]",
                           "more risk of gaps", "What helps: "}) {
    EXPECT_NE(warning.find(part), std::string::npos) << part << " in: " << warning;
  }
  // Neither level names nor class-qualified locations may show up in the user's warning.
  EXPECT_EQ(warning.find("PRIORITY_"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("::"), std::string::npos) << warning;
  // The warning must end in a newline.
  EXPECT_EQ(warning.back(), '\n');
}

TEST_F(ThreadPriorityNoticeTest, EachRefusalKeepsItsDetailAtDebugLevel) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ThreadPriorityNotice notice;
  for (const Refusal& refusal : kRefusalsOfOneStart) {
    notice.ReportRefusal(refusal.where, refusal.level, AccessDenied);
  }
  EXPECT_EQ(log.Count(LogLevel::Debug, "Couldn't set thread priority to "), 3u) << log.Dump();
  // The detail line joins location and message with two spaces and ends with the bracketed status.
  EXPECT_TRUE(log.ContainsExactly(
      LogLevel::Debug,
      "FunnelFromRealTimeRecording::Start():  Couldn't set thread priority to PRIORITY_HIGHER "
      "[Access Denied]\n"));
}

TEST_F(ThreadPriorityNoticeTest, TheProcessHasOneNotice) {
  EXPECT_EQ(&ThreadPriorityNotice::ForProcess(), &ThreadPriorityNotice::ForProcess());
}

}  // namespace
}  // namespace kit
