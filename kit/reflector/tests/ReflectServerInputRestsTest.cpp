// Whose input rests, and for how long, among the node database's peers: storage sessions over
// loopback TCP, each Message priced for the receivers it reaches, the kit's clock moved only by
// the test. Peers at two addresses: 127.0.0.1 (the senders) and ::1 (the receivers).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/InputRests.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using storage_testing::MakeCommand;
using storage_testing::MakePayload;

constexpr uint64_t kSecond = 1000 * 1000;
constexpr uint32_t kBlobWhat = 0x626c6f62;  // 'blob'
constexpr bool kV4 = false;
constexpr bool kV6 = true;

// Counts the reads of its input (the loop's calls) and the Messages they deliver to it (one
// handled again after waiting counts again), for the test's thread.
class CountingSession : public StorageReflectSession {
 public:
  CountingSession(std::atomic<uint32_t>& reads, std::atomic<uint32_t>& delivered)
      : reads_(reads), delivered_(delivered) {}
  IoResult DoInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override {
    ++reads_;
    return StorageReflectSession::DoInput(receiver, maxBytes);
  }
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override {
    ++delivered_;
    StorageReflectSession::MessageReceivedFromGateway(msg, userData);
  }

 private:
  std::atomic<uint32_t>& reads_;
  std::atomic<uint32_t>& delivered_;
};

class CountingFactory : public StorageReflectSessionFactory {
 public:
  CountingFactory(std::atomic<uint32_t>& reads, std::atomic<uint32_t>& delivered)
      : reads_(reads), delivered_(delivered) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef(new CountingSession(reads_, delivered_));
  }

 private:
  std::atomic<uint32_t>& reads_;
  std::atomic<uint32_t>& delivered_;
};

// A user Message of about fillerBytes routed to the owners of the nodes named "r" (the
// receivers), whose text says what it is.
MessageRef ToReceivers(const char* text, size_t fillerBytes) {
  MessageRef msg = GetMessageFromPool(kBlobWhat);
  EXPECT_TRUE(msg->AddString(PR_NAME_KEYS, "/*/*/r").IsOK());
  EXPECT_TRUE(msg->AddString("text", text).IsOK());
  EXPECT_TRUE(msg->AddString("filler", std::string(fillerBytes, 'x').c_str()).IsOK());
  return msg;
}

// A ping whose pong carries n.
MessageRef Ping(int32_t n) {
  MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
  EXPECT_TRUE(ping->AddInt32("n", n).IsOK());
  return ping;
}

class ReflectServerInputRestsTest : public ::testing::Test {
 protected:
  ReflectServerInputRestsTest() {
    log_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    server_.onCycleEnd = [this] { numSessions_ = server_.GetSessions().GetNumItems(); };
  }
  ~ReflectServerInputRestsTest() override {
    thread_.reset();  // stops and joins the loop
    server_.Cleanup();
  }

  void Start() {
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0,
                                      Ref<CountingFactory>(new CountingFactory(reads_, delivered_)),
                                      INVALID_IP_ADDRESS, &port_)
                    .IsOK());
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
  }

  std::unique_ptr<TestClient> Connect(bool ipv6) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->Connect(Loopback(port_, ipv6)).IsOK());
    Sync(*client);  // attached, and its session node exists
    return client;
  }

  // Returns once the server has handled everything client sent before.
  void Sync(TestClient& client) {
    ASSERT_TRUE(client.Send(Ping(-1)).IsOK());
    const MessageRef pong = client.Receive();
    ASSERT_TRUE(pong) << pong.GetStatus().GetText();
    ASSERT_EQ(pong->what, STORAGE_RESULT_PONG);
  }

  // numReceivers clients from ::1, each owning a node "r" (ToReceivers reaches them); then
  // every address owes nothing.
  void ConnectReceivers(size_t numReceivers) {
    for (size_t i = 0; i < numReceivers; ++i) {
      receivers_.push_back(Connect(kV6));
      MessageRef write = MakeCommand(STORAGE_COMMAND_SETDATA);
      ASSERT_TRUE(write->AddMessage("r", MakePayload(static_cast<int32_t>(i))).IsOK());
      ASSERT_TRUE(receivers_.back()->Send(write).IsOK());
      Sync(*receivers_.back());
    }
    PayEverything();
  }

  void PayEverything() {
    clock_.Advance(10 * kSecond);
    Steps(2);
  }
  void Steps(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(thread_->Step());
  }
  void Advance(uint64_t micros) {
    clock_.Advance(micros);
    Steps(1);
  }

  // Writes msg's frame, and behind's after it, to client's connection in pieces of pieceSize
  // bytes, the loop taking each before the next is written (the socket delivers them in pieces,
  // as a link does).
  void SendInPieces(TestClient& client, const MessageRef& msg, uint32_t pieceSize,
                    const MessageRef& behind) {
    MessageIOGateway encoder;
    const ByteBufferRef frame = encoder.FlattenHeaderAndMessage(msg);
    ASSERT_TRUE(frame);
    const ByteBufferRef second = encoder.FlattenHeaderAndMessage(behind);
    ASSERT_TRUE(second);
    ASSERT_TRUE(frame->AppendBytes(second->GetBuffer(), second->GetNumBytes()).IsOK());
    const uint32_t size = frame->GetNumBytes();
    for (uint32_t offset = 0; offset < size; offset += pieceSize) {
      const uint32_t n = std::min(pieceSize, size - offset);
      uint32_t written = 0;
      while (written < n) {
        const IoResult result =
            SendStreamData(client.GetSocket(), frame->GetBuffer() + offset + written, n - written);
        ASSERT_TRUE(result.IsOK()) << result.GetStatus().GetText();
        written += static_cast<uint32_t>(result.GetByteCount());
      }
      Steps(2);
    }
  }

  // Whether something has arrived for client (the cycles that could send it have ended).
  static bool HasArrived(TestClient& client) {
    if (client.HasReceived()) return true;
    SocketWaitSet waitSet;
    return waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
           waitSet.IsReadable(client.GetSocket());
  }

  // Reads what each receiver was sent, so that no queue holds anything back.
  void DrainReceivers() {
    for (auto& receiver : receivers_) {
      while (HasArrived(*receiver)) ASSERT_TRUE(receiver->Receive());
    }
  }

  ScopedFakeClock clock_{10 * kSecond};
  CompleteSetupSystem setup_;
  LogCapture log_;
  TestServer server_;
  std::unique_ptr<ServerThread> thread_;
  std::atomic<uint32_t> reads_{0};
  std::atomic<uint32_t> delivered_{0};
  std::atomic<uint32_t> numSessions_{0};
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<TestClient>> receivers_;
};

// The sender owes 40 KiB of its 64 KiB burst (a large pong); its next Message, the last it
// sends, costs more than what is left (8 KB for four receivers): the session keeps it, and the
// connection rests until its address has paid, without the loop reading it again meanwhile
// (its socket has nothing, but the session has input in hand), then it goes.
TEST_F(ReflectServerInputRestsTest, AHeldMessageThatIsTheLastItsPeerSentRestsUntilPaid) {
  Start();
  auto sender = Connect(kV4);
  ConnectReceivers(4);
  MessageRef largePing = Ping(0);
  ASSERT_TRUE(largePing->AddString("filler", std::string(40 * 1024, 'x').c_str()).IsOK());
  ASSERT_TRUE(sender->SendAll({largePing, ToReceivers("last", 8 * 1000)}).IsOK());
  const MessageRef pong = sender->Receive();
  ASSERT_TRUE(pong) << pong.GetStatus().GetText();
  Steps(3);
  for (auto& receiver : receivers_) EXPECT_FALSE(HasArrived(*receiver)) << "it was not held";
  const uint32_t readsWhileHeld = reads_.load();
  Steps(5);
  EXPECT_LE(reads_.load(), readsWhileHeld + 1) << "the held connection was read again and again";
  Advance(kSecond);
  Steps(2);
  for (auto& receiver : receivers_) {
    const MessageRef msg = receiver->Receive();
    ASSERT_TRUE(msg) << msg.GetStatus().GetText();
    EXPECT_EQ(msg->what, kBlobWhat);
  }
}

// The same, with pings behind the held Message, all in one write: the read that holds it
// delivers nothing after it, so they stay unread in the connection (not parsed into the
// server's memory) until it may go, and then come, in order.
TEST_F(ReflectServerInputRestsTest, AReadThatHoldsAMessageDeliversNothingBehindIt) {
  constexpr int32_t kNumPings = 8;
  Start();
  auto sender = Connect(kV4);
  ConnectReceivers(4);
  MessageRef largePing = Ping(-2);
  ASSERT_TRUE(largePing->AddString("filler", std::string(40 * 1024, 'x').c_str()).IsOK());
  ASSERT_TRUE(sender->Send(largePing).IsOK());
  const MessageRef largePong = sender->Receive();
  ASSERT_TRUE(largePong) << largePong.GetStatus().GetText();
  Steps(1);
  const uint32_t deliveredBefore = delivered_.load();
  std::vector<MessageRef> sent{ToReceivers("held", 8 * 1000)};
  for (int32_t n = 0; n < kNumPings; ++n) sent.push_back(Ping(n));
  ASSERT_TRUE(sender->SendAll(sent).IsOK());  // one write: the read finds them all
  Steps(3);
  EXPECT_EQ(delivered_.load() - deliveredBefore, 1u) << "the read went on after the held Message";
  EXPECT_FALSE(HasArrived(*sender)) << "a ping overtook the held Message";

  Advance(kSecond);
  Steps(2);
  for (auto& receiver : receivers_) {
    const MessageRef msg = receiver->Receive();
    ASSERT_TRUE(msg) << msg.GetStatus().GetText();
    EXPECT_EQ(msg->what, kBlobWhat);
  }
  for (int32_t n = 0; n < kNumPings; ++n) {
    const MessageRef pong = sender->Receive();
    ASSERT_TRUE(pong) << pong.GetStatus().GetText();
    int32_t number = -1;
    EXPECT_TRUE(pong->FindInt32("n", 0, number).IsOK());
    EXPECT_EQ(number, n);
  }
}

// Sibling connections of one address: the noisy one sends a Message of 120 KB routed to five
// receivers, arriving in pieces of 16 KiB, the last with a ping (which waits, read ahead, for
// its address's turn); the quiet one pings every 100 ms. Whether the noisy one then goes idle,
// keeps sending or closes, each of the quiet one's pings comes back within about a quarter of a
// second: its address's turn, not when the address has paid for the large Message (seconds).
struct QuietSiblingCase {
  const char* name;
  int noisyLargeMessages;  // large Messages the noisy one sends (one every 0.4 s)
  bool noisyCloses;        // it closes after its first one and the ping
  friend void PrintTo(const QuietSiblingCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerInputRestsSiblingTest : public ReflectServerInputRestsTest,
                                           public ::testing::WithParamInterface<QuietSiblingCase> {
};

TEST_P(ReflectServerInputRestsSiblingTest, AQuietSiblingWaitsNoMoreThanAboutATurn) {
  const QuietSiblingCase& c = GetParam();
  constexpr uint64_t kStep = 10 * 1000;
  constexpr uint64_t kPingInterval = 100 * 1000;
  constexpr int kNumPings = 40;
  constexpr size_t kLargeBytes = 120 * 1000;
  constexpr uint32_t kPieceBytes = 16 * 1024;
  // A turn, and the cycles and the recheck it may fall between.
  constexpr uint64_t kMostWait = InputRests::kTurnWait + 50 * 1000;
  Start();
  auto noisy = Connect(kV4);
  auto quiet = Connect(kV4);
  ConnectReceivers(5);

  std::vector<uint64_t> sentAt;
  const auto ping = [&] {
    sentAt.push_back(clock_.Now());
    ASSERT_TRUE(quiet->Send(Ping(static_cast<int32_t>(sentAt.size() - 1))).IsOK());
  };
  SendInPieces(*noisy, ToReceivers("large", kLargeBytes), kPieceBytes, Ping(-2));
  if (c.noisyCloses) noisy->Close();
  int numLargeSent = 1;
  uint64_t longest = 0;
  size_t numBack = 0;
  for (uint64_t t = 0; numBack < kNumPings && t < 10 * kSecond; t += kStep) {
    if (t % kPingInterval == 0 && sentAt.size() < kNumPings) ping();
    if (numLargeSent < c.noisyLargeMessages && t % (4 * kPingInterval) == 0 && t > 0) {
      ASSERT_TRUE(noisy->Send(ToReceivers("large", kLargeBytes)).IsOK());
      ++numLargeSent;
    }
    Advance(kStep);
    Steps(1);
    while (numBack < sentAt.size() && HasArrived(*quiet)) {
      const MessageRef pong = quiet->Receive();
      ASSERT_TRUE(pong) << pong.GetStatus().GetText();
      ASSERT_EQ(pong->what, STORAGE_RESULT_PONG);
      int32_t n = -1;
      ASSERT_TRUE(pong->FindInt32("n", 0, n).IsOK());
      ASSERT_EQ(n, static_cast<int32_t>(numBack));
      longest = std::max(longest, clock_.Now() - sentAt[numBack]);
      ++numBack;
    }
    DrainReceivers();
  }
  EXPECT_EQ(numBack, static_cast<size_t>(kNumPings));
  EXPECT_LE(longest, kMostWait) << "the longest wait of a ping, microseconds";
}

INSTANTIATE_TEST_SUITE_P(Sibling, ReflectServerInputRestsSiblingTest,
                         ::testing::Values(QuietSiblingCase{"GoesIdle", 1, false},
                                           QuietSiblingCase{"KeepsSending", 8, false},
                                           QuietSiblingCase{"Closes", 1, true}),
                         [](const ::testing::TestParamInfo<QuietSiblingCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace kit
