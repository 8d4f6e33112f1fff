#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"
#include "kit/system/tests/NetworkConfigTestSupport.h"

namespace kit {
namespace {

using orvane::testing::ServerThread;
using system_testing::EventLog;
using system_testing::RecordingServer;
using system_testing::RecordingTargetSession;

// The operating system's own notification: an address added to an interface of the (private)
// namespace reaches the targets as a change naming that interface.
TEST(DetectNetworkConfigChangesThreadTest, AddingAnAddressReportsItsInterfaceByName) {
  if (!system_testing::EnterPrivateNetworkNamespace()) {
    GTEST_SKIP() << "needs scripts/netns-run (ORVANE_NETNS) and a namespace of its own";
  }
  CompleteSetupSystem setup;
  EventLog log;
  RecordingServer server(log);
  Ref<DetectNetworkConfigChangesSession> detector(new DetectNetworkConfigChangesSession(true));
  detector->SetReportDelay(1000);  // real time here: the system's own event is awaited
  ASSERT_TRUE(server.AddNewSession(detector).IsOK());
  ASSERT_TRUE(
      server.AddNewSession(AbstractReflectSessionRef(new RecordingTargetSession("target", log)))
          .IsOK());
  {
    ServerThread thread(server);
    thread.Start();
    EXPECT_EQ(std::system("ip addr add 10.9.8.7/32 dev lo"), 0);
    EXPECT_TRUE(log.WaitForSize(1)) << "no change reported";
    thread.Stop();
    EXPECT_TRUE(thread.Join().IsOK());
  }
  server.Cleanup();
  ASSERT_GE(log.Size(), 1u);
  // A burst (IPv4 address, then its routes and the like) may have been reported in more than one
  // quiet period; each report names the new interface.
  for (const std::string& entry : log.Entries()) {
    EXPECT_EQ(entry, "target:changed{lo}");
  }
  EXPECT_FALSE(IsNetworkConfigThreadRunning());
}

}  // namespace
}  // namespace kit
