/*
 * Tests how the server reacts when the machine is about to sleep and has just woken: loopback
 * connections stay up, and a connect asked for while asleep is parked until the wake. Two trigger
 * sessions, added before the loop starts, call ComputerIsAboutToSleep and ComputerJustWokeUp when
 * triggered. That way the calls are made on the server's own thread. Sleep() and Wake() pull a
 * trigger and then run a loop step. ProbedSession notes its connects and closes in a Probe that
 * the test thread waits on. Repeating a sleep or a wake must not log a second time.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::Probe;
using orvane::testing::ServerThread;
using orvane::testing::SignalSession;
using orvane::testing::TestServer;
using orvane::testing::AcceptOne;
using orvane::testing::HasPendingConnection;

constexpr uint64_t kReconnectDelay = 1;  // due at once: only being parked holds it back

// An outgoing session that tells the test when it connects and loses its connection.
class ProbedSession : public DumbReflectSession {
 public:
  // Holds the probe by reference. The fixture declares probe_ before server_, so the probe
  // outlives the server and every session it still holds during Cleanup.
  explicit ProbedSession(Probe& probe) : probe_(probe) {}
  void AsyncConnectCompleted() override {
    // The base runs first, so by the time the test sees "connected" the base has already handled
    // the completion.
    DumbReflectSession::AsyncConnectCompleted();
    probe_.Note("connected");
  }
  bool ClientConnectionClosed() override {
    // The close is noted before the base runs, and the base's return value is passed through
    // unchanged.
    probe_.Note("closed");
    return DumbReflectSession::ClientConnectionClosed();
  }

 private:
  Probe& probe_;
};

class ReflectServerSleepTest : public testing::Test {
 protected:
  ReflectServerSleepTest() {
    // The sleep and wake lines the tests look for are logged even with the server's logging off,
    // as the counts below expect.
    logs_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    // Both trigger sessions are added here, on the test thread, before any test starts the loop.
    sleeper_.SetRef(
        new SignalSession([this](SignalSession&) { server_.ComputerIsAboutToSleep(); }));
    waker_.SetRef(new SignalSession([this](SignalSession&) { server_.ComputerJustWokeUp(); }));
    EXPECT_TRUE(server_.AddNewSession(sleeper_).IsOK());
    EXPECT_TRUE(server_.AddNewSession(waker_).IsOK());
  }
  // The loop is stopped and joined before Cleanup, so no loop thread touches the server while it
  // is torn down. A test that already joined resets loop_, and this is skipped.
  ~ReflectServerSleepTest() override {
    if (loop_) {
      loop_->Stop();
      (void)loop_->Join();
    }
    server_.Cleanup();
  }
  void Start() {
    loop_ = std::make_unique<ServerThread>(server_);
    loop_->Start();
  }
  // The trigger only asks. The step that follows gives the server a cycle to make the call on its
  // thread, and the result reports whether that step ran.
  bool Sleep() {
    sleeper_->Trigger();
    return loop_->Step();
  }
  bool Wake() {
    waker_->Trigger();
    return loop_->Step();
  }
  // Builds the prefix the server puts on its info lines: the server's address through %p and then
  // two spaces. 64 bytes holds any pointer's text.
  std::string Prefix() const {
    char text[64];
    std::snprintf(text, sizeof(text), "ReflectServer %p:  ", static_cast<const void*>(&server_));
    return text;
  }

  CompleteSetupSystem setup_;
  LogCapture logs_;
  Probe probe_;
  TestServer server_;
  Ref<SignalSession> sleeper_;
  Ref<SignalSession> waker_;
  std::unique_ptr<ServerThread> loop_;
};

TEST_F(ReflectServerSleepTest, LoopbackPeersStayAndAConnectAskedForWhileAsleepWaitsForTheWake) {
  uint16_t port = 0;
  // A backlog of 5 on loopback, with the port picked by the system. Nobody accepts until AcceptOne
  // is called, so a pending connection shows that a connect was attempted.
  const ConstSocketRef listener = CreateAcceptingSocket(0, 5, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);
  Ref<ProbedSession> early(new ProbedSession(probe_));
  ASSERT_TRUE(server_.AddNewConnectSession(early, Loopback(port), kReconnectDelay).IsOK());
  Ref<ProbedSession> late(new ProbedSession(probe_));
  // Asking from inside the server's thread makes the connect request land while the server is
  // already asleep.
  Ref<SignalSession> connector(new SignalSession([&](SignalSession&) {
    EXPECT_TRUE(server_.AddNewConnectSession(late, Loopback(port), kReconnectDelay).IsOK());
  }));
  ASSERT_TRUE(server_.AddNewSession(connector).IsOK());
  Ref<SignalSession> checker(new SignalSession([&](SignalSession&) {
    probe_.Note(late->IsScheduledForReconnectOnWake() ? "parked" : "unparked");
  }));
  ASSERT_TRUE(server_.AddNewSession(checker).IsOK());
  Start();
  const ConstSocketRef first = AcceptOne(listener);
  ASSERT_TRUE(first);
  ASSERT_TRUE(probe_.WaitForCount("connected", 1));

  ASSERT_TRUE(Sleep());
  // The count of 1 checked below shows that the second sleep logged nothing.
  ASSERT_TRUE(Sleep()) << "a repeated state does nothing";
  EXPECT_EQ(logs_.Count("This computer is about to go to sleep."), 1u);
  EXPECT_FALSE(logs_.Contains("Disconnected")) << "no remote TCP session to disconnect";
  EXPECT_EQ(probe_.Count("closed"), 0) << "the loopback connection stays up";

  connector->Trigger();
  ASSERT_TRUE(loop_->Step());
  // Two cycles in which an unparked connect would have reached the listener.
  ASSERT_TRUE(loop_->Step());
  EXPECT_FALSE(HasPendingConnection(listener)) << "no connection is attempted while asleep";
  // The table belongs to the server's thread: look at it there.
  checker->Trigger();
  ASSERT_TRUE(probe_.WaitForCount("parked", 1));

  ASSERT_TRUE(Wake());
  // The wake makes the parked connect, so this second accept sees it.
  ASSERT_TRUE(AcceptOne(listener)) << "the connect asked for while asleep is made at wake-up";
  ASSERT_TRUE(probe_.WaitForCount("connected", 2));
  checker->Trigger();
  ASSERT_TRUE(probe_.WaitForCount("unparked", 1));
  EXPECT_TRUE(logs_.ContainsExactly(LogLevel::Info, Prefix() + "This computer just woke up.\n"));
  // One session was parked, so the count in the line is 1.
  EXPECT_TRUE(logs_.ContainsExactly(LogLevel::Info, Prefix() + "Auto-reconnected 1 sessions.\n"))
      << logs_.Dump();
  // A second wake in a row changes nothing: the wake-up line stays at one.
  ASSERT_TRUE(Wake());
  EXPECT_EQ(logs_.Count("This computer just woke up."), 1u);
}

// With nothing parked, the wake logs its own line but no auto-reconnect line.
TEST_F(ReflectServerSleepTest, WakingWithNothingParkedLogsOnlyTheWakeUp) {
  Start();
  ASSERT_TRUE(Sleep());
  ASSERT_TRUE(Wake());
  EXPECT_TRUE(logs_.ContainsExactly(LogLevel::Info, Prefix() + "This computer just woke up.\n"));
  EXPECT_FALSE(logs_.Contains("Auto-reconnected"));
  // The table belongs to the loop's thread, so it is read only after that thread has been joined.
  // The reset keeps the destructor from stopping the loop a second time.
  loop_->Stop();
  ASSERT_TRUE(loop_->Join().IsOK());
  loop_.reset();
  EXPECT_TRUE(server_.GetReconnectOnWakeTable().IsEmpty());
}

}  // namespace
}  // namespace kit
