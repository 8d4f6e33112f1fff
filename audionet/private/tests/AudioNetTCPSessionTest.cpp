#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audionet/common/AudioNetNames.h"
#include "audionet/private/AudioNetTCPSession.h"
#include "audionet/private/AudioNetTCPSessionFactory.h"
#include "audionet/private/AudioNetThreadSupervisorSession.h"
#include "audionet/private/UDPAudioNetSenderSession.h"
#include "audionet/private/tests/SenderTestSupport.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/system/MessageTransceiverThread.h"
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

// Every node of other clients at the clients' depth, counted through client, which holds none.
size_t CountClientNodes(TestClient& client) {
  kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_GETDATA);
  EXPECT_TRUE(request->AddString(kit::PR_NAME_KEYS, "/*/*/*").IsOK());
  EXPECT_TRUE(client.Send(request).IsOK());
  EXPECT_TRUE(client.Send(kit::GetMessageFromPool(kit::STORAGE_COMMAND_PING)).IsOK());
  size_t count = 0;
  while (true) {
    const kit::MessageRef reply = client.Receive();
    if (!reply) {
      ADD_FAILURE() << reply.GetStatus().GetText();
      return count;
    }
    if (reply->what == kit::STORAGE_RESULT_PONG) return count;
    if (reply->what == kit::STORAGE_RESULT_DATAITEMS) count += reply->GetNumNames();
  }
}

// Writes the nodes n0, n1, ... (one command each when oneCommandEach, else all in one), each
// holding payload, and returns once the server has handled them.
void WriteNodes(TestClient& client, uint32_t numNodes, const kit::MessageRef& payload,
                bool oneCommandEach) {
  kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  for (uint32_t i = 0; i < numNodes; ++i) {
    ASSERT_TRUE(request->AddMessage(kit::String::Format("n%u", i), payload).IsOK());
    if (oneCommandEach) {
      ASSERT_TRUE(client.Send(request).IsOK());
      request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
    }
  }
  if (!oneCommandEach) {
    ASSERT_TRUE(client.Send(request).IsOK());
  }
  ASSERT_TRUE(client.Send(kit::GetMessageFromPool(kit::STORAGE_COMMAND_PING)).IsOK());
  const kit::MessageRef pong = client.Receive();
  ASSERT_TRUE(pong) << pong.GetStatus().GetText();
  ASSERT_EQ(pong->what, kit::STORAGE_RESULT_PONG);
}

TEST_F(AudioNetTCPSessionTest, AListenersStorageIsBoundedPerConnectionAndPerAddress) {
  LogCapture log;
  log.SilenceConsole();
  TestServer server;
  server.SetLoggingEnabled(false);
  // What is stored is measured here, not what the replies that count it cost: the counter's
  // replies (4 MB) would otherwise come at its address's allowance.
  server.SetMaxForwardedBytesPerAddress(kit::ReflectServer::kUnlimitedForwarding);
  server.SetMaxForwardedBytesPerServer(kit::ReflectServer::kUnlimitedForwarding);
  uint16_t port = 0;
  const kit::ReflectSessionFactoryRef factory(new AudioNetTCPSessionFactory());
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, kit::IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  kit::MessageRef small = kit::GetMessageFromPool(1);
  ASSERT_TRUE(small->AddInt32("v", 1).IsOK());
  // 250 KiB: what fits in a listener's largest Message; four of them fit in a connection's
  // 1 MiB, sixteen in an address's 4 MiB.
  kit::MessageRef large = kit::GetMessageFromPool(1);
  ASSERT_TRUE(large->AddString("filler", std::string(250 * 1024, 'x').c_str()).IsOK());
  struct Case {
    const char* name;
    kit::MessageRef payload;
    uint32_t nodesPerClient;
    bool oneCommandEach;
    size_t expectedTotal;  // after five clients of one address
    size_t expectedAgain;  // after one more, once the five have gone
  };
  const Case cases[] = {
      {"nodes: 256 a connection, 1024 an address", small, 300, false, 1024, 256},
      {"bytes: 1 MiB a connection, 4 MiB an address", large, 5, true, 16, 4},
  };
  {
    ServerThread loop(server);
    loop.Start();
    TestClient counter;
    ASSERT_TRUE(counter.Connect(Loopback(port)).IsOK());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::unique_ptr<TestClient>> hoarders;
      for (int i = 0; i < 5; ++i) {
        hoarders.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(hoarders.back()->Connect(Loopback(port)).IsOK());
        WriteNodes(*hoarders.back(), c.nodesPerClient, c.payload, c.oneCommandEach);
      }
      EXPECT_EQ(CountClientNodes(counter), c.expectedTotal);
      EXPECT_TRUE(log.Contains(kit::LogLevel::Warning, "beyond a peer's storage limit"))
          << log.Dump();

      hoarders.clear();  // they leave, and their nodes with them
      while (CountClientNodes(counter) != 0) ASSERT_TRUE(loop.Step());
      TestClient again;
      ASSERT_TRUE(again.Connect(Loopback(port)).IsOK());
      WriteNodes(again, c.nodesPerClient, c.payload, c.oneCommandEach);
      EXPECT_EQ(CountClientNodes(counter), c.expectedAgain) << "the address's room came back";
      again.Close();
      while (CountClientNodes(counter) != 0) ASSERT_TRUE(loop.Step());
    }
    loop.Stop();
    ASSERT_TRUE(loop.Join().IsOK());
  }
  server.Cleanup();
}

// The factory with the limits a test chooses: small rooms fill with a few nodes.
class ConfiguredFactory : public AudioNetTCPSessionFactory {
 public:
  ConfiguredFactory(std::function<void(AudioNetTCPSession&)> configure,
                    const ListenerJoinBoundsRef& joinBounds)
      : AudioNetTCPSessionFactory(joinBounds), configure_(std::move(configure)) {}
  kit::AbstractReflectSessionRef CreateSession(const kit::String& clientAddress,
                                               const kit::IPAddressAndPort& factoryInfo) override {
    const kit::AbstractReflectSessionRef created =
        AudioNetTCPSessionFactory::CreateSession(clientAddress, factoryInfo);
    if (auto* session = dynamic_cast<AudioNetTCPSession*>(created.get())) configure_(*session);
    return created;
  }

 private:
  std::function<void(AudioNetTCPSession&)> configure_;
};

constexpr uint64_t kNone = kit::StorageLedger::kUnlimited;
const kit::String kStream = "S";

// A server with the engine's supervisor publishing kStream by UDP unicast, and the listeners'
// factory (configured by the test) on 127.0.0.1 and ::1. The supervisor's events collect in a
// transceiver thread object that never runs.
class AudioNetTCPSessionListenerRoomTest : public AudioNetTCPSessionTest {
 protected:
  // The shared room is full from the start, and the reserve keeps room for two listeners of
  // one stream (three nodes each).
  void StartServerWithRoomForTwoListeners() {
    StartServer([](AudioNetTCPSession& session) {
      session.SetStorageLimits({kNone, kNone}, {kNone, kNone}, {0, kNone});
      session.SetReservedStorageLimits({AudioNetTCPSession::kListenerRoomNodes, kNone},
                                       {kNone, kNone}, {6, kNone});
    });
  }
  void StartServer(const std::function<void(AudioNetTCPSession&)>& configure,
                   const ListenerJoinBounds::Limits& joinLimits = {}) {
    StartServerWith(
        [&](const ListenerJoinBoundsRef& bounds) {
          return kit::ReflectSessionFactoryRef(new ConfiguredFactory(configure, bounds));
        },
        joinLimits);
  }
  // The factory of each port is made by makeFactory with the server's join bounds.
  void StartServerWith(
      const std::function<kit::ReflectSessionFactoryRef(const ListenerJoinBoundsRef&)>& makeFactory,
      const ListenerJoinBounds::Limits& joinLimits = {}) {
    server_.SetLoggingEnabled(false);
    // What is stored is measured here, not what the replies cost.
    server_.SetMaxForwardedBytesPerAddress(kit::ReflectServer::kUnlimitedForwarding);
    server_.SetMaxForwardedBytesPerServer(kit::ReflectServer::kUnlimitedForwarding);
    supervisor_.SetRef(new AudioNetThreadSupervisorSession(kit::GNIIFlags(0x1F)));
    supervisor_->SetOwnerThread(&owner_);
    ASSERT_TRUE(server_.AddNewSession(supervisor_, kit::ConstSocketRef()).IsOK());
    ASSERT_TRUE(
        supervisor_->MessageReceivedFromOwner(sendertest::PublishStreamCommand(kStream), 0).IsOK());
    // Both ports count against one set of join bounds, as the server's one port does.
    joinBounds_.SetRef(new ListenerJoinBounds(joinLimits));
    ASSERT_TRUE(
        server_.PutAcceptFactory(0, makeFactory(joinBounds_), kit::IPV4_LOOPBACK_ADDRESS, &port4_)
            .IsOK());
    ASSERT_TRUE(
        server_.PutAcceptFactory(0, makeFactory(joinBounds_), kit::IPV6_LOOPBACK_ADDRESS, &port6_)
            .IsOK());
    loop_ = std::make_unique<ServerThread>(server_);
    loop_->Start();
  }
  void TearDown() override {
    if (loop_) StopServer();
    server_.Cleanup();
  }
  void StopServer() {
    loop_->Stop();
    ASSERT_TRUE(loop_->Join().IsOK());
    loop_.reset();
  }
  std::unique_ptr<TestClient> Connect(bool ipv6) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->Connect(Loopback(ipv6 ? port6_ : port4_, ipv6)).IsOK());
    return client;
  }
  static kit::String SubscriberPath(const kit::String& stream) {
    return AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + stream;
  }
  // Writes the listener's subscriber node of stream, with its UDP port unless that is 0, and
  // returns what the server answered before the pong that follows.
  static std::vector<kit::MessageRef> Subscribe(TestClient& listener, int16_t udpPort,
                                                const kit::String& stream = kStream) {
    kit::MessageRef node = kit::GetMessageFromPool(0);
    if (udpPort != 0) {
      EXPECT_TRUE(node->AddInt16(AUDIONET_NAME_UDP_UNICAST_PORT, udpPort).IsOK());
    }
    kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
    EXPECT_TRUE(request->AddMessage(SubscriberPath(stream), node).IsOK());
    return SendAndCollect(listener, request);
  }
  // Removes the listener's subscriber node of stream (a listener's leave).
  static std::vector<kit::MessageRef> Unsubscribe(TestClient& listener,
                                                  const kit::String& stream = kStream) {
    kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_REMOVEDATA);
    EXPECT_TRUE(request->AddString(kit::PR_NAME_KEYS, SubscriberPath(stream)).IsOK());
    return SendAndCollect(listener, request);
  }
  // Whether the server refused the listener's write ('!Pr6' holding it).
  static bool IsRefused(const std::vector<kit::MessageRef>& answers) {
    for (const kit::MessageRef& answer : answers) {
      if (answer->what == kit::STORAGE_RESULT_ACCESSDENIED) return true;
    }
    return false;
  }
  // The server's storage ledger (after StopServer).
  kit::StorageLedger* Ledger() {
    void* state = nullptr;
    if (server_.GetCentralState().FindPointer("srs_shared", 0, state).IsError()) return nullptr;
    return &static_cast<kit::StorageSharedState*>(state)->GetStorageLedger();
  }
  // Sends request and a ping, and returns what the server answered before the pong.
  static std::vector<kit::MessageRef> SendAndCollect(TestClient& listener,
                                                     const kit::MessageRef& request) {
    EXPECT_TRUE(listener.Send(request).IsOK());
    EXPECT_TRUE(listener.Send(kit::GetMessageFromPool(kit::STORAGE_COMMAND_PING)).IsOK());
    std::vector<kit::MessageRef> answers;
    while (true) {
      const kit::MessageRef reply = listener.Receive();
      if (!reply) {
        ADD_FAILURE() << reply.GetStatus().GetText();
        return answers;
      }
      if (reply->what == kit::STORAGE_RESULT_PONG) return answers;
      answers.push_back(reply);
    }
  }
  // Where the stream's sender sends its audio (after StopServer, while it is still attached).
  std::vector<std::string> Destinations() {
    std::vector<std::string> destinations;
    const AudioNetThreadSupervisorSession::StreamEntry* entry =
        supervisor_->GetStreams().Get(kStream);
    auto* sender =
        entry != nullptr ? dynamic_cast<UDPAudioNetSenderSession*>(entry->sender.get()) : nullptr;
    if (sender == nullptr) {
      ADD_FAILURE() << "the stream has no UDP sender";
      return destinations;
    }
    kit::Queue<kit::IPAddressAndPort> found;
    sender->GetUDPUnicastDestinations(found);
    for (const kit::IPAddressAndPort& destination : found) {
      destinations.push_back(destination.ToString().StdString());
    }
    return destinations;
  }

  TestServer server_;
  ListenerJoinBoundsRef joinBounds_;
  kit::MessageTransceiverThread owner_;
  AudioNetThreadSupervisorSessionRef supervisor_;
  uint16_t port4_ = 0;
  uint16_t port6_ = 0;
  std::unique_ptr<ServerThread> loop_;
};

TEST_F(AudioNetTCPSessionListenerRoomTest,
       AListenerJoinsAndIsServedWhileHoardersFillTheServersRoom) {
  LogCapture log;
  log.SilenceConsole();
  // Twenty nodes for the whole server and no shares: one hoarder fills it.
  StartServer([](AudioNetTCPSession& session) {
    session.SetStorageLimits({kNone, kNone}, {kNone, kNone}, {20, kNone});
  });
  kit::MessageRef small = kit::GetMessageFromPool(1);
  ASSERT_TRUE(small->AddInt32("v", 1).IsOK());
  auto hoarder = Connect(false);
  WriteNodes(*hoarder, 30, small, false);
  ASSERT_TRUE(log.Contains(kit::LogLevel::Warning, "beyond a peer's storage limit")) << log.Dump();

  auto listener = Connect(true);
  const std::vector<kit::MessageRef> answers = Subscribe(*listener, 5004);
  EXPECT_TRUE(answers.empty()) << "the subscribe was answered with what " << answers.size()
                               << " Messages say: " << (answers.empty() ? 0 : answers[0]->what);
  auto another = Connect(false);
  EXPECT_TRUE(Subscribe(*another, 5006).empty()) << "a listener from the hoarder's address too";
  StopServer();
  EXPECT_EQ(supervisor_->GetSubscriberPaths().GetNumItems(), 2u);
  EXPECT_EQ(Destinations(), (std::vector<std::string>{"[::1]:5004", "127.0.0.1:5006"}));
}

TEST_F(AudioNetTCPSessionListenerRoomTest, AJoinTheListenersRoomCannotTakeIsToldAndLogged) {
  LogCapture log;
  log.SilenceConsole();
  StartServerWithRoomForTwoListeners();
  auto first = Connect(false);
  auto second = Connect(true);
  EXPECT_TRUE(Subscribe(*first, 5004).empty());
  EXPECT_TRUE(Subscribe(*second, 5006).empty());

  auto third = Connect(true);
  const std::vector<kit::MessageRef> answers = Subscribe(*third, 5008);
  ASSERT_EQ(answers.size(), 1u) << log.Dump();
  EXPECT_EQ(answers[0]->what, kit::STORAGE_RESULT_ACCESSDENIED);
  kit::MessageRef refused;
  ASSERT_TRUE(answers[0]->FindMessage(kit::PR_NAME_REJECTED_MESSAGE, 0, refused).IsOK());
  EXPECT_EQ(refused->what, kit::STORAGE_COMMAND_SETDATA);
  kit::MessageRef node;
  ASSERT_TRUE(refused
                  ->FindMessage(
                      AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + kStream, 0, node)
                  .IsOK());
  EXPECT_EQ(node->GetInt16(AUDIONET_NAME_UDP_UNICAST_PORT), 5008);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "Listener from ::1 refused: the sender's room for listeners is full "
                           "(2 listeners)."))
      << log.Dump();

  // The room comes back with a listener that leaves.
  first->Close();
  std::vector<kit::MessageRef> again = answers;
  for (int cycle = 0; cycle < 100 && !again.empty(); ++cycle) {
    ASSERT_TRUE(loop_->Step());
    again = Subscribe(*third, 5008);
  }
  EXPECT_TRUE(again.empty());
  StopServer();
  EXPECT_EQ(Destinations(), (std::vector<std::string>{"[::1]:5006", "[::1]:5008"}));
}

// The refusal names how many listeners hold the room, not how many addresses they come from:
// here two listeners of 127.0.0.1 and one of ::1 fill a room for three (each address's share of
// it is one listener's whole reserve, ten nodes, so the room fills before any share does).
TEST_F(AudioNetTCPSessionListenerRoomTest, TheRefusalCountsTheListenersHoldingTheRoom) {
  LogCapture log;
  log.SilenceConsole();
  StartServer([](AudioNetTCPSession& session) {
    session.SetStorageLimits({kNone, kNone}, {kNone, kNone}, {0, kNone});
    session.SetReservedStorageLimits({AudioNetTCPSession::kListenerRoomNodes, kNone},
                                     {kNone, kNone}, {9, kNone});
  });
  std::vector<std::unique_ptr<TestClient>> listeners;
  for (const bool v6 : {false, false, true}) {
    listeners.push_back(Connect(v6));
    EXPECT_FALSE(IsRefused(Subscribe(*listeners.back(), 5004))) << log.Dump();
  }
  auto fourth = Connect(true);
  EXPECT_TRUE(IsRefused(Subscribe(*fourth, 5006)));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "Listener from ::1 refused: the sender's room for listeners is full "
                           "(3 listeners)."))
      << log.Dump();
  StopServer();
}

TEST_F(AudioNetTCPSessionListenerRoomTest,
       AddressesStoreSharesOfTheServersRoomThatShrinkAsMoreStore) {
  LogCapture log;
  log.SilenceConsole();
  // Twelve nodes for the server, eight for an address, shares at least one node: the first
  // address may take 12 / (1 + 2), the second what is left / (2 + 2).
  StartServer([](AudioNetTCPSession& session) {
    session.SetStorageLimits({kNone, kNone}, {8, kNone}, {12, kNone}, {1, 0});
  });
  kit::MessageRef small = kit::GetMessageFromPool(1);
  ASSERT_TRUE(small->AddInt32("v", 1).IsOK());
  auto counter = Connect(false);
  auto v4 = Connect(false);
  auto v6 = Connect(true);
  const size_t engines = CountClientNodes(*counter);  // the supervisor's own
  WriteNodes(*v4, 8, small, false);
  EXPECT_EQ(CountClientNodes(*counter) - engines, 4u) << "the first address's share";
  WriteNodes(*v6, 8, small, false);
  EXPECT_EQ(CountClientNodes(*counter) - engines, 6u) << "the second address's share, smaller";
}

// A listener costs the uplink a stream of its own: one address has at most 8 listeners at once,
// and an address joining alone at most 10 within a second. The refused are told and logged; a
// listener that leaves gives its address's room back at once, while its join stays counted
// within its second.
struct JoinBoundsCase {
  ListenerJoinBounds::Limits limits;
  uint64_t microsBetweenJoins;
  int numJoins;
  int firstRefused;  // the join (counted from 0) refused first, and all after it
  const char* logged;
};

class AudioNetTCPSessionJoinBoundsTest : public AudioNetTCPSessionListenerRoomTest {
 protected:
  void CheckJoinBounds(const JoinBoundsCase& c) {
    LogCapture log;
    log.SilenceConsole();
    ScopedFakeClock clock;
    StartServer([](AudioNetTCPSession&) {}, c.limits);
    std::vector<std::unique_ptr<TestClient>> listeners;
    for (int i = 0; i < c.numJoins; ++i) {
      listeners.push_back(Connect(false));
      EXPECT_EQ(IsRefused(Subscribe(*listeners.back(), 5004)), i >= c.firstRefused) << "join " << i;
      clock.Advance(c.microsBetweenJoins);
    }
    EXPECT_TRUE(log.Contains(kit::LogLevel::Warning, c.logged)) << log.Dump();

    // One leaves (its node goes), a second later: the next one is let in, and, where the
    // address is full again, the one after is not.
    clock.Advance(kSecond);
    (void)Unsubscribe(*listeners.front());
    auto next = Connect(false);
    EXPECT_FALSE(IsRefused(Subscribe(*next, 5004))) << "a leaving listener gives its room back";
    auto after = Connect(false);
    EXPECT_EQ(IsRefused(Subscribe(*after, 5004)), c.microsBetweenJoins > 0);
    // A rewrite of a node that joined is no new join.
    EXPECT_FALSE(IsRefused(Subscribe(*next, 5004)));
    StopServer();
  }
};

TEST_F(AudioNetTCPSessionJoinBoundsTest, AnAddressHasAtMost8ListenersAtOnce) {
  CheckJoinBounds({{}, kSecond, 10, 8, "(at most 8 per address)"});
}

TEST_F(AudioNetTCPSessionJoinBoundsTest, AnAddressJoiningAloneJoinsAtMost10ASecond) {
  CheckJoinBounds({{100, 10, 2},
                   0,
                   12,
                   10,
                   "its address joined its share of the listeners of the last second (10 "
                   "listeners a second while 1 address joins)"});
}

// One address writes and removes its subscriber node twenty times a second, as fast as it is
// let: ten new listeners of another address, one a second, all get in at once, and the first
// keeps joining within its own share.
TEST_F(AudioNetTCPSessionJoinBoundsTest, AnAddressCyclingJoinsLocksNoNewListenerOut) {
  LogCapture log;
  log.SilenceConsole();
  ScopedFakeClock clock;
  // The new listeners share one address here: it may have all ten.
  StartServer([](AudioNetTCPSession&) {}, {100, ListenerJoinBounds::kMaxJoinsPerSecond,
                                           ListenerJoinBounds::kMinJoinsPerAddress});
  auto cycler = Connect(false);
  std::vector<std::unique_ptr<TestClient>> newcomers;
  int admitted = 0;
  int cycled = 0;
  for (uint64_t tick = 0; tick < 200; ++tick) {
    if (!IsRefused(Subscribe(*cycler, 5004))) ++cycled;
    (void)Unsubscribe(*cycler);
    if (tick % 20 == 10) {
      newcomers.push_back(Connect(true));
      if (!IsRefused(Subscribe(*newcomers.back(), 6000 + static_cast<int16_t>(tick)))) ++admitted;
    }
    clock.Advance(50 * 1000);
  }
  EXPECT_EQ(admitted, 10) << log.Dump();
  EXPECT_GE(cycled, 40) << "the cycler keeps a share of its own";
  StopServer();
  EXPECT_EQ(Destinations().size(), 10u);
}

// Clients that write "ansbase", "ansbase/subs" and subscriber nodes without listening (no UDP
// port, or a stream the server does not publish) store in the shared room like any peer, here
// full: the listeners' reserve keeps its room for listeners.
TEST_F(AudioNetTCPSessionJoinBoundsTest, ClientsThatNeverListenTakeNothingOfTheListenersReserve) {
  LogCapture log;
  log.SilenceConsole();
  StartServerWithRoomForTwoListeners();
  auto withoutPort = Connect(false);
  auto unpublished = Connect(true);
  EXPECT_FALSE(IsRefused(Subscribe(*withoutPort, 0))) << "no listener: not told as one";
  EXPECT_FALSE(IsRefused(Subscribe(*unpublished, 5002, "NotPublished")));

  auto first = Connect(false);
  auto second = Connect(true);
  EXPECT_FALSE(IsRefused(Subscribe(*first, 5004))) << log.Dump();
  EXPECT_FALSE(IsRefused(Subscribe(*second, 5006))) << log.Dump();
  auto third = Connect(true);
  EXPECT_TRUE(IsRefused(Subscribe(*third, 5008)));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "refused: the sender's room for listeners is full (2 listeners)."))
      << log.Dump();

  // A listener that leaves is no listener: its "ansbase" and "ansbase/subs" are counted in the
  // shared room from then on.
  (void)Unsubscribe(*first);
  StopServer();
  kit::StorageLedger* ledger = Ledger();
  ASSERT_NE(ledger, nullptr);
  EXPECT_EQ(ledger->GetTotalHolding(kit::StorageLedger::Room::kReserved).numNodes, 3u);
  EXPECT_EQ(ledger->GetTotalHolding(kit::StorageLedger::Room::kShared).numNodes, 2u);
  EXPECT_EQ(Destinations(), (std::vector<std::string>{"[::1]:5006"}));
}

// The reserve is shared out by address: an address holds at most its share of it (at least one
// listener's room), so another address still finds room for its listener.
TEST_F(AudioNetTCPSessionJoinBoundsTest, AnAddressHoldsAtMostItsShareOfTheListenersReserve) {
  LogCapture log;
  log.SilenceConsole();
  // The shared room is full from the start; the reserve holds 20 nodes, a listener of one stream
  // needs 3: an address alone may take max(10, 20 / (1 + 2)) nodes, three listeners.
  StartServer([](AudioNetTCPSession& session) {
    session.SetStorageLimits({kNone, kNone}, {kNone, kNone}, {0, kNone});
    session.SetReservedStorageLimits({AudioNetTCPSession::kListenerRoomNodes, kNone},
                                     {kNone, kNone}, {20, kNone});
  });
  std::vector<std::unique_ptr<TestClient>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(Connect(false));
    EXPECT_EQ(IsRefused(Subscribe(*listeners.back(), static_cast<int16_t>(5000 + i))), i == 3)
        << "listener " << i;
  }
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "Listener from 127.0.0.1 refused: the listeners already joined from "
                           "that address hold its share of the room for listeners"))
      << log.Dump();
  auto other = Connect(true);
  EXPECT_FALSE(IsRefused(Subscribe(*other, 5010))) << "another address has its share";
  StopServer();
  EXPECT_EQ(Destinations().size(), 4u);
}

// A join the storage refuses, and a subscriber node of a stream the server does not publish,
// are no listeners: they leave the address's places and its share of the second's joins as
// they were.
TEST_F(AudioNetTCPSessionJoinBoundsTest, AJoinThatDidNotBecomeAListenerGivesItsPlaceBack) {
  LogCapture log;
  log.SilenceConsole();
  ScopedFakeClock clock;
  // Until roomy is set, a connection has room for "ansbase" and "ansbase/subs" only.
  std::atomic<bool> roomy{false};
  StartServer(
      [&roomy](AudioNetTCPSession& session) {
        if (roomy) return;
        session.SetStorageLimits({0, kNone}, {kNone, kNone}, {kNone, kNone});
        session.SetReservedStorageLimits({2, kNone}, {kNone, kNone}, {kNone, kNone});
      },
      {100, 2, 1});
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(true));
    EXPECT_TRUE(IsRefused(Subscribe(*clients.back(), 5004))) << "no room for the node";
  }
  roomy = true;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(true));
    EXPECT_FALSE(IsRefused(Subscribe(*clients.back(), 5004, "NotPublished")));
  }
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(true));
    EXPECT_EQ(IsRefused(Subscribe(*clients.back(), 5004)), i == 2) << "join " << i;
  }
  StopServer();
  EXPECT_EQ(joinBounds_->GetNumListeners(kit::IPV6_LOOPBACK_ADDRESS), 2u);
  EXPECT_EQ(joinBounds_->GetNumRecentJoins(kit::IPV6_LOOPBACK_ADDRESS, kit::GetMonotonicMicros()),
            2u);
}

// A listener that goes without removing its node, and one its sender lets go, give their
// address's place back at once.
TEST_F(AudioNetTCPSessionJoinBoundsTest, AListenerThatGoesOrIsLetGoGivesItsPlaceBackAtOnce) {
  LogCapture log;
  log.SilenceConsole();
  ScopedFakeClock clock;
  StartServer([](AudioNetTCPSession&) {}, {1, 100, 100});
  auto gone = Connect(true);
  EXPECT_FALSE(IsRefused(Subscribe(*gone, 5004)));
  auto next = Connect(true);
  EXPECT_TRUE(IsRefused(Subscribe(*next, 5006))) << "one listener an address";
  gone->Close();
  bool admitted = false;
  for (int cycle = 0; cycle < 100 && !admitted; ++cycle) {
    ASSERT_TRUE(loop_->Step());
    admitted = !IsRefused(Subscribe(*next, 5006));
  }
  EXPECT_TRUE(admitted) << "the gone listener's place came back";
  StopServer();
  EXPECT_EQ(joinBounds_->GetNumListeners(kit::IPV6_LOOPBACK_ADDRESS), 1u);

  // The loop has stopped: the test's thread is the server's now.
  for (auto it = server_.GetSessions().GetIterator(); it.HasData(); ++it) {
    if (auto* listener = dynamic_cast<AudioNetTCPSession*>(it.GetValue().get())) {
      listener->LetGoOfListener(kStream);
    }
  }
  EXPECT_EQ(joinBounds_->GetNumListeners(kit::IPV6_LOOPBACK_ADDRESS), 0u);
}

// What the test makes the system say of the peer's acknowledgements: the fake clock's time of
// the last one, and what is outstanding. Read on the server's thread.
struct ScriptedPeer {
  std::atomic<uint64_t> lastAckTime{0};
  std::atomic<uint32_t> unacknowledged{0};
  std::atomic<uint32_t> probes{0};
};

class ScriptedPeerSession : public AudioNetTCPSession {
 public:
  ScriptedPeerSession(const ScriptedPeer& peer, uint64_t nextKeepAliveTime)
      : AudioNetTCPSession(0, nextKeepAliveTime), peer_(peer) {}

 protected:
  kit::Status ReadPeerState(kit::StreamPeerState& retState) const override {
    const uint64_t now = kit::GetMonotonicMicros();
    const uint64_t last = peer_.lastAckTime.load();
    retState.microsSinceLastAck = now > last ? now - last : 0;
    retState.numUnacknowledgedSegments = peer_.unacknowledged.load();
    retState.numUnansweredProbes = peer_.probes.load();
    return kit::StatusOK;
  }

 private:
  const ScriptedPeer& peer_;
};

// Gives the sessions it makes, in the order they are accepted, the scripted peers in turn.
class ScriptedPeerFactory : public AudioNetTCPSessionFactory {
 public:
  ScriptedPeerFactory(const std::vector<std::unique_ptr<ScriptedPeer>>& peers,
                      const ListenerJoinBoundsRef& joinBounds)
      : AudioNetTCPSessionFactory(joinBounds), peers_(peers) {}
  kit::AbstractReflectSessionRef CreateSession(
      const kit::String& /*clientAddress*/, const kit::IPAddressAndPort& /*factoryInfo*/) override {
    if (numMade_ >= peers_.size()) return kit::AbstractReflectSessionRef();
    const uint64_t firstKeepAlive =
        kit::GetMonotonicMicros() + AudioNetTCPSession::kKeepAliveIntervalMicros;
    const kit::Ref<ScriptedPeerSession> session(
        new ScriptedPeerSession(*peers_[numMade_++], firstKeepAlive));
    session->SetListenerJoinBounds(GetListenerJoinBounds());
    return session;
  }

 private:
  const std::vector<std::unique_ptr<ScriptedPeer>>& peers_;
  size_t numMade_ = 0;
};

// Whether the server closed the client's connection (no waiting: the loop cycle has ended).
bool IsClosedByServer(TestClient& client) {
  while (HasIncoming(client)) {
    char byte = 0;
    const kit::IoResult got = kit::ReceiveStreamData(client.GetSocket(), &byte, 1);
    if (got.IsError()) return true;
    if (got.GetByteCount() == 0) return false;
  }
  return false;
}

// A listener is judged gone by its own acknowledgements: one that has acknowledged nothing for
// 15 s while data or probes were outstanding is closed (logged), which gives back its node, its
// place and its join. One that acknowledges, with its window closed (a slow reader), and a quiet
// one with nothing outstanding are kept however long.
TEST_F(AudioNetTCPSessionJoinBoundsTest,
       AListenerThatAcknowledgesNothingFor15sIsClosedAndOnlyThen) {
  struct Case {
    const char* name;
    uint32_t unacknowledged;
    uint32_t probes;
    bool acknowledges;  // the last acknowledgement is always now
    bool gone;
  };
  const Case cases[] = {
      {"data outstanding, no acknowledgement", 3, 0, false, true},
      {"probes outstanding, no answer", 0, 2, false, true},
      {"a closed window, its probes answered", 0, 1, true, false},
      {"quiet, nothing outstanding", 0, 0, false, false},
  };
  constexpr size_t kNumCases = sizeof(cases) / sizeof(cases[0]);
  LogCapture log;
  log.SilenceConsole();
  ScopedFakeClock clock;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (size_t i = 0; i < kNumCases; ++i) peers.push_back(std::make_unique<ScriptedPeer>());
  StartServerWith([&](const ListenerJoinBoundsRef& bounds) {
    return kit::ReflectSessionFactoryRef(new ScriptedPeerFactory(peers, bounds));
  });
  std::vector<std::unique_ptr<TestClient>> listeners;
  for (size_t i = 0; i < kNumCases; ++i) {
    listeners.push_back(Connect(false));
    EXPECT_FALSE(IsRefused(Subscribe(*listeners.back(), static_cast<int16_t>(5000 + i))));
  }
  ASSERT_EQ(joinBounds_->GetNumListeners(kit::IPV4_LOOPBACK_ADDRESS), kNumCases);
  for (size_t i = 0; i < kNumCases; ++i) {
    peers[i]->lastAckTime = clock.Now();
    peers[i]->unacknowledged = cases[i].unacknowledged;
    peers[i]->probes = cases[i].probes;
  }

  std::vector<uint64_t> closedAfter(kNumCases, 0);
  for (uint64_t waited = 0; waited < 60 * kSecond;) {
    clock.Advance(kSecond / 2);
    waited += kSecond / 2;
    for (size_t i = 0; i < kNumCases; ++i) {
      if (cases[i].acknowledges) peers[i]->lastAckTime = clock.Now();
    }
    ASSERT_TRUE(loop_->Step());
    ASSERT_TRUE(loop_->Step());
    for (size_t i = 0; i < kNumCases; ++i) {
      if (closedAfter[i] == 0 && IsClosedByServer(*listeners[i])) closedAfter[i] = waited;
    }
  }
  size_t numGone = 0;
  std::vector<std::string> kept;
  for (size_t i = 0; i < kNumCases; ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].gone) {
      ++numGone;
      EXPECT_GE(closedAfter[i], AudioNetTCPSession::kGoneAfterMicros);
      EXPECT_LE(closedAfter[i], AudioNetTCPSession::kGoneAfterMicros +
                                    AudioNetTCPSession::kPeerCheckIntervalMicros + kSecond / 2);
    } else {
      EXPECT_EQ(closedAfter[i], 0u);
      kept.push_back("127.0.0.1:" + std::to_string(5000 + i));
    }
  }
  EXPECT_EQ(log.Count(kit::LogLevel::Warning,
                      "closed: its peer acknowledged nothing for 15 seconds while "),
            numGone)
      << log.Dump();
  // The gone listeners' places and joins came back, and their nodes went.
  EXPECT_EQ(joinBounds_->GetNumListeners(kit::IPV4_LOOPBACK_ADDRESS), kNumCases - numGone);
  StopServer();
  EXPECT_EQ(Destinations(), kept);
}

}  // namespace
}  // namespace audionet
