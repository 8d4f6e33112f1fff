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

// The operating system's own notifications: each kind of change made to `lo` in the (private)
// namespace reaches the targets as a change naming `lo`: an address, a route (multicast groups can
// be joined only where a route leads), and `lo` itself going down, reported while it is down.
TEST(DetectNetworkConfigChangesThreadTest, ChangesOfAddressRouteAndLinkReportTheirInterface) {
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"an address added", "ip addr add 10.9.8.7/32 dev lo"},
      {"a route added", "ip route add 10.77.0.0/16 dev lo"},
      {"the loopback interface taken down", "ip link set lo down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
      EXPECT_EQ(std::system(c.command), 0);
      EXPECT_TRUE(log.WaitForSize(1)) << "no change reported";
      // Still down here when it was taken down: the report came while it was.
      EXPECT_EQ(std::system("ip link set lo up"), 0);
      thread.Stop();
      EXPECT_TRUE(thread.Join().IsOK());
    }
    server.Cleanup();
    ASSERT_GE(log.Size(), 1u);
    // A burst (an address, then its routes and the like) may have been reported in more than
    // one quiet period; each report names the changed interface.
    for (const std::string& entry : log.Entries()) {
      EXPECT_EQ(entry, "target:changed{lo}");
    }
    EXPECT_FALSE(IsNetworkConfigThreadRunning());
  }
}

}  // namespace
}  // namespace kit
