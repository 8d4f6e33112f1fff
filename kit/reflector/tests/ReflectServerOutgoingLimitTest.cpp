#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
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

INSTANTIATE_TEST_SUITE_P(
    Bounds, ReflectServerQueuedOutputBoundTest,
    ::testing::Values(SharedBoundCase{"TheServers", true}, SharedBoundCase{"AnAddresss", false}),
    [](const ::testing::TestParamInfo<SharedBoundCase>& param) { return param.param.name; });

// Each half of a bound holds on its own: what others' Messages would add is dropped while the
// readers are over it, so they never come near twice it; and a connection whose own replies
// nothing drops is closed at twice it, long before its own outgoing limit.
class ReflectServerQueuedOutputBoundHalvesTest : public ::testing::TestWithParam<SharedBoundCase> {
 protected:
  ReflectServerQueuedOutputBoundHalvesTest() {
    log_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    server_.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
    server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
    const uint64_t unlimited = ReflectServer::kUnlimitedForwarding;
    server_.SetMaxQueuedOutputBytesPerServer(GetParam().perServer ? kBound : unlimited);
    server_.SetMaxQueuedOutputBytesPerAddress(GetParam().perServer ? unlimited : kBound);
    server_.onCycleEnd = [this] {
      lastQueued_.store(server_.GetQueuedOutputBytes());
      if (server_.GetQueuedOutputBytes() > mostQueued_.load()) {
        mostQueued_.store(server_.GetQueuedOutputBytes());
      }
    };
  }
  ~ReflectServerQueuedOutputBoundHalvesTest() override {
    if (thread_) {
      thread_->Stop();
      EXPECT_TRUE(thread_->Join().IsOK());
    }
    server_.Cleanup();
  }

  void Start(const ReflectSessionFactoryRef& factory) {
    ASSERT_TRUE(server_.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port_).IsOK());
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
  }
  void ConnectAll(std::initializer_list<TestClient*> clients) {
    for (TestClient* client : clients) {
      ASSERT_TRUE(client->Connect(Loopback(port_)).IsOK());
      for (int step = 0; step < 3; ++step) ASSERT_TRUE(thread_->Step());
    }
  }

  static constexpr uint64_t kBound = 4 * 1024 * 1024;
  static constexpr size_t kChunkBytes = 256 * 1024;
  CompleteSetupSystem setup_;
  LogCapture log_;
  TestServer server_;
  std::unique_ptr<ServerThread> thread_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> mostQueued_{0};
  std::atomic<uint64_t> lastQueued_{0};
};

TEST_P(ReflectServerQueuedOutputBoundHalvesTest,
       ReadersOverTheBoundLoseOthersMessagesNotTheirLink) {
  Start(ReflectSessionFactoryRef(new PlainFactory()));
  TestClient first;  // it drains
  TestClient silentA;
  TestClient silentB;
  TestClient sender;
  ConnectAll({&first, &silentA, &silentB, &sender});
  const std::string chunk(kChunkBytes, 'x');
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(sender.Send(MakeTextMessage(1, chunk.c_str())).IsOK()) << i;
    const MessageRef msg = first.Receive();
    ASSERT_TRUE(msg) << "the reader lost its connection: " << msg.GetStatus().GetText()
                     << log_.Dump();
  }
  // One cycle's input (a few of the sender's Messages, to each reader) may come on top of the
  // bound before the check; twice the bound is never reached.
  EXPECT_LE(mostQueued_.load(), kBound + 3 * 2 * kChunkBytes);
  EXPECT_EQ(log_.Count(LogLevel::Warning, "closed the connection for"), 0u) << log_.Dump();
  EXPECT_GE(log_.Count(LogLevel::Warning, "dropped"), 1u) << log_.Dump();
  // Both silent readers are still connected: once they have read what they hold, what the
  // sender sends reaches them again.
  for (int round = 0; round < 10000 && (round == 0 || lastQueued_.load() > 0); ++round) {
    for (TestClient* reader : {&first, &silentA, &silentB}) {
      ASSERT_TRUE(reader->DrainWithoutWaiting()) << "a reader lost its connection" << log_.Dump();
    }
    ASSERT_TRUE(thread_->Step());
  }
  ASSERT_EQ(lastQueued_.load(), 0u);
  ASSERT_TRUE(sender.Send(MakeTextMessage(2, "done")).IsOK());
  // What was still on its way through the sockets comes first.
  for (TestClient* silent : {&silentA, &silentB}) {
    bool sawDone = false;
    while (!sawDone) {
      const MessageRef msg = silent->Receive();
      ASSERT_TRUE(msg) << "a silent reader lost its connection: " << msg.GetStatus().GetText();
      sawDone = (TextOf(msg) == "done");
    }
  }
}

TEST_P(ReflectServerQueuedOutputBoundHalvesTest,
       AConnectionThatDoesNotReadItsRepliesIsClosedAtTwiceTheBound) {
  Start(ReflectSessionFactoryRef(new StorageReflectSessionFactory()));
  TestClient asker;
  ConnectAll({&asker});
  // Its own pongs, which no bound drops: 30 MiB, far beyond what the kernel's buffers hold, and
  // within the connection's own outgoing limit.
  MessageRef ping = GetMessageFromPool(STORAGE_COMMAND_PING);
  ASSERT_TRUE(ping->AddString("filler", std::string(kChunkBytes, 'x').c_str()).IsOK());
  constexpr int kNumPings = 120;
  for (int i = 0; i < kNumPings; ++i) {
    if (asker.Send(ping).IsError()) break;  // closed meanwhile
  }
  std::vector<MessageRef> replies;
  EXPECT_TRUE(asker.ReceiveUntilClosed(replies)) << "the asker was not disconnected";
  EXPECT_LT(replies.size(), static_cast<size_t>(kNumPings));
  EXPECT_LE(mostQueued_.load(), 2 * kBound + 3 * kChunkBytes) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Bounds, ReflectServerQueuedOutputBoundHalvesTest,
                         ::testing::Values(SharedBoundCase{"TheServers", true},
                                           SharedBoundCase{"AnAddresss", false}),
                         [](const ::testing::TestParamInfo<SharedBoundCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace kit
