#include "kit/reflector/DumbReflectSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/reflector/ReflectServer.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/ReflectSessionFactory.h"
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
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using orvane::testing::TextOf;

constexpr uint32_t kSelf = DumbReflectSession::kReflectToSelf;
constexpr uint32_t kOut = DumbReflectSession::kClientToOthers;
constexpr uint32_t kIn = DumbReflectSession::kOthersToClient;
constexpr uint32_t kChatWhat = 0x63686174;  // 'chat'

// A DumbReflectSession that reports to the test what reached it from its client.
class ChatSession : public DumbReflectSession {
 public:
  ChatSession(uint32_t flags, Probe& probe) : probe_(probe) { SetReflectFlags(flags); }
  Status AttachedToServer() override {
    probe_.Note("attached");
    return DumbReflectSession::AttachedToServer();
  }
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override {
    DumbReflectSession::MessageReceivedFromGateway(msg, userData);
    probe_.Note("from client");
  }

 private:
  Probe& probe_;
};

// Gives the n-th accepted connection the n-th of the flags.
class ChatFactory : public ReflectSessionFactory {
 public:
  ChatFactory(std::vector<uint32_t> flags, Probe& probe) : flags_(std::move(flags)), probe_(probe) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    const uint32_t flags = next_ < flags_.size() ? flags_[next_] : DumbReflectSession::kDefaultReflectFlags;
    ++next_;
    return AbstractReflectSessionRef(new ChatSession(flags, probe_));
  }

 private:
  std::vector<uint32_t> flags_;
  size_t next_ = 0;
  Probe& probe_;
};

struct ChatCase {
  const char* name;
  uint32_t flags[3];  // of the sessions of clients A, B and C
  // What each client receives when A, B and C say their names in that order.
  std::vector<std::string> expected[3];
};

// Three clients on a server with a DumbReflectSession factory on a loopback port chosen by the
// system; each says its name once, in turn; the server is then stopped and every client reads
// all that the server ever sent it, up to the end of the stream.
void RunChat(const ChatCase& chat, bool ipv6) {
  SCOPED_TRACE(std::string(chat.name) + (ipv6 ? " over IPv6" : " over IPv4"));
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  uint16_t port = 0;
  ASSERT_TRUE(server
                  .PutAcceptFactory(0,
                                    ReflectSessionFactoryRef(new ChatFactory(
                                        {chat.flags[0], chat.flags[1], chat.flags[2]}, probe)),
                                    ipv6 ? IPV6_LOOPBACK_ADDRESS : IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ASSERT_NE(port, 0);
  {
    ServerThread loop(server);
    loop.Start();

    TestClient clients[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clients[i].Connect(Loopback(port, ipv6)).IsOK());
      ASSERT_TRUE(probe.WaitForCount("attached", i + 1));  // table order: A, B, C
    }
    const char* names[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clients[i].Send(MakeTextMessage(kChatWhat, names[i])).IsOK());
      ASSERT_TRUE(probe.WaitForCount("from client", i + 1));
    }
    loop.Stop();
    ASSERT_TRUE(loop.Join().IsOK());
    server.Cleanup();  // closes every connection after a last output

    for (int i = 0; i < 3; ++i) {
      std::vector<MessageRef> received;
      ASSERT_TRUE(clients[i].ReceiveUntilClosed(received)) << "client " << names[i];
      std::vector<std::string> texts;
      for (const MessageRef& msg : received) {
        EXPECT_EQ(msg->what, kChatWhat);
        texts.push_back(TextOf(msg));
      }
      EXPECT_EQ(texts, chat.expected[i]) << "client " << names[i];
    }
  }
}

class DumbReflectSessionTest : public ::testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

TEST_F(DumbReflectSessionTest, ThreeClientsChatUnderEveryReflectFlagSetting) {
  const std::vector<std::string> none;
  const ChatCase cases[] = {
      {"defaults: others only", {kOut | kIn, kOut | kIn, kOut | kIn},
       {{"B", "C"}, {"A", "C"}, {"A", "B"}}},
      {"reflect to self too", {kSelf | kOut | kIn, kSelf | kOut | kIn, kSelf | kOut | kIn},
       {{"A", "B", "C"}, {"A", "B", "C"}, {"A", "B", "C"}}},
      {"own Messages only", {kSelf | kOut, kSelf | kOut, kSelf | kOut}, {{"A"}, {"B"}, {"C"}}},
      {"sending, not listening", {kOut, kOut, kOut}, {none, none, none}},
      {"listening, not sending", {kIn, kIn, kIn}, {none, none, none}},
      {"self without sending", {kSelf | kIn, kSelf | kIn, kSelf | kIn}, {none, none, none}},
      {"self alone", {kSelf, kSelf, kSelf}, {none, none, none}},
      {"all clear", {0, 0, 0}, {none, none, none}},
      // A echoes and hears all; B hears the others; C is heard but deaf.
      {"mixed", {kSelf | kOut | kIn, kOut | kIn, kOut}, {{"A", "B", "C"}, {"A", "C"}, none}},
  };
  for (const ChatCase& chat : cases) RunChat(chat, false);
}

TEST_F(DumbReflectSessionTest, ChatWorksOverIPv6Loopback) {
  const ChatCase chat{"defaults over ::1", {kOut | kIn, kOut | kIn, kOut | kIn},
                      {{"B", "C"}, {"A", "C"}, {"A", "B"}}};
  RunChat(chat, true);
}

// A bare server and sessions without connections: what one session's client Message does to
// the others, seen through their MessageReceivedFromSession.
class RecordingSession : public DumbReflectSession {
 public:
  void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                  void* userData) override {
    senders.push_back(&from);
    userDatas.push_back(userData);
    DumbReflectSession::MessageReceivedFromSession(from, msg, userData);
  }
  std::vector<AbstractReflectSession*> senders;
  std::vector<void*> userDatas;
};

TEST_F(DumbReflectSessionTest, ClientMessagesReachOtherSessionsInTableOrderWithoutUserData) {
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<RecordingSession> sessions[3];
  for (auto& session : sessions) {
    session.SetRef(new RecordingSession);
    ASSERT_TRUE(server.AddNewSession(session).IsOK());
  }
  int userData = 0;
  sessions[1]->SetReflectFlags(kSelf | kOut | kIn);
  sessions[1]->MessageReceivedFromGateway(MakeTextMessage(kChatWhat, "hi"), &userData);

  for (auto& session : sessions) {
    ASSERT_EQ(session->senders.size(), 1u);
    EXPECT_EQ(session->senders[0], sessions[1].get());
    EXPECT_EQ(session->userDatas[0], nullptr);
  }
}

TEST_F(DumbReflectSessionTest, SingleSessionWithDefaultFlagsDeliversNothing) {
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<RecordingSession> only(new RecordingSession);
  ASSERT_TRUE(server.AddNewSession(only).IsOK());
  only->MessageReceivedFromGateway(MakeTextMessage(kChatWhat, "alone"), nullptr);
  EXPECT_TRUE(only->senders.empty());
}

// A session whose client reads slowly: while more than its soft limit is queued, what other
// sessions send it is dropped and counted (one warning a second at most, with the count), and
// what the session itself queues (its replies, reports, keep-alives) still goes out.
TEST_F(DumbReflectSessionTest, OverItsSoftLimitASessionDropsOthersMessagesAndQueuesItsOwn) {
  ScopedFakeClock clock(10 * 1000 * 1000);
  LogCapture log;
  log.SilenceConsole();
  TestServer server;
  ConstSocketRef victimEnd;
  ConstSocketRef victimPeer;
  ConstSocketRef flooderEnd;
  ConstSocketRef flooderPeer;
  ASSERT_TRUE(CreateSocketPair(victimEnd, victimPeer).IsOK());
  ASSERT_TRUE(CreateSocketPair(flooderEnd, flooderPeer).IsOK());
  Ref<DumbReflectSession> victim(new DumbReflectSession());
  Ref<DumbReflectSession> flooder(new DumbReflectSession());
  ASSERT_TRUE(server.AddNewSession(AbstractReflectSessionRef(victim), victimEnd).IsOK());
  ASSERT_TRUE(server.AddNewSession(AbstractReflectSessionRef(flooder), flooderEnd).IsOK());
  EXPECT_EQ(victim->GetMaxReflectedOutgoingBytes(), 8388608u);
  victim->SetMaxReflectedOutgoingBytes(1000);
  const MessageRef chat = MakeTextMessage(kChatWhat, std::string(280, 'x').c_str());
  ASSERT_EQ(chat->FlattenedSize(), 318u);
  const Queue<MessageRef>& queue = victim->GetGateway()->GetOutgoingMessageQueue();

  // Queued 0, 318, 636 and 954 bytes: within the limit. Then 1,272: over it.
  for (int i = 0; i < 6; ++i) victim->MessageReceivedFromSession(*flooder, chat, nullptr);
  EXPECT_EQ(queue.GetNumItems(), 4u);
  victim->MessageReceivedFromSession(*victim, chat, nullptr);
  EXPECT_EQ(queue.GetNumItems(), 5u) << "the session's own Message was dropped";
  EXPECT_EQ(log.Count(LogLevel::Warning, "has more than 1000 bytes of output queued: dropped 1 Messages from other sessions.\n"), 1u)
      << log.Dump();

  // Within the second: counted, not logged. A second after the line: logged with the count of
  // all dropped since (the sixth Message above, and the two here).
  clock.Advance(999999);
  victim->MessageReceivedFromSession(*flooder, chat, nullptr);
  EXPECT_EQ(log.Count("Messages from other sessions"), 1u);
  clock.Advance(1);
  victim->MessageReceivedFromSession(*flooder, chat, nullptr);
  EXPECT_EQ(log.Count(LogLevel::Warning, "dropped 3 Messages from other sessions.\n"), 1u) << log.Dump();
  EXPECT_EQ(queue.GetNumItems(), 5u);
}

// A read is priced for the peer connections its Messages may reach: the reflect flags say which.
TEST(DumbReflectSessionReceiversTest, ItsInputReachesWhatItsFlagsSay) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t numPeerConnections;
    uint32_t expected;
  };
  using D = DumbReflectSession;
  CompleteSetupSystem setup;
  const Case cases[] = {
      {"to the others: every one (it is no peer itself)", D::kClientToOthers, 6, 6},
      {"to the others and itself", D::kClientToOthers | D::kReflectToSelf, 6, 7},
      {"only back to itself", D::kReflectToSelf, 6, 1},
      {"to no one: still one", D::kOthersToClient, 160, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<DumbReflectSession> session(new DumbReflectSession());
    session->SetReflectFlags(c.flags);
    EXPECT_EQ(session->GetNumReceiversOfInput(c.numPeerConnections), c.expected);
  }
}

}  // namespace
}  // namespace kit
