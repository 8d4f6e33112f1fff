#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audionet/private/AudioNetTCPSession.h"
#include "audionet/private/AudioNetTCPSessionFactory.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "testing/dataio/MemoryDataIO.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;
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

// A control connection never needs megabyte frames: a compressed frame whose block declares more
// than 256 KiB is refused on its header, before any of it is inflated, while one just below is
// taken.
TEST_F(AudioNetTCPSessionTest, TheFactoryLimitsIncomingMessagesToControlMessageSize) {
  struct Case {
    const char* name;
    uint32_t payloadBytes;  // zeros: the frame on the wire stays small either way
    bool accepted;
  };
  const Case cases[] = {{"255 KiB", 255 * 1024, true}, {"300 KiB", 300 * 1024, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    log.SilenceConsole();
    AudioNetTCPSessionFactory factory;
    const kit::AbstractReflectSessionRef created =
        factory.CreateSession("::1", kit::IPAddressAndPort(kit::IPV6_LOOPBACK_ADDRESS, 1234));
    ASSERT_TRUE(created);
    const kit::AbstractMessageIOGatewayRef gateway = created->GetGateway();
    ASSERT_TRUE(gateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(kit::DataIORef(io));

    const kit::MessageRef msg = kit::GetMessageFromPool(1234);
    const std::vector<uint8_t> payload(c.payloadBytes, 0);
    ASSERT_TRUE(msg->AddData("payload", kit::TYPE_RAW_DATA, payload.data(), c.payloadBytes).IsOK());
    kit::MessageIOGateway peer(kit::MESSAGE_ENCODING_ZLIB_9);
    MemoryDataIORef wire(new MemoryDataIO);
    peer.SetDataIO(kit::DataIORef(wire));
    ASSERT_TRUE(peer.AddOutgoingMessage(msg).IsOK());
    ASSERT_TRUE(peer.DoOutput().IsOK());
    ASSERT_LT(wire->GetOutput().size(), 4096u) << "only the declared size is large";
    io->AppendInput(wire->GetOutput());

    kit::QueueGatewayMessageReceiver receiver;
    for (int call = 0; call < 100 && receiver.GetMessages().IsEmpty() && !gateway->IsHosed();
         ++call) {
      (void)gateway->DoInputImplementation(receiver);
    }
    if (c.accepted) {
      ASSERT_EQ(receiver.GetMessages().GetNumItems(), 1u) << log.Dump();
      EXPECT_TRUE(*receiver.GetMessages().Head() == *msg);
    } else {
      EXPECT_TRUE(gateway->IsHosed());
      EXPECT_TRUE(receiver.GetMessages().IsEmpty());
      EXPECT_TRUE(log.Contains(kit::LogLevel::Debug, "raw bytes, more than the limit of 262144"))
          << log.Dump();
    }
  }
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
