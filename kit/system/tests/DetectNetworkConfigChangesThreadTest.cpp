/*
 * Exercises the shared watcher thread directly, without a server. The first registration starts
 * the watcher and the last unregistration retires it, and sleep states queue events for registered
 * sessions only when the state changes. Sessions here get their socket by calling
 * CreateDefaultSocket directly, since no server attaches them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"
#include "kit/system/tests/NetworkConfigTestSupport.h"

namespace kit {
namespace {

using orvane::testing::ServerThread;
using system_testing::EventLog;
using system_testing::Names;
using system_testing::RecordingServer;
using system_testing::RecordingTargetSession;

// The watcher is started by the first registration and retired by the last, over and over,
// while notifications keep arriving from other threads (the lock order is what keeps this
// from deadlocking; ThreadSanitizer watches the rest).
TEST(DetectNetworkConfigChangesThreadTest, RegistrationsComeAndGoWhileEventsFire) {
  CompleteSetupSystem setup;
  std::atomic<bool> done{false};
  // Notifications keep arriving from this other thread throughout; their statuses are ignored
  // because the watcher comes and goes under them.
  std::thread notifier([&] {
    bool sleeping = false;
    while (!done.load()) {
      (void)CallWithNetworkConfigThread([](DetectNetworkConfigChangesThread& watcher) {
        watcher.ReportNetworkChanged(Names({"eth0"}));
      });
      (void)InjectPowerEvent(sleeping = !sleeping);
      std::this_thread::yield();
    }
  });

  std::vector<Ref<DetectNetworkConfigChangesSession>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.emplace_back(new DetectNetworkConfigChangesSession(false));
    // A session needs its socket before it can register; the session tests show one without a
    // socket stays out of the registry.
    ASSERT_TRUE(sessions.back()->CreateDefaultSocket());
  }
  // Thirty rounds start and retire the watcher repeatedly while notifications fire.
  for (int round = 0; round < 30; ++round) {
    EXPECT_FALSE(IsNetworkConfigThreadRunning());
    for (auto& session : sessions)
      ASSERT_TRUE(RegisterWithNetworkConfigThread(session.get()).IsOK());
    EXPECT_TRUE(IsNetworkConfigThreadRunning());
    for (auto& session : sessions) {
      ASSERT_TRUE(UnregisterFromNetworkConfigThread(session.get()).IsOK());
    }
  }
  done.store(true);
  notifier.join();
  EXPECT_FALSE(IsNetworkConfigThreadRunning());
}

TEST(DetectNetworkConfigChangesThreadTest, SleepStateChangesOnlyOnTransitions) {
  CompleteSetupSystem setup;
  Ref<DetectNetworkConfigChangesSession> session(new DetectNetworkConfigChangesSession(false));
  ASSERT_TRUE(session->CreateDefaultSocket());
  ASSERT_TRUE(RegisterWithNetworkConfigThread(session.get()).IsOK());
  ASSERT_TRUE(CallWithNetworkConfigThread([](DetectNetworkConfigChangesThread& watcher) {
                // True then false are two transitions and the repeated false adds nothing, so two
                // events are queued.
                watcher.SetSleepState(true);
                watcher.SetSleepState(false);
                watcher.SetSleepState(false);
              }).IsOK());
  ASSERT_TRUE(CallWithNetworkConfigThread([&](DetectNetworkConfigChangesThread& watcher) {
                // The count is read on the watcher itself, so it reflects the registration made
                // above.
                EXPECT_EQ(watcher.GetNumRegisteredSessions(), 1u);
              }).IsOK());
  EXPECT_EQ(session->GetNumPendingEvents(), 2u) << "one 'dncd' and one 'dnce'";
  EXPECT_TRUE(UnregisterFromNetworkConfigThread(session.get()).IsOK());
}

}  // namespace
}  // namespace kit
