#include "audionet/private/AudioNetTCPSession.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "audionet/private/AudioNetTCPSessionFactory.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"

namespace audionet {
namespace {

using orvane::testing::Loopback;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;

constexpr uint64_t kSecond = 1000 * 1000;

class AudioNetTCPSessionTest : public ::testing::Test {
 protected:
  kit::CompleteSetupSystem setup_;
};

TEST_F(AudioNetTCPSessionTest, TheFactoryRecordsTheAcceptingInterfaceAndTheFirstKeepAliveTime) {
  ScopedFakeClock clock(5 * kSecond);
  AudioNetTCPSessionFactory factory;
  struct Case {
    uint32_t index;
    uint32_t expected;
  };
  for (const Case& c : {Case{7, 7}, Case{kit::NO_INTERFACE_INDEX, 0}, Case{0, 0}}) {
    const kit::IPAddressAndPort acceptedOn(kit::IPV6_LOOPBACK_ADDRESS.WithInterfaceIndex(c.index),
                                           1234);
    const kit::AbstractReflectSessionRef created = factory.CreateSession("::1", acceptedOn);
    const auto* session = dynamic_cast<const AudioNetTCPSession*>(created.get());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetAcceptingInterfaceIndex(), c.expected) << c.index;
    EXPECT_EQ(session->GetNextKeepAliveTime(), 35 * kSecond);
  }
}

// A control connection never needs megabyte frames: larger ones are refused before they are read
// or inflated.
TEST_F(AudioNetTCPSessionTest, TheFactoryLimitsIncomingMessagesToControlMessageSize) {
  AudioNetTCPSessionFactory factory;
  const kit::AbstractReflectSessionRef created =
      factory.CreateSession("::1", kit::IPAddressAndPort(kit::IPV6_LOOPBACK_ADDRESS, 1234));
  ASSERT_TRUE(created);
  const auto* gateway = dynamic_cast<const kit::MessageIOGateway*>(created->GetGateway().get());
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(gateway->GetMaxIncomingMessageSize(), 262144u);
}

TEST_F(AudioNetTCPSessionTest, TheKeepAliveIsOneSharedMessageWithoutFields) {
  const kit::MessageRef& keepAlive = AudioNetTCPSession::GetKeepAliveMessage();
  ASSERT_TRUE(keepAlive);
  EXPECT_EQ(keepAlive->what, kit::STORAGE_RESULT_KEEPALIVE);
  EXPECT_EQ(keepAlive->what, 0x21507238u);
  EXPECT_EQ(keepAlive->GetNumNames(), 0u);
  EXPECT_EQ(AudioNetTCPSession::GetKeepAliveMessage().get(), keepAlive.get());
}

// Whether the server has sent the client anything (no waiting: a loop cycle that has ended has
// written its output to the loopback connection).
bool HasIncoming(const TestClient& client) {
  kit::SocketWaitSet waitSet;
  return waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
         waitSet.IsReadable(client.GetSocket());
}

TEST_F(AudioNetTCPSessionTest, AClientReceivesKeepAlivesEvery30SecondsFromTheAccept) {
  ScopedFakeClock clock;
  TestServer server;
  server.SetLoggingEnabled(false);
  uint16_t port = 0;
  ASSERT_TRUE(server
                  .PutAcceptFactory(0, kit::ReflectSessionFactoryRef(new AudioNetTCPSessionFactory()),
                                    kit::IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  {
    ServerThread loop(server);
    loop.Start();
    TestClient client;
    ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
    ASSERT_TRUE(loop.Step());  // accepted now, at the fake clock's time
    ASSERT_TRUE(loop.Step());

    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(::testing::Message() << "keep-alive at " << 30 * n << " s");
      clock.Advance(30 * kSecond - 1);
      ASSERT_TRUE(loop.Step());
      EXPECT_FALSE(HasIncoming(client)) << "sent early";
      clock.Advance(1);
      ASSERT_TRUE(loop.Step());
      const kit::MessageRef keepAlive = client.Receive();
      ASSERT_TRUE(keepAlive) << keepAlive.GetStatus().GetText();
      EXPECT_EQ(keepAlive->what, kit::STORAGE_RESULT_KEEPALIVE);
      EXPECT_EQ(keepAlive->GetNumNames(), 0u);
      EXPECT_FALSE(HasIncoming(client)) << "more than one";
    }
    clock.Advance(5 * kSecond);  // 95 s after the accept: nothing more
    ASSERT_TRUE(loop.Step());
    EXPECT_FALSE(HasIncoming(client));

    loop.Stop();
    ASSERT_TRUE(loop.Join().IsOK());
  }
  server.Cleanup();
}

}  // namespace
}  // namespace audionet
