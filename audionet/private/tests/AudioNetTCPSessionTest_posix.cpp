#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "audionet/private/AudioNetTCPSession.h"
#include "audionet/private/AudioNetTCPSessionFactory.h"
#include "kit/net/Socket.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"

namespace audionet {
namespace {

using orvane::testing::Loopback;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;

int GetIntOption(const kit::ConstSocketRef& socket, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(static_cast<int>(kit::GetSocketDescriptor(socket)), level, option, &value,
                       &length),
            0);
  return value;
}

// A listener's accepted connection probes a quiet peer (keep-alive), and no kernel time-out on
// unacknowledged data resets it: Linux's TCP_USER_TIMEOUT would reset a reader that pauses with
// its window closed while it answers every probe. Such a reader is judged by the output rules.
TEST(AudioNetTCPSessionPosixTest, AnAcceptedConnectionProbesAQuietPeerAndHasNoUserTimeout) {
  kit::CompleteSetupSystem setup;
  ScopedFakeClock clock;
  TestServer server;
  server.SetLoggingEnabled(false);
  uint16_t port = 0;
  const kit::ReflectSessionFactoryRef factory(new AudioNetTCPSessionFactory());
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, kit::IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  {
    ServerThread loop(server);
    loop.Start();
    TestClient client;
    ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
    ASSERT_TRUE(loop.Step());
    ASSERT_TRUE(loop.Step());
    loop.Stop();
    ASSERT_TRUE(loop.Join().IsOK());

    int numListeners = 0;
    for (auto it = server.GetSessions().GetIterator(); it.HasData(); ++it) {
      const auto* session = dynamic_cast<const AudioNetTCPSession*>(it.GetValue().get());
      if (session == nullptr) continue;
      ++numListeners;
      const kit::ConstSocketRef& socket = session->GetSessionWriteSelectSocket();
      ASSERT_TRUE(socket);
      EXPECT_EQ(GetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(GetIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE),
                static_cast<int>(AudioNetTCPSession::kDeadPeerIdleSeconds));
      EXPECT_EQ(GetIntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
    }
    EXPECT_EQ(numListeners, 1);
  }
  server.Cleanup();
}

}  // namespace
}  // namespace audionet
