/*
 * Tests session life cycle: IDs and descriptions, refusals while detached, input batching,
 * outgoing connects that fail, time out or come back, dormant and sleep-parked sessions, and I/O
 * policy join and leave calls. Timed cases run under a fake clock and step the server loop by
 * hand. This lets each deadline be checked one microsecond before it and exactly at it. A Probe
 * records session callbacks so the test thread can wait for them.
 */
#include "kit/reflector/AbstractReflectSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MakeTextMessage;
using orvane::testing::Probe;
using orvane::testing::RealClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using orvane::testing::TextOf;
using orvane::testing::WaitForSocket;

constexpr uint32_t kTextWhat = 0x74657874;  // 'text'
// Microseconds; the severed-connection log line later reports this value as 2000mS.
constexpr uint64_t kReconnectDelay = 2000000;  // 2 s

// An outgoing session that tells the test when it connects, loses its connection and goes; it
// echoes its peer's Messages back.
class ProbedSession : public DumbReflectSession {
 public:
  explicit ProbedSession(Probe& probe) : probe_(probe) {
    // Reflecting to itself sends a peer's Message back on the same connection, which the echo
    // check in the reconnect test relies on.
    SetReflectFlags(kReflectToSelf | kClientToOthers);
  }
  void AsyncConnectCompleted() override {
    DumbReflectSession::AsyncConnectCompleted();
    // Noted after the base call, so a test woken by "connected" sees the base connect handling
    // finished.
    probe_.Note("connected");
  }
  bool ClientConnectionClosed() override {
    // The base decides whether the session is dropped. Its answer is returned unchanged, so the
    // probe alters no behavior.
    const bool drop = DumbReflectSession::ClientConnectionClosed();
    probe_.Note("closed");
    return drop;
  }
  void AboutToDetachFromServer() override {
    // Noted before the base call, while the session is still attached.
    probe_.Note("detached");
    DumbReflectSession::AboutToDetachFromServer();
  }

 private:
  Probe& probe_;
};

// Accepts one connection on a test listener (blocking for at most the safety bound).
ConstSocketRef AcceptOne(const ConstSocketRef& listener) {
  // Waits for a pending connection up to the safety bound, so a connect that never comes fails the
  // test instead of blocking in accept.
  if (!WaitForSocket(listener, false, RealClock::now() + orvane::testing::kSafetyBound)) {
    return ConstSocketRef(TimedOut);
  }
  return AcceptConnection(listener);
}

class AbstractReflectSessionTest : public ::testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

TEST_F(AbstractReflectSessionTest, FreshSessionsCountUpAndDescribeThemselves) {
  Ref<DumbReflectSession> first(new DumbReflectSession);
  Ref<DumbReflectSession> second(new DumbReflectSession);
  // IDs come from one running counter, so two sessions made back to back differ by exactly one.
  EXPECT_EQ(second->GetSessionID(), first->GetSessionID() + 1);
  EXPECT_EQ(first->GetSessionIDString(), String::Format("%u", first->GetSessionID()));
  // With no gateway and no address, the description ends in "[:0]".
  EXPECT_EQ(first->GetSessionDescriptionString(),
            String("DumbReflectSession ") + first->GetSessionIDString() + " to [:0]");
  EXPECT_EQ(String(first->GetTypeName()), String("DumbReflectSession"));
}

TEST_F(AbstractReflectSessionTest, SessionWithoutGatewayMovesNothing) {
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<DumbReflectSession> session(new DumbReflectSession);
  ASSERT_TRUE(server.AddNewSession(session).IsOK());
  // With no gateway, DoInput reports success with zero bytes rather than an error.
  const IoResult input = session->DoInput(*session, 100);
  EXPECT_TRUE(input.IsOK());
  EXPECT_EQ(input.GetByteCount(), 0);
  EXPECT_TRUE(session->DoOutput(100).IsOK());
  EXPECT_FALSE(session->HasBytesToOutput());
  EXPECT_FALSE(session->IsReadyForInput());
  EXPECT_FALSE(session->GetDataIO());
  EXPECT_FALSE(session->GetSessionReadSelectSocket());
  // Attached but without a gateway, adding output is refused with BadObject rather than queued.
  EXPECT_EQ(session->AddOutgoingMessage(MakeTextMessage(kTextWhat, "x")), BadObject);
}

TEST_F(AbstractReflectSessionTest, DetachedSessionsMayNotUseTheServer) {
  Ref<DumbReflectSession> session(new DumbReflectSession);
  // Each call aborts with a message naming itself; EXPECT_DEATH runs it in a child process so the
  // test survives.
  EXPECT_DEATH((void)session->GetHostName(),
               "Can not call GetHostName\\(\\) while not attached to the server");
  EXPECT_DEATH((void)session->Reconnect(),
               "Can not call Reconnect\\(\\) while not attached to the server");
  EXPECT_DEATH((void)session->AddOutgoingMessage(MessageRef()),
               "Can not call AddOutgoingMessage\\(\\) while not attached to the server");
  session->EndSession();  // detached: nothing happens
}

TEST_F(AbstractReflectSessionTest, DoInputBracketsOneBatchForTheReceiver) {
  class BatchCounter : public DumbReflectSession {
   public:
    void BeginMessageReceivedFromGatewayBatch() override { ++begun; }
    void EndMessageReceivedFromGatewayBatch() override { ++ended; }
    void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {
      ++received;
    }
    int begun = 0;
    int ended = 0;
    int received = 0;
  };
  TestServer server;
  server.SetLoggingEnabled(false);
  ConstSocketRef serverEnd;
  ConstSocketRef clientEnd;
  // A connected socket pair gives the session a client end without any listener.
  ASSERT_TRUE(CreateSocketPair(serverEnd, clientEnd).IsOK());
  Ref<BatchCounter> session(new BatchCounter);
  ASSERT_TRUE(server.AddNewSession(session, serverEnd).IsOK());
  TestClient client;
  ASSERT_TRUE(client.UseSocket(clientEnd).IsOK());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Send(MakeTextMessage(kTextWhat, "m")).IsOK());
  // Waits until the server end is readable, so the first DoInput has data to read.
  ASSERT_TRUE(WaitForSocket(serverEnd, false, RealClock::now() + orvane::testing::kSafetyBound));
  while (session->received < 3) ASSERT_TRUE(session->DoInput(*session, 1 << 20).IsOK());
  EXPECT_EQ(session->GetInputNestCount(), 0u);
  // Each call may open batches, so the count only has a lower bound. What must hold is that every
  // begun batch ended and nesting is back to zero.
  EXPECT_GE(session->begun, 1);
  EXPECT_EQ(session->begun, session->ended);
}

// The test's own outgoing session; its destination listener is closed and opened again.
TEST_F(AbstractReflectSessionTest, OutgoingSessionReconnectsAfterItsListenerComesBack) {
  uint16_t port = 0;
  // Port 0 lets the system pick a free port, which is written to port so the same number can be
  // taken again later.
  ConstSocketRef listener = CreateAcceptingSocket(0, 5, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);

  // Installed before the server and session are made, so every time they read comes from the fake
  // clock.
  orvane::testing::ScopedFakeClock clock;
  LogCapture log;
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<ProbedSession> session(new ProbedSession(probe));
  ASSERT_TRUE(server.AddNewConnectSession(session, Loopback(port), kReconnectDelay).IsOK());
  EXPECT_TRUE(session->IsExpendable());
  EXPECT_EQ(session->GetAutoReconnectDelay(), kReconnectDelay);
  const std::string description = session->GetSessionDescriptionString().StdString();
  // The expected description keeps the "(anonymous namespace)::" prefix for this class.
  EXPECT_EQ(description, std::string("(anonymous namespace)::ProbedSession ") +
                             session->GetSessionIDString().Cstr() + " to [127.0.0.1:" +
                             std::to_string(port) + "]");

  ServerThread loop(server);
  // The loop runs on its own thread; Step later lets the test force one more pass after moving the
  // clock.
  loop.Start();
  ConstSocketRef accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(probe.WaitForCount("connected", 1));

  // The destination goes away: the session stays and plans its reconnect.
  accepted.Reset();
  // The listener closes too, so the session sees its destination gone; it is reopened on the same
  // port below.
  listener.Reset();
  ASSERT_TRUE(probe.WaitForCount("closed", 1));
  EXPECT_TRUE(log.ContainsExactly(
      LogLevel::Debug, description + ":  Connection severed, will auto-reconnect in 2000mS\n"))
      << log.Dump();
  // Reopened on the recorded port. If the system has not released the port yet, the test stops
  // here.
  listener = CreateAcceptingSocket(port, 5, nullptr, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener) << "the port could not be taken again";

  // One microsecond short of the delay, so the reconnect must not start yet.
  clock.Advance(kReconnectDelay - 1);
  ASSERT_TRUE(loop.Step());
  EXPECT_FALSE(log.Contains("is attempting to auto-reconnect")) << "reconnected too early";

  // The last microsecond makes the reconnect due exactly at its planned time.
  clock.Advance(1);
  ASSERT_TRUE(loop.Step());
  EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug,
                                  description + " is attempting to auto-reconnect...\n"))
      << log.Dump();
  accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(probe.WaitForCount("connected", 2));

  // The new connection carries Messages both ways.
  TestClient peer;
  ASSERT_TRUE(peer.UseSocket(accepted).IsOK());
  ASSERT_TRUE(peer.Send(MakeTextMessage(kTextWhat, "echo?")).IsOK());
  EXPECT_EQ(TextOf(peer.Receive()), "echo?");
  // No detach: the session outlived the lost connection and carried on over the new one.
  EXPECT_EQ(probe.Count("detached"), 0);

  loop.Stop();
  // Stop, then Join; Join's status shows the loop thread ended without error.
  EXPECT_TRUE(loop.Join().IsOK());
}

TEST_F(AbstractReflectSessionTest, ConnectThatNeverSucceededIsRetriedSilently) {
  uint16_t deadPort = 0;
  {
    // The listener closes at the end of this block, leaving a port number with nothing listening.
    const ConstSocketRef gone = CreateAcceptingSocket(0, 1, &deadPort, IPV4_LOOPBACK_ADDRESS);
    ASSERT_TRUE(gone);
  }
  orvane::testing::ScopedFakeClock clock;
  LogCapture log;
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<ProbedSession> session(new ProbedSession(probe));
  // Whether the connect fails at once (the session gets a closed channel) or a little later,
  // the session is added and learns of the failure through the loop.
  ASSERT_TRUE(server.AddNewConnectSession(session, Loopback(deadPort), kReconnectDelay).IsOK());

  ServerThread loop(server);
  loop.Start();
  // The first failure reaches the session through the loop as a close, with no connect ever noted.
  ASSERT_TRUE(probe.WaitForCount("closed", 1));
  // Advancing by exactly the delay makes the retry due on the next step.
  clock.Advance(kReconnectDelay);
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(probe.WaitForCount("closed", 2)) << "the second attempt did not happen";

  EXPECT_EQ(probe.Count("connected"), 0);
  EXPECT_EQ(probe.Count("detached"), 0);
  // Neither line is logged, because this session never had a connection to lose.
  EXPECT_FALSE(log.Contains("Connection severed")) << log.Dump();
  EXPECT_FALSE(log.Contains("is attempting to auto-reconnect")) << log.Dump();
  loop.Stop();
  EXPECT_TRUE(loop.Join().IsOK());
}

// A listener whose accept queue is full drops new connection requests, so a connect to it stays
// in progress: the session's deadline has to end it.
TEST_F(AbstractReflectSessionTest, ConnectDeadlineEndsAConnectInProgress) {
  uint16_t port = 0;
  // Backlog 1, and nothing ever accepts on this listener, so its queue fills.
  const ConstSocketRef listener = CreateAcceptingSocket(0, 1, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);
  std::vector<ConstSocketRef> fillers;
  // Up to four connects with a half-second timeout fill the queue; the first one that fails ends
  // the loop.
  for (int i = 0; i < 4; ++i) {
    ConstSocketRef filler = Connect(Loopback(port), 500000);
    if (!filler) break;  // the queue is full
    fillers.push_back(filler);
  }

  orvane::testing::ScopedFakeClock clock;
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  constexpr uint64_t kMaxConnectPeriod = 5000000;
  constexpr uint64_t kRetryDelay = 1000000;
  Ref<ProbedSession> session(new ProbedSession(probe));
  ASSERT_TRUE(
      server.AddNewConnectSession(session, Loopback(port), kRetryDelay, kMaxConnectPeriod).IsOK());
  // If the connect resolved at once, the deadline path cannot be exercised, so the test stops
  // here.
  ASSERT_TRUE(session->IsConnectingAsync()) << "the connect did not stay in progress";
  // The deadline is the time the session was added plus the maximum connect period.
  EXPECT_EQ(session->GetAsyncConnectDeadline(), clock.Now() + kMaxConnectPeriod);

  ServerThread loop(server);
  loop.Start();
  // One microsecond before the deadline, the connect is still left open.
  clock.Advance(kMaxConnectPeriod - 1);
  ASSERT_TRUE(loop.Step());
  EXPECT_EQ(probe.Count("closed"), 0);

  clock.Advance(1);
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(probe.WaitForCount("closed", 1));
  EXPECT_EQ(probe.Count("connected"), 0);

  // With an auto-reconnect delay it is tried again, and again given up at its deadline.
  clock.Advance(kRetryDelay);
  ASSERT_TRUE(loop.Step());
  EXPECT_EQ(probe.Count("closed"), 1);
  // A full connect period later, that retry reaches its own deadline.
  clock.Advance(kMaxConnectPeriod);
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(probe.WaitForCount("closed", 2));
  // Never detached, because a reconnect delay keeps the session after each failure.
  EXPECT_EQ(probe.Count("detached"), 0);
  loop.Stop();
  EXPECT_TRUE(loop.Join().IsOK());
}

TEST_F(AbstractReflectSessionTest, ConnectDeadlineDropsASessionWithoutReconnectDelay) {
  orvane::testing::ScopedFakeClock clock;
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<ProbedSession> session(new ProbedSession(probe));
  ASSERT_TRUE(
      server.AddNewDormantConnectSession(session, Loopback(9), TIME_NEVER, 1000).IsOK());
  session->SetConnectingAsync(true);  // as if a connect were under way
  // While connecting, the next pulse falls at the connect deadline: now plus 1000.
  EXPECT_EQ(session->GetPulseTime(PulseArgs(clock.Now(), TIME_NEVER)), clock.Now() + 1000);

  // At 999 microseconds in, the deadline has not passed and nothing closes.
  session->Pulse(PulseArgs(clock.Now() + 999, clock.Now() + 1000));
  EXPECT_EQ(probe.Count("closed"), 0);
  // At exactly 1000 the deadline ends the connect. With TIME_NEVER as its reconnect delay, the
  // session is closed rather than retried.
  session->Pulse(PulseArgs(clock.Now() + 1000, clock.Now() + 1000));
  EXPECT_EQ(probe.Count("closed"), 1);
  EXPECT_FALSE(session->IsConnectingAsync());
  // The session is detached only when the server clears its lame ducks, not at the close itself.
  ASSERT_TRUE(server.ClearLameDucks().IsOK());
  EXPECT_EQ(probe.Count("detached"), 1);
}

TEST_F(AbstractReflectSessionTest, ReconnectWithoutAnySocketFailsAndIsPlannedAgain) {
  orvane::testing::ScopedFakeClock clock;
  LogCapture log;
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<DumbReflectSession> session(new DumbReflectSession);
  // No destination and no default socket: nothing to connect with.
  ASSERT_TRUE(server
                  .AddNewDormantConnectSession(session, IPAddressAndPort(), kReconnectDelay,
                                               TIME_NEVER)
                  .IsOK());
  // With no address, the host name falls back to "_unknown_".
  EXPECT_EQ(session->GetHostName(), String("_unknown_"));
  // Attached, Reconnect returns IOError instead of aborting.
  EXPECT_EQ(session->Reconnect(), IOError);

  // Sets the reconnect time to now plus the delay, and the next pulse time follows it.
  session->PlanForReconnect();
  const uint64_t due = clock.Now() + kReconnectDelay;
  EXPECT_EQ(session->GetReconnectTime(), due);
  EXPECT_EQ(session->GetPulseTime(PulseArgs(clock.Now(), TIME_NEVER)), due);
  clock.Set(due);
  // A pulse at the due time tries again, fails, logs the error, and plans the next try one delay
  // later.
  session->Pulse(PulseArgs(due, due));
  EXPECT_TRUE(log.ContainsExactly(
      LogLevel::Debug, session->GetSessionDescriptionString().StdString() +
                           ": Could not auto-reconnect [I/O Error], will try again later...\n"))
      << log.Dump();
  EXPECT_EQ(session->GetReconnectTime(), due + kReconnectDelay);
}

// A session added without a connection gets its gateway only when it first connects; that
// connection's output is watched for stalls like every other.
TEST_F(AbstractReflectSessionTest, DormantSessionTakesTheStallLimitOfItsFirstConnection) {
  uint16_t port = 0;
  const ConstSocketRef listener = CreateAcceptingSocket(0, 5, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<DumbReflectSession> session(new DumbReflectSession);
  ASSERT_TRUE(
      server.AddNewDormantConnectSession(session, Loopback(port), kReconnectDelay, TIME_NEVER)
          .IsOK());
  // Before any connection there is no gateway, so there is no stall limit either.
  EXPECT_FALSE(session->GetGateway());
  EXPECT_EQ(session->GetOutputStallLimit(), TIME_NEVER);
  EXPECT_EQ(session->GetHostName(), String("127.0.0.1"));
  EXPECT_EQ(session->GetSessionDescriptionString(),
            String("DumbReflectSession ") + session->GetSessionIDString() + " to [127.0.0.1:" +
                String::Format("%u", static_cast<unsigned>(port)) + "]");

  // Reconnect creates the gateway. The connect may finish at once or stay in progress; either way,
  // the TCP default stall limit now applies.
  ASSERT_TRUE(session->Reconnect().IsOK());
  ASSERT_TRUE(session->GetGateway());
  EXPECT_TRUE(session->IsConnectingAsync() || session->IsConnected());
  EXPECT_EQ(session->GetOutputStallLimit(), TCPSocketDataIO::kDefaultOutputStallLimitMicros);
}

TEST_F(AbstractReflectSessionTest, SessionParkedUntilWakeUpIgnoresItsReconnectTime) {
  orvane::testing::ScopedFakeClock clock;
  TestServer server;
  server.SetLoggingEnabled(false);
  // With the server about to sleep, a new connect session is parked instead of connecting.
  server.SetComputerIsAboutToSleep(true);
  Ref<DumbReflectSession> session(new DumbReflectSession);
  ASSERT_TRUE(server.AddNewConnectSession(session, Loopback(9), 1000, 5000).IsOK());
  EXPECT_FALSE(session->GetGateway()) << "no connection is attempted while asleep";
  EXPECT_TRUE(session->IsScheduledForReconnectOnWake());
  const bool* reconnectAtOnce =
      server.GetReconnectOnWakeTable().Get(session->GetSessionIDString());
  ASSERT_NE(reconnectAtOnce, nullptr);
  EXPECT_TRUE(*reconnectAtOnce);

  session->PlanForReconnect();
  session->SetConnectingAsync(true);
  // Though a reconnect was planned for 1000, a parked connecting session's next pulse is its
  // connect deadline at 5000.
  EXPECT_EQ(session->GetPulseTime(PulseArgs(clock.Now(), TIME_NEVER)), clock.Now() + 5000)
      << "only the connect deadline counts";
  // A pulse at the reconnect time still starts no connection while the session is parked.
  session->Pulse(PulseArgs(clock.Now() + 1000, clock.Now() + 1000));
  EXPECT_FALSE(session->GetGateway()) << "no reconnect while parked";
}

// Records each join and leave; its transfer methods allow everything and record nothing.
class CountingPolicy : public AbstractSessionIOPolicy {
 public:
  void SessionJoined(const PolicyClient& client) override { joined.push_back(client); }
  void SessionLeft(const PolicyClient& client) override { left.push_back(client); }
  void BeginCycle(uint64_t /*now*/) override {}
  bool MayTransfer(const PolicyClient& /*client*/) override { return true; }
  uint32_t GetTransferBudget(const PolicyClient& /*client*/) override { return 1; }
  void RecordTransfer(const PolicyClient& /*client*/, uint32_t /*numBytes*/) override {}
  void EndCycle(uint64_t /*now*/) override {}
  std::vector<PolicyClient> joined;
  std::vector<PolicyClient> left;
};

TEST_F(AbstractReflectSessionTest, PoliciesAreToldWhenSessionsJoinAndLeave) {
  Ref<CountingPolicy> policy(new CountingPolicy);
  {
    Ref<DumbReflectSession> session(new DumbReflectSession);
    session->SetInputPolicy(policy);
    session->SetInputPolicy(policy);  // the same again: nothing
    session->SetOutputPolicy(policy);
    // Two joins: input once despite the repeat, then output. Each join carries isInput and the
    // session's pointer.
    ASSERT_EQ(policy->joined.size(), 2u);
    EXPECT_TRUE(policy->joined[0].isInput);
    EXPECT_FALSE(policy->joined[1].isInput);
    EXPECT_EQ(policy->joined[0].session, session.get());
    // Clearing the output policy sends exactly one leave, with isInput false.
    session->SetOutputPolicy(AbstractSessionIOPolicyRef());
    ASSERT_EQ(policy->left.size(), 1u);
    EXPECT_FALSE(policy->left[0].isInput);
  }
  ASSERT_EQ(policy->left.size(), 2u) << "the destructor drops the remaining policy";
  EXPECT_TRUE(policy->left[1].isInput);
}

}  // namespace
}  // namespace kit

namespace orvane_reflector_test {
// A session class in another namespace, named like one of the streaming engine's.
class AudioNetTCPSession : public kit::DumbReflectSession {};
}  // namespace orvane_reflector_test

namespace kit {
namespace {

TEST_F(AbstractReflectSessionTest, TypeNameDropsTheNamespace) {
  Ref<orvane_reflector_test::AudioNetTCPSession> session(
      new orvane_reflector_test::AudioNetTCPSession);
  // The namespace is dropped both before and after the session is attached, once the name is
  // cached.
  EXPECT_EQ(String(session->GetTypeName()), String("AudioNetTCPSession"));
  ReflectServer server;
  server.SetLoggingEnabled(false);
  ASSERT_TRUE(server.AddNewSession(session).IsOK());
  EXPECT_EQ(String(session->GetTypeName()), String("AudioNetTCPSession"));  // cached now
  server.Cleanup();
}

}  // namespace
}  // namespace kit
