/*
 * Checks sleep handling against peers the server sees as remote. The test moves the process into a
 * private network namespace and gives it a non-loopback address there. At sleep, the server
 * disconnects its remote TCP sessions. An outgoing session with a reconnect delay is parked and
 * reconnected on the first cycle after the wake. An outgoing session without a delay is dropped
 * for good. A loopback client accepted on the all-interfaces listener stays connected. Each
 * ProbedSession notes events under its own name, and ProbedFactory names accepted sessions by
 * their peer's address. The test skips unless the namespace script runs it.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Probe;
using orvane::testing::ServerThread;
using orvane::testing::SignalSession;
using orvane::testing::TestServer;
using orvane::testing::AcceptOne;
using orvane::testing::HasPendingConnection;

// An address of this machine that is not a loopback address, on `lo` of a private namespace:
// the server sees its peers as remote, and nothing leaves the namespace.
const IPAddress kRemoteAddress = IPAddress::FromIPv4(0x0A090807);  // 10.9.8.7

// Runs only inside scripts/netns-run, and there in a namespace of its own, so that tests
// running beside it never see the address it adds.
bool EnterNamespaceWithRemoteAddress() {
  // Without the variable the process is left as it is, so nothing changes the network view of
  // other tests.
  if (std::getenv("ORVANE_NETNS") == nullptr) return false;
  // unshare(CLONE_NEWNET) puts the process in a new network namespace. Every socket opened
  // afterwards lives there, and in a new namespace lo starts down.
  if (unshare(CLONE_NEWNET) != 0) return false;
  // Both commands run through the shell and must succeed. A nonzero exit status from either one
  // counts as failure, and the test then skips.
  return std::system("ip link set lo up && ip addr add 10.9.8.7/32 dev lo") == 0;
}

class ProbedSession : public DumbReflectSession {
 public:
  // The name prefixes every note, so counts such as "parked:closed" tell the sessions apart.
  ProbedSession(Probe& probe, std::string name) : probe_(probe), name_(std::move(name)) {}
  void AsyncConnectCompleted() override {
    DumbReflectSession::AsyncConnectCompleted();
    probe_.Note(name_ + ":connected");
  }
  bool ClientConnectionClosed() override {
    probe_.Note(name_ + ":closed");
    return DumbReflectSession::ClientConnectionClosed();
  }

 private:
  Probe& probe_;
  std::string name_;
};

class ProbedFactory : public ReflectSessionFactory {
 public:
  explicit ProbedFactory(Probe& probe) : probe_(probe) {}
  AbstractReflectSessionRef CreateSession(const String& clientAddress,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    // Names the session by comparing clientAddress as text with that constant address. The test
    // later expects exactly one "accepted-remote" close and no "accepted-loopback" close, so the
    // loopback client has to match here.
    const std::string name = IPAddress::FromIPv4(0x7F000001).ToString() == clientAddress
                                 ? "accepted-loopback"
                                 : "accepted-remote";
    return AbstractReflectSessionRef(new ProbedSession(probe_, name));
  }

 private:
  Probe& probe_;
};

TEST(ReflectServerSleepRemoteTest,
     SleepDropsRemoteTcpSessionsParksOutgoingOnesAndWakeBringsThemBack) {
  // This must come before any socket is made, so every listener and client below is inside the
  // namespace.
  if (!EnterNamespaceWithRemoteAddress()) {
    GTEST_SKIP() << "needs scripts/netns-run (ORVANE_NETNS) and a namespace of its own";
  }
  CompleteSetupSystem setup;
  LogCapture logs;
  logs.SilenceConsole();
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);

  uint16_t remotePort = 0;
  // The listener is bound to the non-loopback address, so the two outgoing sessions connect to a
  // peer the server treats as remote.
  const ConstSocketRef remote = CreateAcceptingSocket(0, 5, &remotePort, kRemoteAddress);
  ASSERT_TRUE(remote);
  // Parked at sleep: a destination and an auto-reconnect delay.
  ASSERT_TRUE(
      server
          .AddNewConnectSession(AbstractReflectSessionRef(new ProbedSession(probe, "parked")),
                                IPAddressAndPort(kRemoteAddress, remotePort), 1)
          .IsOK());
  // No auto-reconnect delay: dropped.
  ASSERT_TRUE(server
                  .AddNewConnectSession(AbstractReflectSessionRef(new ProbedSession(probe, "once")),
                                        IPAddressAndPort(kRemoteAddress, remotePort))
                  .IsOK());
  // Accepted on a dual-stack listener: a remote client, and a loopback one that the listener
  // sees as an IPv4-mapped address.
  uint16_t factoryPort = 0;
  // Port 0 lets the system pick the port, which is written to factoryPort. The invalid address
  // makes the factory listen on every interface, so the remote address and loopback both reach it.
  ASSERT_TRUE(server
                  .PutAcceptFactory(0, ReflectSessionFactoryRef(new ProbedFactory(probe)),
                                    INVALID_IP_ADDRESS, &factoryPort)
                  .IsOK());
  // Each trigger session makes its sleep or wake call on the loop's thread when triggered.
  Ref<SignalSession> sleeper(
      new SignalSession([&](SignalSession&) { server.ComputerIsAboutToSleep(); }));
  Ref<SignalSession> waker(new SignalSession([&](SignalSession&) { server.ComputerJustWokeUp(); }));
  ASSERT_TRUE(server.AddNewSession(sleeper).IsOK());
  ASSERT_TRUE(server.AddNewSession(waker).IsOK());

  ServerThread loop(server);
  loop.Start();
  // The loop connects both outgoing sessions once it starts. Accepting both here confirms that
  // they are connected before the sleep.
  const ConstSocketRef parkedPeer = AcceptOne(remote);
  const ConstSocketRef oncePeer = AcceptOne(remote);
  ASSERT_TRUE(parkedPeer && oncePeer);
  const ConstSocketRef remoteClient = Connect(IPAddressAndPort(kRemoteAddress, factoryPort));
  const ConstSocketRef loopbackClient =
      Connect(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, factoryPort));
  ASSERT_TRUE(remoteClient && loopbackClient);
  // Two cycles let the factory accept both clients before the sleep.
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(loop.Step());

  sleeper->Trigger();
  ASSERT_TRUE(loop.Step());
  // 256 bytes covers the longest expected line together with the server's pointer text.
  char text[256];
  // 3 counts the parked, once and accepted-remote sessions. The loopback one is left out. 1 is the
  // parked session alone.
  std::snprintf(text, sizeof(text),
                "ReflectServer %p:  Disconnected 3 sessions to avoid moribund TCP streams while "
                "sleeping (1 sessions scheduled for auto-reconnect-on-wake).\n",
                static_cast<void*>(&server));
  EXPECT_TRUE(logs.ContainsExactly(LogLevel::Info, text)) << logs.Dump();
  EXPECT_EQ(probe.Count("parked:closed"), 1);
  EXPECT_EQ(probe.Count("once:closed"), 1);
  EXPECT_EQ(probe.Count("accepted-remote:closed"), 1);
  EXPECT_EQ(probe.Count("accepted-loopback:closed"), 0) << "IPv4-mapped loopback stays";

  // Two cycles in which an unparked reconnect would have reached the listener.
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(loop.Step());
  EXPECT_FALSE(HasPendingConnection(remote)) << "the parked session waits for the wake-up";

  waker->Trigger();
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(AcceptOne(remote)) << "reconnected in the first cycle after the wake-up";
  // 2 counts the first connect at start-up and the reconnect after the wake.
  ASSERT_TRUE(probe.WaitForCount("parked:connected", 2));
  std::snprintf(text, sizeof(text), "ReflectServer %p:  Auto-reconnected 1 sessions.\n",
                static_cast<void*>(&server));
  EXPECT_TRUE(logs.ContainsExactly(LogLevel::Info, text)) << logs.Dump();
  // The session without a delay connected only at start-up and was not reconnected.
  EXPECT_EQ(probe.Count("once:connected"), 1) << "the dropped session does not come back";

  loop.Stop();
  EXPECT_TRUE(loop.Join().IsOK());
}

}  // namespace
}  // namespace kit
