#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MakeTextMessage;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using orvane::testing::TextOf;

constexpr uint64_t kSmallLimit = 1024 * 1024;

// Reflecting sessions; the first one made gets a small outgoing limit.
class FirstLimitedFactory : public ReflectSessionFactory {
 public:
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    Ref<DumbReflectSession> session(new DumbReflectSession());
    if (numMade_++ == 0) session->SetMaxOutgoingBytes(kSmallLimit);
    return session;
  }

 private:
  std::atomic<int> numMade_{0};
};

// Whether the server's own logging is on: the disconnection is logged either way.
class ReflectServerOutgoingLimitTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReflectServerOutgoingLimitTest,
       ASessionThatDoesNotReadIsDisconnectedAtItsLimitAndOthersCarryOn) {
  CompleteSetupSystem setup;
  LogCapture log;
  log.SilenceConsole();
  TestServer server;
  server.SetLoggingEnabled(GetParam());
  // The sender floods on purpose: what its input may make the server forward is not the point.
  server.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  server.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, ReflectSessionFactoryRef(new FirstLimitedFactory()),
                                      IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ServerThread thread(server);
  thread.Start();

  TestClient silent;
  ASSERT_TRUE(silent.Connect(Loopback(port)).IsOK());
  for (int step = 0; step < 3; ++step) ASSERT_TRUE(thread.Step());
  TestClient reader;
  TestClient sender;
  ASSERT_TRUE(reader.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(sender.Connect(Loopback(port)).IsOK());
  for (int step = 0; step < 3; ++step) ASSERT_TRUE(thread.Step());

  // Far more than the kernel's socket buffers hold: the rest queues in the server.
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(sender.Send(MakeTextMessage(1, chunk.c_str())).IsOK()) << i;
    ASSERT_TRUE(reader.DrainWithoutWaiting());
  }
  ASSERT_TRUE(sender.Send(MakeTextMessage(2, "done")).IsOK());
  bool sawDone = false;
  while (!sawDone) {
    const MessageRef msg = reader.Receive();
    ASSERT_TRUE(msg) << "the reader lost its connection: " << msg.GetStatus().GetText();
    sawDone = (TextOf(msg) == "done");
  }

  std::vector<MessageRef> seenBySilent;
  EXPECT_TRUE(silent.ReceiveUntilClosed(seenBySilent)) << "the silent client was not disconnected";
  EXPECT_LT(seenBySilent.size(), 80u);
  thread.Stop();
  EXPECT_TRUE(thread.Join().IsOK());
  EXPECT_EQ(log.Count(LogLevel::Warning, "more than its limit of 1048576"), 1u) << log.Dump();
  server.Cleanup();
}

INSTANTIATE_TEST_SUITE_P(ServerLogging, ReflectServerOutgoingLimitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "LoggingOn" : "LoggingOff";
                         });

// Two clients that never read, one that drains, one that floods: what all connections (or one
// address's) hold queued stays within the bound, give or take a cycle's worth and the connection
// closed at twice it, and the draining reader gets everything.
struct SharedBoundCase {
  const char* name;
  bool perServer;  // the server's bound; else the address's (all clients share 127.0.0.1)
};

class ReflectServerQueuedOutputBoundTest : public ::testing::TestWithParam<SharedBoundCase> {};

class PlainFactory : public ReflectSessionFactory {
 public:
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef(new DumbReflectSession());
  }
};

TEST_P(ReflectServerQueuedOutputBoundTest, SlowReadersTogetherHoldNoMoreThanTheBound) {
  constexpr uint64_t kBound = 2 * 1024 * 1024;
  CompleteSetupSystem setup;
  LogCapture log;
  log.SilenceConsole();
  TestServer server;
  server.SetLoggingEnabled(false);
  server.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  server.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  if (GetParam().perServer) {
    server.SetMaxQueuedOutputBytesPerServer(kBound);
    server.SetMaxQueuedOutputBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  } else {
    server.SetMaxQueuedOutputBytesPerServer(ReflectServer::kUnlimitedForwarding);
    server.SetMaxQueuedOutputBytesPerAddress(kBound);
  }
  std::atomic<uint64_t> mostQueued{0};
  server.onCycleEnd = [&] {
    if (server.GetQueuedOutputBytes() > mostQueued.load()) {
      mostQueued.store(server.GetQueuedOutputBytes());
    }
  };
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, ReflectSessionFactoryRef(new PlainFactory()),
                                      IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ServerThread thread(server);
  thread.Start();
  TestClient first;  // it drains
  TestClient silentA;
  TestClient silentB;
  TestClient sender;
  for (TestClient* client : {&first, &silentA, &silentB, &sender}) {
    ASSERT_TRUE(client->Connect(Loopback(port)).IsOK());
    for (int step = 0; step < 3; ++step) ASSERT_TRUE(thread.Step());
  }
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(sender.Send(MakeTextMessage(1, chunk.c_str())).IsOK()) << i;
    // It keeps up: each chunk is in before the next goes (a reader a few chunks behind, on a
    // busy machine, holds more than its share and rightly loses what comes meanwhile).
    const MessageRef msg = first.Receive();
    ASSERT_TRUE(msg) << "the reader lost its connection: " << msg.GetStatus().GetText()
                     << log.Dump();
  }
  ASSERT_TRUE(sender.Send(MakeTextMessage(2, "done")).IsOK());
  bool sawDone = false;
  while (!sawDone) {
    const MessageRef msg = first.Receive();
    ASSERT_TRUE(msg) << "the reader lost its connection: " << msg.GetStatus().GetText()
                     << log.Dump();
    sawDone = (TextOf(msg) == "done");
  }
  thread.Stop();
  EXPECT_TRUE(thread.Join().IsOK());
  // Twice the bound closes the connection holding the most; one cycle's input (a few of the
  // sender's Messages, to each reader) may come on top before the check.
  EXPECT_LE(mostQueued.load(), 2 * kBound + 3 * 2 * chunk.size());
  EXPECT_GE(log.Count(LogLevel::Warning, "more than their bound of 2097152"), 1u) << log.Dump();
  server.Cleanup();
}

// A session that holds output for its peer outside its gateway (as a storage session holds
// reports for its address to pay).
class HoldingSession : public DumbReflectSession {
 public:
  uint64_t GetNumHeldOutputBytes() const override { return 5 * 1024 * 1024; }
};

class HoldingFactory : public ReflectSessionFactory {
 public:
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef(new HoldingSession());
  }
};

// What a session holds for its peer counts with its queue: at more than twice the server's
// bound it is closed, though its gateway holds nothing.
TEST(ReflectServerQueuedOutputBoundHeldTest, OutputHeldOutsideTheGatewayCountsTowardsTheBound) {
  CompleteSetupSystem setup;
  LogCapture log;
  log.SilenceConsole();
  TestServer server;
  server.SetLoggingEnabled(false);
  server.SetMaxQueuedOutputBytesPerServer(2 * 1024 * 1024);
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, ReflectSessionFactoryRef(new HoldingFactory()),
                                      IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ServerThread thread(server);
  thread.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
  for (int step = 0; step < 5; ++step) ASSERT_TRUE(thread.Step());
  const MessageRef msg = client.Receive();
  EXPECT_FALSE(msg) << "the connection holding twice the bound was not closed";
  thread.Stop();
  EXPECT_TRUE(thread.Join().IsOK());
  EXPECT_GE(log.Count(LogLevel::Warning, "closed the connection for"), 1u) << log.Dump();
  server.Cleanup();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ReflectServerQueuedOutputBoundTest,
    ::testing::Values(SharedBoundCase{"TheServers", true}, SharedBoundCase{"AnAddresss", false}),
    [](const ::testing::TestParamInfo<SharedBoundCase>& param) { return param.param.name; });

}  // namespace
}  // namespace kit
