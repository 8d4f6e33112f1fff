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

}  // namespace
}  // namespace kit
