/*
 * Tests DetectNetworkConfigChangesSession inside a RecordingServer run by a ServerThread, with
 * target sessions and factories that log each call they receive into a shared EventLog. Change
 * notifications are fed in through the shared watcher thread and must be merged, then reported
 * once after a quiet delay that a fake clock drives. Power events must reach the server, factories
 * and sessions in a set order. Registration with the watcher must follow the session's life. The
 * fixture's destructor stops and joins the thread before cleaning up the server, then checks that
 * the last detach retired the watcher.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"
#include "kit/system/tests/NetworkConfigTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::ServerThread;
using system_testing::EventLog;
using system_testing::Names;
using system_testing::RecordingServer;
using system_testing::RecordingTargetFactory;
using system_testing::RecordingTargetSession;
using Entries = std::vector<std::string>;

// Each detector gets this delay: with a change at 0, one at 900 and the clock then at 1800, the
// report is due 1000 after the last change, at 1900.
constexpr uint64_t kReportDelay = 1000;

// Sends the first power event of a test; false when this platform's watcher has no power
// source here (a Windows watcher without a window, as under wine without a display).
bool PowerEventsWork(bool aboutToSleep) {
  const Status status = InjectPowerEvent(aboutToSleep);
  // Unimplemented is tolerated; any other failure fails the test, and either way false lets the
  // caller skip.
  EXPECT_TRUE(status.IsOK() || status == Unimplemented) << status.GetText();
  return status.IsOK();
}

// Feeds a change in as the platform's notification source would.
void ReportChange(const InterfaceNameSet& names) {
  // The report is made on the watcher itself; the ASSERT returns only from this helper, not from
  // the test.
  ASSERT_TRUE(CallWithNetworkConfigThread([&](DetectNetworkConfigChangesThread& watcher) {
                watcher.ReportNetworkChanged(names);
              }).IsOK());
}

class DetectNetworkConfigChangesSessionTest : public testing::Test {
 protected:
  DetectNetworkConfigChangesSessionTest() : server_(log_) {}
  ~DetectNetworkConfigChangesSessionTest() override {
    // The thread is stopped and joined before the server is cleaned up, so no loop pass runs
    // against sessions being torn down.
    if (thread_) {
      thread_->Stop();
      (void)thread_->Join();
    }
    server_.Cleanup();
    EXPECT_FALSE(IsNetworkConfigThreadRunning()) << "the last session's detach retires it";
  }

  // notifyServer decides whether the server itself is told of power events as well as the targets.
  Ref<DetectNetworkConfigChangesSession> AddDetector(bool notifyServer = true) {
    Ref<DetectNetworkConfigChangesSession> session(
        new DetectNetworkConfigChangesSession(notifyServer));
    session->SetReportDelay(kReportDelay);
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    return session;
  }
  void AddTarget(const char* name) {
    EXPECT_TRUE(
        server_.AddNewSession(AbstractReflectSessionRef(new RecordingTargetSession(name, log_)))
            .IsOK());
  }
  void Start() {
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
  }
  bool Step() { return thread_->Step(); }

  CompleteSetupSystem setup_;
  EventLog log_;
  RecordingServer server_;
  std::unique_ptr<ServerThread> thread_;
};

TEST_F(DetectNetworkConfigChangesSessionTest,
       ChangesAreReportedOnceAfterTheQuietDelayWithAllNames) {
  orvane::testing::ScopedFakeClock clock;
  AddDetector();
  AddTarget("target");
  thread_ = std::make_unique<ServerThread>(server_);
  thread_->Start();

  ReportChange(Names({"eth0"}));
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay - 100);
  // This second change restarts the quiet delay from here.
  ReportChange(Names({"eth1", "eth0"}));  // moves the report out again
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay - 100);
  ASSERT_TRUE(Step());
  EXPECT_EQ(log_.Entries(), Entries{}) << "still within the quiet delay of the last change";

  clock.Advance(100);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  // Each name appears once and eth0 comes before eth1, though the second report listed eth1 first.
  EXPECT_EQ(log_.Entries(), Entries{"target:changed{eth0,eth1}"});
}

TEST_F(DetectNetworkConfigChangesSessionTest,
       ChangeWithoutNamesMeansAllAndIsClearedAfterTheReport) {
  orvane::testing::ScopedFakeClock clock;
  AddDetector();
  AddTarget("target");
  Start();

  ReportChange(Names({"a"}));
  // A change without names means every interface, so the a and b reported around it are not
  // listed.
  ReportChange(InterfaceNameSet());  // the shared 'dncc' without names
  ReportChange(Names({"b"}));
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  EXPECT_EQ(log_.Entries(), Entries{"target:changed*"});

  ReportChange(Names({"c"}));
  // An index that no interface has (one that just went away) stands for every interface.
  ASSERT_TRUE(CallWithNetworkConfigThread([](DetectNetworkConfigChangesThread& watcher) {
                watcher.InterfaceChangedCallback(0x7FFFFFF0);
              }).IsOK());
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  // An unknown index gives a second all-interfaces report.
  EXPECT_EQ(log_.Entries(), (Entries{"target:changed*", "target:changed*"}));

  ReportChange(Names({"d"}));
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  // Only d is listed, so the earlier c and the all-interfaces state were both cleared by the
  // previous report.
  EXPECT_EQ(log_.Entries().back(), "target:changed{d}") << "names and all-changed were cleared";
}

TEST_F(DetectNetworkConfigChangesSessionTest, AnIndexIsReportedWithTheNameOfItsInterface) {
  orvane::testing::ScopedFakeClock clock;
  AddDetector();
  AddTarget("target");
  Start();
  Queue<NetworkInterfaceInfo> interfaces;
  // The test needs at least one interface, and its address must carry an index for the callback
  // below.
  ASSERT_TRUE(GetNetworkInterfaces(interfaces, GNIIFlags(0x7F)).IsOK());
  ASSERT_TRUE(interfaces.HasItems());
  const NetworkInterfaceInfo& chosen = interfaces[0];
  ASSERT_TRUE(chosen.GetLocalAddress().HasInterfaceIndex());

  ASSERT_TRUE(CallWithNetworkConfigThread([&](DetectNetworkConfigChangesThread& watcher) {
                watcher.InterfaceChangedCallback(chosen.GetLocalAddress().GetInterfaceIndex());
              }).IsOK());
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  const std::string name = chosen.GetName().Cstr();
  EXPECT_EQ(log_.Entries(), Entries{"target:changed{" + name + "}"})
      << "an interface with several addresses is named once";
}

TEST_F(DetectNetworkConfigChangesSessionTest, SleepAndWakeArriveAtOnceServerFirstThenLast) {
  AddDetector();
  AddTarget("session");
  // An accept factory is added so the power events' order through factories can be checked too.
  ASSERT_TRUE(server_
                  .PutAcceptFactory(
                      0, ReflectSessionFactoryRef(new RecordingTargetFactory("factory", log_)),
                      IPAddress::FromIPv4(0x7F000001))
                  .IsOK());
  Start();

  if (!PowerEventsWork(true)) GTEST_SKIP() << "no power-event source on this platform here";
  // Three entries: the server, the factory and the session, for the first sleep.
  ASSERT_TRUE(log_.WaitForSize(3));
  ASSERT_TRUE(InjectPowerEvent(false).IsOK());
  ASSERT_TRUE(InjectPowerEvent(false).IsOK());  // repeats the state: nothing
  ASSERT_TRUE(InjectPowerEvent(true).IsOK());
  // Wake, a repeated wake that adds nothing, then sleep again make nine entries in all.
  ASSERT_TRUE(log_.WaitForSize(9));
  ASSERT_TRUE(Step());
  // Wake goes in the reverse of sleep's order: sessions first and the server last.
  EXPECT_EQ(log_.Entries(), (Entries{"server:sleep", "factory:sleep", "session:sleep",  //
                                     "session:wake", "factory:wake", "server:wake",     //
                                     "server:sleep", "factory:sleep", "session:sleep"}));
}

TEST_F(DetectNetworkConfigChangesSessionTest,
       TwoNotifyingSessionsEachCallEveryTargetServerReactsOnce) {
  orvane::testing::LogCapture logs;
  logs.SilenceConsole();
  // Both detectors notify the server, so each power event reaches the server and the target twice.
  AddDetector();
  AddDetector();
  AddTarget("target");
  Start();

  if (!PowerEventsWork(true)) GTEST_SKIP() << "no power-event source on this platform here";
  ASSERT_TRUE(log_.WaitForSize(4));
  ASSERT_TRUE(Step());
  EXPECT_EQ(log_.Entries(),
            (Entries{"server:sleep", "target:sleep", "server:sleep", "target:sleep"}));
  // The log line comes only once because the second notification repeats the same sleep state.
  EXPECT_EQ(logs.Count("This computer is about to go to sleep."), 1u)
      << "the second notification repeats the state";
}

TEST_F(DetectNetworkConfigChangesSessionTest, WithoutServerNotificationTheServerIsNotTold) {
  // Without server notification only the target hears of the sleep.
  AddDetector(false);
  AddTarget("target");
  Start();
  if (!PowerEventsWork(true)) GTEST_SKIP() << "no power-event source on this platform here";
  ASSERT_TRUE(log_.WaitForSize(1));
  ASSERT_TRUE(Step());
  EXPECT_EQ(log_.Entries(), Entries{"target:sleep"});
}

TEST_F(DetectNetworkConfigChangesSessionTest, DisabledSessionCallsNoTargetAndDropsNamesWhenDue) {
  orvane::testing::ScopedFakeClock clock;
  Ref<DetectNetworkConfigChangesSession> detector = AddDetector();
  // A disabled detector still receives the change and the power event but passes neither on.
  detector->SetEnabled(false);
  AddTarget("target");
  Start();

  ReportChange(Names({"eth0"}));
  if (!PowerEventsWork(true)) GTEST_SKIP() << "no power-event source on this platform here";
  ASSERT_TRUE(Step());
  clock.Advance(kReportDelay);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  thread_->Stop();
  ASSERT_TRUE(thread_->Join().IsOK());
  EXPECT_EQ(log_.Entries(), Entries{});
  EXPECT_EQ(detector->GetReportTime(), TIME_NEVER) << "the due report was dropped";
}

TEST_F(DetectNetworkConfigChangesSessionTest, SessionWithoutSocketPairStaysOutOfTheRegistry) {
  class NoPairSession : public DetectNetworkConfigChangesSession {
   public:
    // Without a socket pair the session has no way to be woken, so the add succeeds but it is
    // never registered and a warning is logged.
    ConstSocketRef CreateDefaultSocket() override { return ConstSocketRef(IOError); }
  };
  orvane::testing::LogCapture logs;
  logs.SilenceConsole();
  ASSERT_TRUE(server_.AddNewSession(AbstractReflectSessionRef(new NoPairSession())).IsOK());
  EXPECT_FALSE(IsNetworkConfigThreadRunning()) << "nothing could ever read its events";
  EXPECT_TRUE(logs.Contains(LogLevel::Warning, "has no wake-up socket"));
}

TEST_F(DetectNetworkConfigChangesSessionTest, EndingASessionUnregistersItAtOnce) {
  Ref<DetectNetworkConfigChangesSession> detector = AddDetector();
  EXPECT_TRUE(IsNetworkConfigThreadRunning());
  // Registering a session that is already registered is accepted and changes nothing.
  EXPECT_TRUE(RegisterWithNetworkConfigThread(detector.get()).IsOK()) << "again: no change";
  detector->EndSession();
  EXPECT_FALSE(IsNetworkConfigThreadRunning());
  // The session was unregistered when it ended, so a second unregistration finds nothing.
  EXPECT_EQ(UnregisterFromNetworkConfigThread(detector.get()), DataNotFound);
}

}  // namespace
}  // namespace kit
