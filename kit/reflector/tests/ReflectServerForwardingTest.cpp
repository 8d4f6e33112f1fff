// What a peer's input makes the server queue, for other peers and for itself: charged to the
// peer's address in bytes times receivers, paid continuously from its allowance, its input left
// unread while the address owes its burst, and a read delivering only what fits what is left.
// Peers come from two addresses, 127.0.0.1 and ::1, each with connections of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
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
constexpr uint32_t kSelf = DumbReflectSession::kReflectToSelf;
constexpr uint32_t kBoth = DumbReflectSession::kDefaultReflectFlags;
constexpr uint32_t kBlobWhat = 0x626c6f62;     // 'blob'
constexpr uint32_t kReplaceWhat = 0x7265706c;  // 'repl'
constexpr uint64_t kSecond = 1000 * 1000;
constexpr const char* kPauseLine = "peer connections paused";
constexpr const char* kHoldLine = "peer connections held";
constexpr bool kV4 = false;
constexpr bool kV6 = true;

// A Message of about size bytes whose text names it.
MessageRef MakeBlob(const std::string& name, size_t size) {
  MessageRef msg = MakeTextMessage(kBlobWhat, name.c_str());
  EXPECT_TRUE(msg->AddString("filler", std::string(size, 'x').c_str()).IsOK());
  return msg;
}

// Takes over its connection when replaced (see ReplacingSession).
class ReplacementSession : public DumbReflectSession {};

// Hands its connection to a ReplacementSession with the same flags on a 'repl' Message.
class ReplacingSession : public DumbReflectSession {
 public:
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override {
    if (!msg || msg->what != kReplaceWhat) {
      DumbReflectSession::MessageReceivedFromGateway(msg, userData);
      return;
    }
    Ref<ReplacementSession> replacement(new ReplacementSession());
    replacement->SetReflectFlags(GetReflectFlags());
    EXPECT_TRUE(ReplaceSession(replacement).IsOK());
  }
};

// Gives the n-th accepted connection, on either listening address, the n-th of the flags.
struct FlagSequence {
  std::vector<uint32_t> flags;
  size_t next = 0;
};

class FlagsFactory : public ReflectSessionFactory {
 public:
  explicit FlagsFactory(std::shared_ptr<FlagSequence> sequence) : sequence_(std::move(sequence)) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    Ref<DumbReflectSession> session(new ReplacingSession());
    if (sequence_->next < sequence_->flags.size()) {
      session->SetReflectFlags(sequence_->flags[sequence_->next]);
    }
    ++sequence_->next;
    return session;
  }

 private:
  std::shared_ptr<FlagSequence> sequence_;
};

class ReflectServerForwardingTest : public ::testing::Test {
 protected:
  ReflectServerForwardingTest() {
    log_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    server_.onCycleEnd = [this] {
      numSessions_ = server_.GetSessions().GetNumItems();
      owed_ = server_.GetForwardedBytesOwed();
      if (const InflationBudget* budget = server_.GetInflationBudget()) {
        inflationHeld_ = budget->GetHeldBytes();
      }
      for (auto it = server_.GetSessions().GetIterator(); it.HasData(); ++it) {
        const auto* replacement = dynamic_cast<const ReplacementSession*>(it.GetValue().get());
        if (replacement == nullptr) continue;
        replacementIsPeer_ = replacement->IsPeerConnection();
        replacementOwes_ = replacement->GetForwardedBytesOwed();
      }
    };
  }
  ~ReflectServerForwardingTest() override {
    thread_.reset();  // stops and joins the loop
    server_.Cleanup();
  }

  // Accepted connections get the flags in order, from either address; extra sessions are added
  // before the loop runs.
  void Start(std::vector<uint32_t> flags) {
    auto sequence = std::make_shared<FlagSequence>();
    sequence->flags = std::move(flags);
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0, ReflectSessionFactoryRef(new FlagsFactory(sequence)),
                                      IPV4_LOOPBACK_ADDRESS, &port4_)
                    .IsOK());
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0, ReflectSessionFactoryRef(new FlagsFactory(sequence)),
                                      IPV6_LOOPBACK_ADDRESS, &port6_)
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

  // Connects a client from 127.0.0.1 or ::1, attached before this returns (so that it gets the
  // factory's next flags).
  std::unique_ptr<TestClient> ConnectFrom(bool ipv6) {
    const uint32_t before = numSessions_.load();
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->Connect(Loopback(ipv6 ? port6_ : port4_, ipv6)).IsOK());
    for (int step = 0; step < 50 && numSessions_.load() == before; ++step) {
      EXPECT_TRUE(thread_->Step());
    }
    EXPECT_EQ(numSessions_.load(), before + 1);
    return client;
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
  std::atomic<uint64_t> owed_{0};
  std::atomic<uint64_t> inflationHeld_{0};
  std::atomic<bool> replacementIsPeer_{false};
  std::atomic<uint64_t> replacementOwes_{0};
  uint16_t port4_ = 0;
  uint16_t port6_ = 0;
};

TEST_F(ReflectServerForwardingTest, APeerThatOwesItsBurstIsNotReadUntilItHasPaid) {
  Start({kBoth, kBoth, kBoth});
  auto sender = ConnectFrom(kV4);
  auto readerA = ConnectFrom(kV6);
  auto readerB = ConnectFrom(kV6);

  // 200 KiB reflected to two readers: the sender's address owes about 410 KB, more than its
  // burst of 64 KiB, paid at 256 KiB a second.
  constexpr size_t kBlobSize = 200 * 1024;
  ASSERT_TRUE(sender->Send(MakeBlob("blob 0", kBlobSize)).IsOK());
  EXPECT_EQ(ReceiveTexts(*readerA, 1), std::vector<std::string>{"blob 0"});
  EXPECT_EQ(ReceiveTexts(*readerB, 1), std::vector<std::string>{"blob 0"});

  ASSERT_TRUE(sender->Send(MakeBlob("blob 1", kBlobSize)).IsOK());
  Steps(3);
  EXPECT_TRUE(NothingArrived(*readerA)) << "the owing sender was read";
  EXPECT_TRUE(NothingArrived(*readerB));
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 1u) << log_.Dump();

  // Its own output still flows while its input waits.
  ASSERT_TRUE(readerA->Send(MakeTextMessage(1, "hello")).IsOK());
  EXPECT_EQ(ReceiveTexts(*sender, 1), std::vector<std::string>{"hello"});
  EXPECT_EQ(ReceiveTexts(*readerB, 1), std::vector<std::string>{"hello"});

  // 1.5 s pay 384 KiB: some is still owed, and blob 1 (about 410 KB for the two readers) fits
  // no part of the burst: it waits until the debt is paid off.
  Advance(kSecond);
  Advance(kSecond / 2);
  Steps(2);
  EXPECT_TRUE(NothingArrived(*readerA)) << "the debt was not carried on";
  Advance(kSecond / 5);
  EXPECT_EQ(ReceiveTexts(*readerA, 1), std::vector<std::string>{"blob 1"});
  EXPECT_EQ(ReceiveTexts(*readerB, 1), std::vector<std::string>{"blob 1"});
  // One line for each second in which it rested, whichever way.
  EXPECT_LE(log_.Count(LogLevel::Warning, kPauseLine) + log_.Count(LogLevel::Warning, kHoldLine),
            4u)
      << log_.Dump();
}

// One address with one or four connections, each sending a 100 KiB Message to a reader at the
// other address: the address has one burst and one allowance, however many connections it has.
struct ConnectionsCase {
  const char* name;
  size_t numSenders;
  friend void PrintTo(const ConnectionsCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerForwardingConnectionsTest
    : public ReflectServerForwardingTest,
      public ::testing::WithParamInterface<ConnectionsCase> {};

TEST_P(ReflectServerForwardingConnectionsTest, AnAddressHasOneAllowanceHoweverManyConnections) {
  const ConnectionsCase& c = GetParam();
  std::vector<uint32_t> flags(c.numSenders, kOut);
  flags.push_back(kIn);
  Start(flags);
  std::vector<std::unique_ptr<TestClient>> senders;
  for (size_t i = 0; i < c.numSenders; ++i) senders.push_back(ConnectFrom(kV4));
  auto reader = ConnectFrom(kV6);

  for (size_t i = 0; i < c.numSenders; ++i) {
    ASSERT_TRUE(senders[i]->Send(MakeBlob("blob", 100 * 1024)).IsOK());
  }
  // The first is taken as the address owed nothing; it then owes more than its burst.
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  Steps(3);
  EXPECT_TRUE(NothingArrived(*reader)) << "another connection of the owing address was read";
  // Each is taken once the one before it has been paid for (about 0.4 s each).
  for (size_t i = 1; i < c.numSenders; ++i) {
    Advance(kSecond / 2);
    EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"}) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, ReflectServerForwardingConnectionsTest,
                         ::testing::Values(ConnectionsCase{"OneConnection", 1},
                                           ConnectionsCase{"FourConnections", 4}),
                         [](const ::testing::TestParamInfo<ConnectionsCase>& param) {
                           return param.param.name;
                         });

TEST_F(ReflectServerForwardingTest, ReconnectingBuysNothing) {
  Start({kOut, kIn, kOut});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(sender->Send(MakeBlob("blob", 200 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  const uint32_t withSender = numSessions_.load();
  sender->Close();
  for (int step = 0; step < 20 && numSessions_.load() == withSender; ++step) Steps(1);

  auto again = ConnectFrom(kV4);
  ASSERT_TRUE(again->Send(MakeTextMessage(1, "after")).IsOK());
  Steps(3);
  EXPECT_TRUE(NothingArrived(*reader)) << "a new connection of the owing address was read";
  EXPECT_GT(owed_.load(), 100u * 1024u) << "the debt went with the connection";
  Advance(kSecond);
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"after"});
}

TEST_F(ReflectServerForwardingTest, WhatAPeerAsksForItselfIsChargedToIt) {
  Start({kOut | kSelf});
  auto client = ConnectFrom(kV4);
  ASSERT_TRUE(client->Send(MakeBlob("blob", 100 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(*client, 1), std::vector<std::string>{"blob"});
  ASSERT_TRUE(client->Send(MakeTextMessage(1, "again")).IsOK());
  Steps(3);
  EXPECT_TRUE(NothingArrived(*client)) << "the reply to itself was not charged";
  Advance(kSecond);
  EXPECT_EQ(ReceiveTexts(*client, 1), std::vector<std::string>{"again"});
}

TEST_F(ReflectServerForwardingTest, APausedPeerThatClosesIsLetGoAndItsAddressKeepsItsDebt) {
  if (!SocketWaitSet::SeesCloseBehindUnreadInput()) {
    GTEST_SKIP() << "this platform's wait shows a close behind unread input only as a reset";
  }
  Start({kOut, kIn});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(sender->Send(MakeBlob("blob", 600 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  ASSERT_TRUE(sender->Send(MakeBlob("unread", 100 * 1024)).IsOK());
  Steps(3);
  const uint32_t withSender = numSessions_.load();
  sender->Close();
  // Within a second of the kit's clock: here, without its moving at all.
  for (int step = 0; step < 20 && numSessions_.load() == withSender; ++step) Steps(1);
  EXPECT_EQ(numSessions_.load(), withSender - 1) << "the closed peer's session was kept";
  EXPECT_GT(owed_.load(), 500u * 1024u) << "its address's debt went with the connection";
  EXPECT_TRUE(NothingArrived(*reader)) << "input it sent while paused was read";
}

// Three connections of one address rest in the same second: one line says so, with the count.
TEST_F(ReflectServerForwardingTest, OnePauseLineASecondForAllPeers) {
  Start({kOut, kOut, kOut, kIn});
  std::vector<std::unique_ptr<TestClient>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(ConnectFrom(kV4));
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(senders[0]->Send(MakeBlob("blob", 600 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  for (auto& sender : senders) ASSERT_TRUE(sender->Send(MakeTextMessage(1, "more")).IsOK());
  Steps(3);
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 1u) << log_.Dump();
  // A second on, each has had its turn; they speak again and are all paused.
  Advance(kSecond);
  Steps(3);
  EXPECT_EQ(ReceiveTexts(*reader, 3), (std::vector<std::string>{"more", "more", "more"}));
  for (auto& sender : senders) ASSERT_TRUE(sender->Send(MakeTextMessage(1, "again")).IsOK());
  Steps(3);
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 2u) << log_.Dump();
  EXPECT_EQ(log_.Count(LogLevel::Warning, "its address [127.0.0.1] owes"), 2u) << log_.Dump();
}

// Frames a peer sent that wait, read ahead, on its budget go with its close: none is forwarded
// after it, however much time its allowance is later paid for. The close must have reached the
// server's socket while the input still waits: the kernel may take a moment to hand it over, and
// input whose debt is paid before its close shows is forwarded, as it must be.
TEST_F(ReflectServerForwardingTest, APeerThatClosesTakesItsWaitingInputWithIt) {
  if (!SocketWaitSet::SeesCloseBehindUnreadInput()) {
    GTEST_SKIP() << "this platform's wait shows a close behind unread input only as a reset";
  }
  Start({kOut, kIn});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  std::vector<MessageRef> flood{MakeBlob("blob", 600 * 1024)};
  for (int i = 0; i < 20; ++i) flood.push_back(MakeBlob("after", 4 * 1024));
  ASSERT_TRUE(sender->SendAll(flood).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  Steps(3);
  const uint32_t sessionsBefore = numSessions_.load();
  sender->Close();
  // The kit's clock stands still meanwhile: the input still waits on its budget.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (numSessions_.load() == sessionsBefore && std::chrono::steady_clock::now() < deadline) {
    Steps(1);
  }
  ASSERT_EQ(numSessions_.load(), sessionsBefore - 1) << "its close did not end its connection";
  for (int i = 0; i < 8; ++i) Advance(kSecond / 2);  // its debt is paid off meanwhile
  EXPECT_TRUE(NothingArrived(*reader)) << "input it sent was forwarded after its close";
}

// One peer's address owes 1.2 MiB for two readers; then an address that owes nothing sends a
// large Message and a small one, and another of its connections (a second app on the same
// machine) a control Message.
struct NewcomerCase {
  const char* name;
  uint64_t serverLimit;
  friend void PrintTo(const NewcomerCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerForwardingNewcomerTest : public ReflectServerForwardingTest,
                                            public ::testing::WithParamInterface<NewcomerCase> {};

TEST_P(ReflectServerForwardingNewcomerTest,
       ANewcomerTakesItsLargeMessageAndItsQuietConnectionWaitsOnlyForItsTurn) {
  const NewcomerCase& c = GetParam();
  server_.SetMaxForwardedBytesPerServer(c.serverLimit);
  Start({kOut, kOut, kOut, kIn, kIn});
  auto owing = ConnectFrom(kV4);
  auto newcomer = ConnectFrom(kV6);
  auto listener = ConnectFrom(kV6);
  auto readerA = ConnectFrom(kV6);
  auto readerB = ConnectFrom(kV6);

  ASSERT_TRUE(owing->Send(MakeBlob("owed", 600 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(*readerA, 1), std::vector<std::string>{"owed"});
  EXPECT_EQ(ReceiveTexts(*readerB, 1), std::vector<std::string>{"owed"});

  // Whatever the others owe, an address that owes nothing takes its next Message.
  ASSERT_TRUE(newcomer->Send(MakeBlob("large", 100 * 1024)).IsOK());
  ASSERT_TRUE(newcomer->Send(MakeTextMessage(1, "behind it")).IsOK());
  EXPECT_EQ(ReceiveTexts(*readerA, 1), std::vector<std::string>{"large"});
  EXPECT_EQ(ReceiveTexts(*readerB, 1), std::vector<std::string>{"large"});
  // Its address owes the large one for every receiver, seconds of its allowance: its quiet
  // connection's control Message waits no more than its turn, and so does the rest.
  ASSERT_TRUE(listener->Send(MakeTextMessage(1, "control")).IsOK());
  Steps(3);
  Advance(InputRests::kTurnWait);
  Steps(3);
  for (TestClient* reader : {readerA.get(), readerB.get()}) {
    std::vector<std::string> texts = ReceiveTexts(*reader, 2);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"behind it", "control"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ReflectServerForwardingNewcomerTest,
    ::testing::Values(NewcomerCase{"TheServersLimit",
                                   ReflectServer::kDefaultMaxForwardedBytesPerServer},
                      NewcomerCase{"NoServerLimit", ReflectServer::kUnlimitedForwarding}),
    [](const ::testing::TestParamInfo<NewcomerCase>& param) { return param.param.name; });

// A listener's control traffic: a few KB, well within a quarter of a second's allowance.
TEST_F(ReflectServerForwardingTest, APeerWithinItsBurstIsNeverPaused) {
  Start({kBoth, kBoth, kBoth});
  auto sender = ConnectFrom(kV4);
  auto readerA = ConnectFrom(kV6);
  auto readerB = ConnectFrom(kV6);
  // About 50 KB to the two others in all.
  constexpr size_t kNumMessages = 25;
  for (size_t i = 0; i < kNumMessages; ++i) {
    ASSERT_TRUE(sender->Send(MakeBlob(std::to_string(i), 1000)).IsOK());
  }
  for (TestClient* reader : {readerA.get(), readerB.get()}) {
    const std::vector<std::string> texts = ReceiveTexts(*reader, kNumMessages);
    ASSERT_EQ(texts.size(), kNumMessages);
    for (size_t i = 0; i < kNumMessages; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  }
  Steps(2);
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 0u) << log_.Dump();
  EXPECT_EQ(log_.Count(LogLevel::Warning, kHoldLine), 0u) << log_.Dump();
}

TEST_F(ReflectServerForwardingTest, LimitsOfNothingStillLetAPeerSpeakAtOneByteASecond) {
  server_.SetMaxForwardedBytesPerAddress(0);
  server_.SetMaxForwardedBytesPerServer(0);
  Start({kOut, kIn});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(sender->Send(MakeTextMessage(1, "first")).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"first"});
  ASSERT_TRUE(sender->Send(MakeTextMessage(1, "second")).IsOK());
  Steps(3);
  EXPECT_TRUE(NothingArrived(*reader));
  // The first one (under a hundred bytes) is paid at a byte a second.
  Advance(100 * kSecond);
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"second"});
}

TEST_F(ReflectServerForwardingTest, AReplacedSessionsConnectionKeepsItsPeersAddressAndDebt) {
  Start({kOut, kIn});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(sender->Send(MakeBlob("blob", 20 * 1024)).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  ASSERT_TRUE(sender->Send(MakeTextMessage(kReplaceWhat, "replace")).IsOK());
  Steps(3);
  EXPECT_TRUE(replacementIsPeer_.load());
  EXPECT_GT(replacementOwes_.load(), 20u * 1024u);
  // What the replacement's input makes the server queue is charged to the address too.
  ASSERT_TRUE(sender->Send(MakeBlob("large", 100 * 1024)).IsOK());
  Steps(3);
  EXPECT_TRUE(NothingArrived(*reader)) << "the replacement's input was not held to the budget";
  Advance(kSecond);
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"large"});
}

// With a cost per Message set, an address that owes nothing may not put one large Message on
// every receiver's queue at once: it waits until fewer receivers make it fit.
TEST_F(ReflectServerForwardingTest, AMessageCostlierThanTheLimitPerMessageWaitsForFewerReceivers) {
  server_.SetMaxForwardedBytesPerMessage(256 * 1024);
  Start({kOut, kIn, kIn, kIn});
  auto sender = ConnectFrom(kV4);
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(ConnectFrom(kV6));
  // 100 KiB for four peer connections: 400 KiB at once.
  ASSERT_TRUE(sender->Send(MakeBlob("large", 100 * 1024)).IsOK());
  Steps(3);
  Advance(10 * kSecond);
  Steps(3);
  EXPECT_TRUE(NothingArrived(*readers[0])) << "the Message went to every receiver at once";
  // Two receivers go: 100 KiB for two connections fits.
  readers[2]->Close();
  readers[1]->Close();
  Steps(3);
  Advance(kSecond);
  EXPECT_EQ(ReceiveTexts(*readers[0], 1), std::vector<std::string>{"large"});
}

// Holds the server's loop inside one cycle from Hold until Release, so that what a test sends
// meanwhile is there at once when the loop goes on.
class LoopHolder {
 public:
  explicit LoopHolder(ReflectServer& server)
      : released_(release_.get_future().share()),
        session_(new SignalSession([this](SignalSession& /*session*/) {
          held_.set_value();
          released_.wait();
        })) {
    EXPECT_TRUE(server.AddNewSession(session_).IsOK());
  }
  void Hold() {
    session_->Trigger();
    held_.get_future().wait();
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  Ref<SignalSession> session_;
};

// A compressed frame read in the same call as a Message that leaves the address owing its
// burst (70 KiB for four readers) must not start inflating and then rest, holding room that
// other connections' frames need.
TEST_F(ReflectServerForwardingTest, APeerWhoseInputRestsHoldsNoInflationRoom) {
  // Holds the loop while both frames arrive, so that one read takes them together.
  LoopHolder holder(server_);
  Start({kOut, kIn, kIn, kIn, kIn});
  auto sender = ConnectFrom(kV4);
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(ConnectFrom(kV6));
  sender->SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_6);

  holder.Hold();
  ASSERT_TRUE(
      sender->SendAll({MakeBlob("blob", 70 * 1024), MakeBlob("inflating", 4 * 1024 * 1024)})
          .IsOK());
  holder.Release();
  for (auto& reader : readers) {
    EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"blob"});
  }
  Steps(3);
  EXPECT_EQ(inflationHeld_.load(), 0u) << "a resting peer's frame keeps its inflation room";
  EXPECT_TRUE(NothingArrived(*readers[0]));
  Advance(2 * kSecond);
  Steps(6);  // 4 MiB inflate over a few cycles
  EXPECT_EQ(ReceiveTexts(*readers[0], 1), std::vector<std::string>{"inflating"});
}

// A frame that began inflating while its address owed nothing is finished when another
// connection of the address leaves it owing its burst: resting in the middle, it would keep its
// inflation room from every other connection until the debt is paid.
TEST_F(ReflectServerForwardingTest, AFrameInTheMiddleOfItsInflationIsFinishedWhenItsAddressPauses) {
  LoopHolder holder(server_);
  Start({kOut, kOut, kIn});
  auto inflating = ConnectFrom(kV4);
  auto charging = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  inflating->SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_6);

  // In the cycle after the hold, the first connection starts its 4 MiB frame (a cycle inflates
  // at most 1 MiB), then the second one's Message leaves the address owing 300 KiB.
  holder.Hold();
  ASSERT_TRUE(inflating->Send(MakeBlob("inflating", 4 * 1024 * 1024)).IsOK());
  ASSERT_TRUE(charging->Send(MakeBlob("blob", 300 * 1024)).IsOK());
  holder.Release();
  const std::vector<std::string> texts = ReceiveTexts(*reader, 2);
  EXPECT_EQ(texts, (std::vector<std::string>{"blob", "inflating"}));
  Steps(2);
  EXPECT_EQ(inflationHeld_.load(), 0u);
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
  auto client = ConnectFrom(kV4);

  constexpr int kNumBroadcasts = 8;  // 3.2 MB within one second of the kit's clock
  for (int i = 0; i < kNumBroadcasts; ++i) {
    internal->Trigger();
    EXPECT_EQ(ReceiveTexts(*client, 1), std::vector<std::string>{std::to_string(i)});
  }
  EXPECT_EQ(log_.Count(LogLevel::Warning, kPauseLine), 0u) << log_.Dump();
  EXPECT_EQ(owed_.load(), 0u);
}

// A Message that could never fit (costlier than one may be even for one receiver) does not
// block its connection: it is dropped, with a line, and the Messages behind it go on.
TEST_F(ReflectServerForwardingTest, AMessageThatCanNeverFitIsDroppedAndTheNextGoesOn) {
  server_.SetMaxForwardedBytesPerMessage(256 * 1024);
  Start({kOut, kIn});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(
      sender->SendAll({MakeBlob("never", 300 * 1024), MakeTextMessage(1, "after")}).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"after"});
  EXPECT_EQ(log_.Count(LogLevel::Warning, "Dropped 1 Messages of peer connections"), 1u)
      << log_.Dump();
}

// Sibling connections of one address: one sends a large Message reflected to five receivers
// and a ping, then stays connected; the other pings every 100 ms. However the first one goes
// on (silent, sending more, or closed), from a fresh server on, each of the second one's pings
// comes back within about a quarter of a second: its address's turn, not when the address has
// paid for the large Message (seconds).
struct QuietSiblingCase {
  const char* name;
  int noisyLargeMessages;  // large Messages the first one sends (one every 0.4 s)
  bool noisyCloses;        // it closes after its first one and the ping
  friend void PrintTo(const QuietSiblingCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerForwardingQuietSiblingTest
    : public ReflectServerForwardingTest,
      public ::testing::WithParamInterface<QuietSiblingCase> {};

TEST_P(ReflectServerForwardingQuietSiblingTest, AQuietSiblingWaitsNoMoreThanAboutATurn) {
  const QuietSiblingCase& c = GetParam();
  constexpr uint64_t kStep = 10 * 1000;
  constexpr uint64_t kPingInterval = 100 * 1000;
  constexpr int kNumPings = 40;
  constexpr size_t kLargeBytes = 120 * 1000;
  // A turn, and the cycles and the recheck it may fall between.
  constexpr uint64_t kMostWait = 300 * 1000;
  // Holds the loop while the first one sends, so that one read takes its Messages together.
  LoopHolder holder(server_);
  Start({kOut, kOut | kSelf, kIn, kIn, kIn, kIn, kIn});
  auto noisy = ConnectFrom(kV4);
  auto quiet = ConnectFrom(kV4);
  std::vector<std::unique_ptr<TestClient>> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(ConnectFrom(kV6));

  holder.Hold();
  ASSERT_TRUE(noisy->SendAll({MakeBlob("large", kLargeBytes), MakeTextMessage(1, "ping")}).IsOK());
  if (c.noisyCloses) noisy->Close();
  holder.Release();
  int numLargeSent = 1;
  std::vector<uint64_t> sentAt;
  uint64_t longest = 0;
  size_t numBack = 0;
  const uint64_t start = clock_.Now();
  for (uint64_t t = 0; numBack < kNumPings && t < 10 * kSecond; t += kStep) {
    if (t % kPingInterval == 0 && sentAt.size() < kNumPings) {
      sentAt.push_back(clock_.Now());
      ASSERT_TRUE(
          quiet->Send(MakeTextMessage(1, std::to_string(sentAt.size() - 1).c_str())).IsOK());
    }
    if (numLargeSent < c.noisyLargeMessages && t % (4 * kPingInterval) == 0 && t > 0) {
      ASSERT_TRUE(noisy->Send(MakeBlob("large", kLargeBytes)).IsOK());
      ++numLargeSent;
    }
    Advance(kStep);
    Steps(1);
    while (numBack < sentAt.size() && (quiet->HasReceived() || !NothingArrived(*quiet))) {
      const MessageRef msg = quiet->Receive();
      ASSERT_TRUE(msg) << msg.GetStatus().GetText();
      ASSERT_EQ(TextOf(msg), std::to_string(numBack));
      longest = std::max(longest, clock_.Now() - sentAt[numBack]);
      ++numBack;
    }
    // The receivers keep up, so that their queues hold nothing back.
    for (auto& receiver : receivers) {
      while (receiver->HasReceived() || !NothingArrived(*receiver)) (void)receiver->Receive();
    }
  }
  EXPECT_EQ(numBack, static_cast<size_t>(kNumPings))
      << "pings back by " << (clock_.Now() - start) / 1000 << " ms";
  EXPECT_LE(longest, kMostWait) << "the longest wait of a ping, microseconds";
}

INSTANTIATE_TEST_SUITE_P(Sibling, ReflectServerForwardingQuietSiblingTest,
                         ::testing::Values(QuietSiblingCase{"GoesIdle", 1, false},
                                           QuietSiblingCase{"KeepsSending", 8, false},
                                           QuietSiblingCase{"Closes", 1, true}),
                         [](const ::testing::TestParamInfo<QuietSiblingCase>& param) {
                           return param.param.name;
                         });

// Two Messages that could never fit, 20 ms apart: the first is told at once, the second by the
// end of its second, though nothing more is dropped after it.
TEST_F(ReflectServerForwardingTest, EachCountOfDroppedMessagesIsToldByTheEndOfItsSecond) {
  server_.SetMaxForwardedBytesPerMessage(256 * 1024);
  Start({kOut, kIn});
  auto sender = ConnectFrom(kV4);
  auto reader = ConnectFrom(kV6);
  ASSERT_TRUE(sender->SendAll({MakeBlob("never", 300 * 1024), MakeTextMessage(1, "a")}).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"a"});
  Advance(20 * 1000);
  ASSERT_TRUE(sender->SendAll({MakeBlob("never", 300 * 1024), MakeTextMessage(1, "b")}).IsOK());
  EXPECT_EQ(ReceiveTexts(*reader, 1), std::vector<std::string>{"b"});
  constexpr const char* kOne = "Dropped 1 Messages of peer connections";
  EXPECT_EQ(log_.Count(LogLevel::Warning, kOne), 1u) << log_.Dump();
  Advance(kSecond);
  Steps(2);
  EXPECT_EQ(log_.Count(LogLevel::Warning, kOne), 2u) << log_.Dump();
}

// A reply continued outside a read of its peer's input is charged to the peer's address, and
// the room its address has left shrinks by as much; the server's own sessions have no limit.
TEST(ReflectServerRoomTest, ARepliesContinuationIsChargedToItsPeersAddress) {
  ScopedFakeClock clock(10 * kSecond);
  CompleteSetupSystem setup;
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<DumbReflectSession> peer(new DumbReflectSession());
  ASSERT_TRUE(server.AddNewDormantConnectSession(peer, Loopback(1, kV4)).IsOK());
  Ref<DumbReflectSession> own(new DumbReflectSession());

  const uint64_t burst = server.GetPeerBudget().GetBurstBytes();
  EXPECT_EQ(server.GetQueueRoomFor(*peer), burst);
  EXPECT_EQ(server.GetMicrosUntilRoomFor(*peer), 0u);
  server.ChargeQueuedFor(*peer, 1000);
  EXPECT_EQ(server.GetForwardedBytesOwedBy(peer->GetPeerAddress()), 1000u);
  EXPECT_EQ(server.GetQueueRoomFor(*peer), burst - 1000);
  server.ChargeQueuedFor(*peer, burst);
  EXPECT_EQ(server.GetQueueRoomFor(*peer), 0u);
  EXPECT_GT(server.GetMicrosUntilRoomFor(*peer), 0u);

  EXPECT_EQ(server.GetQueueRoomFor(*own), ReflectServer::kUnlimitedForwarding);
  server.ChargeQueuedFor(*own, 1000);
  EXPECT_EQ(server.GetForwardedBytesOwed(), burst + 1000);
  server.Cleanup();
}

}  // namespace
}  // namespace kit
