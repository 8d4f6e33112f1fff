// The pickup threads of a process that may not raise thread priorities: the refusal reaches the
// user once, in plain words, however many funnels start.
#include <gtest/gtest.h>

#include "audionet/realtime/FunnelFromRealTimeRecording.h"
#include "audionet/realtime/tests/FunnelTestSupport.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/ThreadPriorityNotice.h"
#include "testing/support/LogCapture.h"
#include "testing/support/NoThreadPriorityPrivilege_posix.h"
#include "testing/system/ManualCallbackMechanism.h"

namespace audionet {
namespace {

TEST(FunnelPriorityNoticeTest, FunnelsStartedWithoutPrivilegeWarnOncePerProcess) {
  kit::CompleteSetupSystem setup;
  orvane::testing::ManualCallbackMechanism mechanism;
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  // An earlier test of this program may have had the process's one warning already.
  const size_t expectedWarnings = kit::ThreadPriorityNotice::ForProcess().HasWarned() ? 0 : 1;
  {
    orvane::testing::ScopedNoThreadPriorityPrivilege unprivileged;
    for (int start = 0; start < 3; ++start) {
      CollectingFunnel funnel(&mechanism);
      ASSERT_TRUE(funnel.Start().IsOK());
      funnel.Stop();
    }
  }
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, "priority"), expectedWarnings) << log.Dump();
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, "normal priority"), expectedWarnings) << log.Dump();
  EXPECT_EQ(log.Count(kit::LogLevel::Debug, "Couldn't set thread priority to PRIORITY_HIGHER"),
            3u)
      << log.Dump();
  EXPECT_TRUE(kit::ThreadPriorityNotice::ForProcess().HasWarned());
}

}  // namespace
}  // namespace audionet
