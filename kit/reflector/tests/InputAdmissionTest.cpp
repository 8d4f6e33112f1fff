// Admission of peers' input on the forwarding budget, without a server: the line about the
// Messages it refuses. Time is passed in, and the sessions are never attached.

#include <gtest/gtest.h>

#include <cstdint>

#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/InputAdmission.h"
#include "kit/reflector/InputRests.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

constexpr uint64_t kStart = 10 * 1000 * 1000;
constexpr uint64_t kMilli = 1000;

// Refused Messages are told one line a second: the first at once, the ones after it by the end
// of its second, also when no more come (the loop wakes for the line), each count once.
TEST(InputAdmissionTest, EachCountOfDroppedMessagesIsToldByTheEndOfItsSecond) {
  CompleteSetupSystem setup;
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  constexpr const char* kOne = "Dropped 1 Messages of peer connections";
  Ref<DumbReflectSession> session(new DumbReflectSession());
  PeerBudget budget;
  InputRests rests;
  WriterHolds holds;
  InputAdmission admission(budget, rests, holds);
  EXPECT_EQ(admission.GetPendingRefusedTime(), TIME_NEVER);
  admission.LogRefused(*session, 1, kStart);
  EXPECT_EQ(log.Count(LogLevel::Warning, kOne), 1u) << "the first at once";
  EXPECT_EQ(admission.GetPendingRefusedTime(), TIME_NEVER);
  admission.LogRefused(*session, 1, kStart + 20 * kMilli);
  EXPECT_EQ(log.Count(LogLevel::Warning, kOne), 1u) << "within its second";
  const uint64_t due = kStart + InputAdmission::kRefusalLogInterval;
  EXPECT_EQ(admission.GetPendingRefusedTime(), due);
  // The session may be gone by then: the line keeps its example.
  session.Reset();
  admission.LogPendingRefused(due - 1);
  EXPECT_EQ(log.Count(LogLevel::Warning, kOne), 1u);
  admission.LogPendingRefused(due);
  EXPECT_EQ(log.Count(LogLevel::Warning, kOne), 2u) << "the second, at the end of its second";
  EXPECT_EQ(admission.GetPendingRefusedTime(), TIME_NEVER);
  admission.LogPendingRefused(due + 5 * InputAdmission::kRefusalLogInterval);
  EXPECT_EQ(log.Count(LogLevel::Warning, "Dropped"), 2u) << log.Dump();
}

}  // namespace
}  // namespace kit
