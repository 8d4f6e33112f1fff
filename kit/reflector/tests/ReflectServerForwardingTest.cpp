// What a peer's input makes the server queue for other peers: charged to the peer in bytes times
// receivers, paid per period from its allowance, and its input left unread while it owes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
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
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::SignalSession;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using orvane::testing::TextOf;

constexpr uint32_t kOut = DumbReflectSession::kClientToOthers;
constexpr uint32_t kIn = DumbReflectSession::kOthersToClient;
constexpr uint32_t kBoth = DumbReflectSession::kDefaultReflectFlags;
constexpr uint32_t kBlobWhat = 0x626c6f62;  // 'blob'
constexpr uint64_t kSecond = 1000 * 1000;
constexpr const char* kPauseLine = "paused: it owes";

// A Message of about size bytes whose text names it.
MessageRef MakeBlob(const std::string& name, size_t size) {
  MessageRef msg = MakeTextMessage(kBlobWhat, name.c_str());
  EXPECT_TRUE(msg->AddString("filler", std::string(size, 'x').c_str()).IsOK());
  return msg;
}

// Gives the n-th accepted connection the n-th of the reflect flags.
class FlagsFactory : public ReflectSessionFactory {
 public:
  explicit FlagsFactory(std::vector<uint32_t> flags) : flags_(std::move(flags)) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    Ref<DumbReflectSession> session(new DumbReflectSession());
    if (next_ < flags_.size()) session->SetReflectFlags(flags_[next_]);
    ++next_;
    return session;
  }

 private:
  std::vector<uint32_t> flags_;
  size_t next_ = 0;
};

class ReflectServerForwardingTest : public ::testing::Test {
 protected:
  ReflectServerForwardingTest() {
    log_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    server_.onCycleEnd = [this] { numSessions_ = server_.GetSessions().GetNumItems(); };
  }
  ~ReflectServerForwardingTest() override {
    thread_.reset();  // stops and joins the loop
    server_.Cleanup();
  }

  // Accepted connections get the flags in order; extra sessions are added before the loop runs.
  void Start(std::vector<uint32_t> flags) {
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0,
                                      ReflectSessionFactoryRef(new FlagsFactory(std::move(flags))),
                                      IPV4_LOOPBACK_ADDRESS, &port_)
                    .IsOK());
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
    ASSERT_TRUE(thread_->Step());  // the session count is known from here on
  }

  // Moves the kit's clock on and lets the loop see it.
  void Advance(uint64_t micros) {
    clock_.Advance(micros);
    ASSERT_TRUE(thread_->Step());
  }

  // Connects the clients one after the other, each attached before the next connects (so that
  // they get the factory's flags in order).
  std::vector<std::unique_ptr<TestClient>> ConnectClients(size_t count) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t before = numSessions_.load();
      clients.push_back(std::make_unique<TestClient>());
      EXPECT_TRUE(clients.back()->Connect(Loopback(port_)).IsOK());
      for (int step = 0; step < 50 && numSessions_.load() == before; ++step) {
        EXPECT_TRUE(thread_->Step());
      }
      EXPECT_EQ(numSessions_.load(), before + 1);
    }
    return clients;
  }

  void Steps(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(thread_->Step());
  }

  // The texts of the Messages that client receives, until it has `count` of them.
  std::vector<std::string> ReceiveTexts(TestClient& client, size_t count) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
      const MessageRef msg = client.Receive();
      if (!msg) {
        ADD_FAILURE() << "after " << texts.size() << " Messages: " << msg.GetStatus().GetText();
        break;
      }
      texts.push_back(TextOf(msg));
    }
    return texts;
  }

  // Nothing has arrived for client (the server's cycles that could have sent it have ended).
  static bool NothingArrived(TestClient& client) {
    SocketWaitSet waitSet;
    return waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
           !waitSet.IsReadable(client.GetSocket());
  }

  ScopedFakeClock clock_{10 * kSecond};
  CompleteSetupSystem setup_;
  LogCapture log_;
  TestServer server_;
  std::unique_ptr<ServerThread> thread_;
  std::atomic<uint32_t> numSessions_{0};
  uint16_t port_ = 0;
};

TEST_F(ReflectServerForwardingTest, APeerThatOwesItsAllowanceIsNotReadUntilItHasPaid) {
  Start({kBoth, kBoth, kBoth});
  auto clients = ConnectClients(3);
  TestClient& sender = *clients[0];
  TestClient& readerA = *clients[1];
  TestClient& readerB = *clients[2];

  // 200 KiB reflected to two readers: the sender owes about 400 KiB of its 256 KiB a second.
  constexpr size_t kBlobSize = 200 * 1024;
  ASSERT_TRUE(sender.Send(MakeBlob("blob 0", kBlobSize)).IsOK());
  EXPECT_EQ(ReceiveTexts(readerA, 1), std::vector<std::string>{"blob 0"});
  EXPECT_EQ(ReceiveTexts(readerB, 1), std::vector<std::string>{"blob 0"});

  ASSERT_TRUE(sender.Send(MakeBlob("blob 1", kBlobSize)).IsOK());
  Steps(3);
  EXPECT_TRUE(NothingArrived(readerA)) << "the owing sender was read";
  EXPECT_TRUE(NothingArrived(readerB));
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 1u) << log_.Dump();

  // Its own output still flows while its input waits.
  ASSERT_TRUE(readerA.Send(MakeTextMessage(1, "hello")).IsOK());
  EXPECT_EQ(ReceiveTexts(sender, 1), std::vector<std::string>{"hello"});
  EXPECT_EQ(ReceiveTexts(readerB, 1), std::vector<std::string>{"hello"});

  // A second pays 256 KiB: about 144 KiB owed, less than the allowance, so blob 1 is read.
  Advance(kSecond);
  EXPECT_EQ(ReceiveTexts(readerA, 1), std::vector<std::string>{"blob 1"});
  EXPECT_EQ(ReceiveTexts(readerB, 1), std::vector<std::string>{"blob 1"});

  // Now it owes about 544 KiB: one second is not enough, the second one is.
  Steps(1);  // the pause is seen in this second
  ASSERT_TRUE(sender.Send(MakeBlob("blob 2", kBlobSize)).IsOK());
  Advance(kSecond);
  Steps(3);
  EXPECT_TRUE(NothingArrived(readerA)) << "the debt was not carried into the next period";
  // One line for each second in which it was paused.
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 3u) << log_.Dump();
  Advance(kSecond);
  EXPECT_EQ(ReceiveTexts(readerA, 1), std::vector<std::string>{"blob 2"});
  EXPECT_EQ(ReceiveTexts(readerB, 1), std::vector<std::string>{"blob 2"});
}

// Senders that only send, and one reader.
struct SharingCase {
  const char* name;
  size_t numSenders;
  bool secondRoundWaits;
  friend void PrintTo(const SharingCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerForwardingSharingTest : public ReflectServerForwardingTest,
                                           public ::testing::WithParamInterface<SharingCase> {};

TEST_P(ReflectServerForwardingSharingTest, PeersThatOweShareTheServersAllowance) {
  const SharingCase& c = GetParam();
  // Only the server's limit (1 MiB a second) binds here.
  server_.SetMaxForwardedBytesPerSession(1024 * 1024);
  std::vector<uint32_t> flags(c.numSenders, kOut);
  flags.push_back(kIn);
  Start(flags);
  auto clients = ConnectClients(c.numSenders + 1);
  TestClient& reader = *clients.back();

  // 300 KiB each: one sender owes less than 1 MiB; four owe more than a quarter of it each.
  constexpr size_t kBlobSize = 300 * 1024;
  for (size_t i = 0; i < c.numSenders; ++i) {
    ASSERT_TRUE(clients[i]->Send(MakeBlob("first", kBlobSize)).IsOK());
  }
  EXPECT_EQ(ReceiveTexts(reader, c.numSenders), std::vector<std::string>(c.numSenders, "first"));

  for (size_t i = 0; i < c.numSenders; ++i) {
    ASSERT_TRUE(clients[i]->Send(MakeBlob("second", kBlobSize)).IsOK());
  }
  if (c.secondRoundWaits) {
    Steps(3);
    EXPECT_TRUE(NothingArrived(reader)) << "the senders together exceeded the server's limit";
    Advance(kSecond);
  }
  EXPECT_EQ(ReceiveTexts(reader, c.numSenders), std::vector<std::string>(c.numSenders, "second"));
}

INSTANTIATE_TEST_SUITE_P(Senders, ReflectServerForwardingSharingTest,
                         ::testing::Values(SharingCase{"OneSenderWithinTheServersLimit", 1, false},
                                           SharingCase{"FourSendersBeyondIt", 4, true}),
                         [](const ::testing::TestParamInfo<SharingCase>& param) {
                           return param.param.name;
                         });

// One peer makes the server queue 1.2 MiB for two readers; then a peer that owes nothing sends a
// large Message and another one a small one.
struct FreshPeerCase {
  const char* name;
  uint64_t serverLimit;
  bool largeMessageWaits;
  friend void PrintTo(const FreshPeerCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerForwardingFreshPeerTest : public ReflectServerForwardingTest,
                                             public ::testing::WithParamInterface<FreshPeerCase> {};

TEST_P(ReflectServerForwardingFreshPeerTest,
       APeerThatOwesNothingSendsOnlySmallMessagesWhileThePeersOweTheServersLimit) {
  const FreshPeerCase& c = GetParam();
  server_.SetMaxForwardedBytesPerServer(c.serverLimit);
  Start({kOut, kOut, kOut, kIn, kIn});
  auto clients = ConnectClients(5);
  TestClient& owing = *clients[0];
  TestClient& fresh = *clients[1];
  TestClient& listener = *clients[2];
  TestClient& readerA = *clients[3];
  TestClient& readerB = *clients[4];

  ASSERT_TRUE(owing.Send(MakeBlob("owed", 600 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(readerA, 1), std::vector<std::string>{"owed"});
  EXPECT_EQ(ReceiveTexts(readerB, 1), std::vector<std::string>{"owed"});

  ASSERT_TRUE(fresh.Send(MakeBlob("large", 100 * 1024)).IsOK());
  ASSERT_TRUE(fresh.Send(MakeTextMessage(1, "behind it")).IsOK());
  if (c.largeMessageWaits) {
    Steps(3);
    EXPECT_TRUE(NothingArrived(readerA)) << "a peer that owed nothing made the server queue 200 "
                                            "KiB more while the peers owed its limit";
    // A listener's control Message is still read at once.
    ASSERT_TRUE(listener.Send(MakeTextMessage(1, "control")).IsOK());
    EXPECT_EQ(ReceiveTexts(readerA, 1), std::vector<std::string>{"control"});
    EXPECT_EQ(ReceiveTexts(readerB, 1), std::vector<std::string>{"control"});
    EXPECT_EQ(log_.Count(LogLevel::Warning, "held: its next Message is larger"), 1u) << log_.Dump();
    // A second pays 256 KiB of the 1.2 MiB: the peers owe less than the server's limit.
    Advance(kSecond);
  }
  EXPECT_EQ(ReceiveTexts(readerA, 2), (std::vector<std::string>{"large", "behind it"}));
  EXPECT_EQ(ReceiveTexts(readerB, 2), (std::vector<std::string>{"large", "behind it"}));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ReflectServerForwardingFreshPeerTest,
    ::testing::Values(FreshPeerCase{"TheServersLimit",
                                    ReflectServer::kDefaultMaxForwardedBytesPerServer, true},
                      FreshPeerCase{"NoServerLimit", ReflectServer::kUnlimitedForwarding, false}),
    [](const ::testing::TestParamInfo<FreshPeerCase>& param) { return param.param.name; });

TEST_F(ReflectServerForwardingTest, APeerWithinItsAllowanceIsNeverPaused) {
  Start({kBoth, kBoth, kBoth});
  auto clients = ConnectClients(3);
  // About 200 KiB to the two others in all: control traffic never reaches the allowance.
  constexpr size_t kNumMessages = 100;
  for (size_t i = 0; i < kNumMessages; ++i) {
    ASSERT_TRUE(clients[0]->Send(MakeBlob(std::to_string(i), 1000)).IsOK());
  }
  for (size_t reader = 1; reader < clients.size(); ++reader) {
    const std::vector<std::string> texts = ReceiveTexts(*clients[reader], kNumMessages);
    ASSERT_EQ(texts.size(), kNumMessages);
    for (size_t i = 0; i < kNumMessages; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  }
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 0u) << log_.Dump();
}

TEST_F(ReflectServerForwardingTest, TheServersOwnSessionsAreNotCharged) {
  // An internal session (a socket pair, no peer) that broadcasts 400 KiB each time it is
  // triggered, as the engine's supervisor hands audio to the listeners.
  std::atomic<int> numBroadcasts{0};
  Ref<SignalSession> internal(new SignalSession([&numBroadcasts](SignalSession& session) {
    session.BroadcastToAllSessions(MakeBlob(std::to_string(numBroadcasts++), 400 * 1024));
  }));
  ASSERT_TRUE(server_.AddNewSession(internal).IsOK());
  Start({kBoth});
  auto clients = ConnectClients(1);

  constexpr int kNumBroadcasts = 8;  // 3.2 MB within one second of the kit's clock
  for (int i = 0; i < kNumBroadcasts; ++i) {
    internal->Trigger();
    EXPECT_EQ(ReceiveTexts(*clients[0], 1), std::vector<std::string>{std::to_string(i)});
  }
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 0u) << log_.Dump();
}

}  // namespace
}  // namespace kit
