// A subscriber pays for what it subscribed to: reports are charged to, and paced by, the
// subscriber's own peer address. Clients connect over loopback from addresses of their own
// (every 127/8 address is local; binding a source address is the POSIX part), and the kit's
// clock moves only when a test says so.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kit/net/Socket.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using storage_testing::FieldNamesOf;
using storage_testing::MakeCommand;
using storage_testing::MakePayload;

constexpr uint64_t kSecond = 1000 * 1000;

// A blocking connection to 127.0.0.1:port from localAddress (an IPv4 loopback address).
ConstSocketRef ConnectFrom(const std::string& localAddress, uint16_t port) {
  const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) return ConstSocketRef(IOError);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
      inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) != 1 ||
      bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(descriptor, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
    close(descriptor);
    return ConstSocketRef(IOError);
  }
  return AdoptSocketDescriptor(descriptor, SocketFamily::IPv4);
}

MessageRef WriteOf(const char* path, int32_t value, size_t fillerBytes) {
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
  MessageRef payload = MakePayload(value);
  EXPECT_TRUE(payload->AddString("filler", std::string(fillerBytes, 'x').c_str()).IsOK());
  EXPECT_TRUE(request->AddMessage(path, payload).IsOK());
  return request;
}

// Nothing has arrived for client (the server's cycles that could have sent it have ended).
bool NothingArrived(TestClient& client) {
  if (client.HasReceived()) return false;
  SocketWaitSet waitSet;
  return waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
         !waitSet.IsReadable(client.GetSocket());
}

// Everything that has arrived for client, without waiting for more.
std::vector<MessageRef> TakeArrived(TestClient& client) {
  std::vector<MessageRef> arrived;
  while (!NothingArrived(client)) {
    const MessageRef msg = client.Receive();
    if (!msg) break;
    arrived.push_back(msg);
  }
  return arrived;
}

// The values of the nodes whose names start with prefix that report gives, in field order.
std::vector<std::string> ReportedNames(const Message& report, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& path : FieldNamesOf(report)) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

class StorageReflectSessionSubscriberTest : public ::testing::Test {
 protected:
  StorageReflectSessionSubscriberTest() {
    log_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    server_.onCycleEnd = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      owed_.clear();
      for (auto it = server_.GetSessions().GetIterator(); it.HasData(); ++it) {
        const AbstractReflectSession& session = *it.GetValue();
        if (!session.IsPeerConnection()) continue;
        owed_[session.GetPeerAddress().ToString().StdString()] = session.GetForwardedBytesOwed();
      }
    };
  }
  ~StorageReflectSessionSubscriberTest() override {
    clients_.clear();
    thread_.reset();
    server_.Cleanup();
  }

  void Start() {
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0,
                                      ReflectSessionFactoryRef(new StorageReflectSessionFactory()),
                                      INVALID_IP_ADDRESS, &port_)
                    .IsOK());
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
  }

  // A client from localAddress, attached and with its session node made.
  TestClient& Connect(const std::string& localAddress) {
    clients_.push_back(std::make_unique<TestClient>());
    TestClient& client = *clients_.back();
    const ConstSocketRef socket = ConnectFrom(localAddress, port_);
    EXPECT_TRUE(socket) << "no connection from " << localAddress;
    if (socket) {
      EXPECT_TRUE(client.UseSocket(socket).IsOK());
      Sync(client);
    }
    return client;
  }
  TestClient& ConnectSubscriber(const std::string& localAddress, const char* pattern) {
    TestClient& client = Connect(localAddress);
    MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
    EXPECT_TRUE(subscribe->AddBool((std::string("SUBSCRIBE:") + pattern).c_str(), true).IsOK());
    EXPECT_TRUE(subscribe->AddBool("!SnQs", true).IsOK());
    EXPECT_TRUE(client.Send(subscribe).IsOK());
    Sync(client);
    return client;
  }

  // Returns once the server has answered a ping sent after everything client sent before.
  static void Sync(TestClient& client) {
    ASSERT_TRUE(client.Send(MakeCommand(STORAGE_COMMAND_PING)).IsOK());
    while (true) {
      const MessageRef reply = client.Receive();
      ASSERT_TRUE(reply) << reply.GetStatus().GetText();
      if (reply->what == STORAGE_RESULT_PONG) return;
    }
  }

  void PayEverything() {
    clock_.Advance(10 * kSecond);
    Steps(2);
  }
  void Steps(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(thread_->Step());
  }

  // What the peer address whose text ends with address owed at the end of the last cycle.
  uint64_t OwedBy(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [peer, owed] : owed_) {
      if (peer.size() >= address.size() &&
          peer.compare(peer.size() - address.size(), address.size(), address) == 0) {
        return owed;
      }
    }
    return 0;
  }

  std::string OwedText() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& [peer, owed] : owed_) text += " " + peer + "=" + std::to_string(owed);
    return text;
  }

  CompleteSetupSystem setup_;
  orvane::testing::LogCapture log_;
  ScopedFakeClock clock_{10 * kSecond};
  TestServer server_;
  std::unique_ptr<ServerThread> thread_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::mutex mutex_;
  std::map<std::string, uint64_t> owed_;
};

// Three subscribers of one address: its address owes their three reports, however the writer
// is priced.
TEST_F(StorageReflectSessionSubscriberTest, ReportsAreChargedToTheSubscribersAddress) {
  Start();
  TestClient& writer = Connect("127.0.0.1");
  std::vector<TestClient*> subscribers;
  for (int i = 0; i < 3; ++i) subscribers.push_back(&ConnectSubscriber("127.0.0.2", "w/*"));
  PayEverything();
  ASSERT_EQ(OwedBy("127.0.0.2"), 0u);

  ASSERT_TRUE(writer.Send(WriteOf("w/a", 1, 8 * 1024)).IsOK());
  for (TestClient* subscriber : subscribers) {
    const MessageRef report = subscriber->Receive();
    ASSERT_TRUE(report) << report.GetStatus().GetText();
    EXPECT_EQ(ReportedNames(*report, "a"), std::vector<std::string>{"a"});
  }
  Steps(1);
  EXPECT_GE(OwedBy("127.0.0.2"), 3u * 8 * 1024)
      << "the subscribers' address paid their reports" << OwedText();
}

// The subscriber's address may be sent 16 KiB at once (its burst at 64 KiB a second): two
// reports of 6 KiB go, the rest wait for it to pay and then arrive in order, one as each
// tenth of a second pays for it. The writer's own Messages meanwhile are answered at once.
TEST_F(StorageReflectSessionSubscriberTest, ReportsBeyondTheSubscribersBurstWaitAndComeInOrder) {
  server_.SetMaxForwardedBytesPerAddress(64 * 1024);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Start();
  TestClient& writer = Connect("127.0.0.1");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  PayEverything();

  constexpr int kNumWrites = 8;
  std::vector<MessageRef> writes;
  std::vector<std::string> expected;
  for (int i = 0; i < kNumWrites; ++i) {
    const std::string name = "n" + std::to_string(i);
    writes.push_back(WriteOf(("w/" + name).c_str(), i, 6 * 1024));
    expected.push_back(name);
  }
  writes.push_back(MakeCommand(STORAGE_COMMAND_PING));
  ASSERT_TRUE(writer.SendAll(writes).IsOK());
  const MessageRef pong = writer.Receive();
  ASSERT_TRUE(pong) << "the writer's ping waited: " << pong.GetStatus().GetText();
  EXPECT_EQ(pong->what, STORAGE_RESULT_PONG);
  Steps(2);

  std::vector<std::string> reported;
  for (const MessageRef& report : TakeArrived(subscriber)) {
    for (const std::string& name : ReportedNames(*report, "n")) reported.push_back(name);
  }
  EXPECT_EQ(reported, std::vector<std::string>(expected.begin(), expected.begin() + 2))
      << "what fits the subscriber's burst goes at once";
  Steps(3);
  EXPECT_TRUE(NothingArrived(subscriber)) << "reports beyond its burst did not wait";

  for (int step = 0; step < 40 && reported.size() < expected.size(); ++step) {
    clock_.Advance(kSecond / 10);
    Steps(1);
    for (const MessageRef& report : TakeArrived(subscriber)) {
      for (const std::string& name : ReportedNames(*report, "n")) reported.push_back(name);
    }
  }
  EXPECT_EQ(reported, expected) << "every report came, in order, as the address paid";
}

// A subscriber whose reports wait gets the pong it asked for after them: protocol order holds.
TEST_F(StorageReflectSessionSubscriberTest, ASubscribersOwnReplyComesAfterItsWaitingReports) {
  server_.SetMaxForwardedBytesPerAddress(64 * 1024);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Start();
  TestClient& writer = Connect("127.0.0.1");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  PayEverything();
  std::vector<MessageRef> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(WriteOf(("w/n" + std::to_string(i)).c_str(), i, 6 * 1024));
  }
  ASSERT_TRUE(writer.SendAll(writes).IsOK());
  Sync(writer);
  ASSERT_TRUE(subscriber.Send(MakeCommand(STORAGE_COMMAND_PING)).IsOK());
  std::vector<uint32_t> whats;
  for (int step = 0; step < 40 && (whats.empty() || whats.back() != STORAGE_RESULT_PONG); ++step) {
    clock_.Advance(kSecond / 10);
    Steps(1);
    for (const MessageRef& msg : TakeArrived(subscriber)) whats.push_back(msg->what);
  }
  const std::vector<uint32_t> expected = {STORAGE_RESULT_DATAITEMS, STORAGE_RESULT_DATAITEMS,
                                          STORAGE_RESULT_DATAITEMS, STORAGE_RESULT_DATAITEMS,
                                          STORAGE_RESULT_PONG};
  EXPECT_EQ(whats, expected);
}

// 200 connections of 50 addresses subscribe to everything while 10 addresses write 4 KiB
// nodes, ten times a second each (8 MB a second of reports wanted, for a server that may send
// 1 MiB a second). What all subscribers are sent in any second stays within the server's
// limit and one burst (a quarter of a second of it); a listener that joins meanwhile has its
// write, its removal and its pings answered at once, with the clock standing still.
class StorageReflectSessionCrowdTest : public StorageReflectSessionSubscriberTest {
 protected:
  static constexpr int kNumSubscriberAddresses = 50;
  static constexpr int kConnectionsPerAddress = 4;
  static constexpr int kNumWriters = 10;
  static constexpr uint64_t kStep = kSecond / 20;
  static constexpr int kStepsPerSecond = 20;

  void StartCrowd() {
    Start();
    for (int a = 0; a < kNumSubscriberAddresses; ++a) {
      for (int c = 0; c < kConnectionsPerAddress; ++c) {
        subscribers_.push_back(&ConnectSubscriber("127.0.1." + std::to_string(a + 1), "*"));
      }
    }
    for (int w = 0; w < kNumWriters; ++w) {
      writers_.push_back(&Connect("127.0.2." + std::to_string(w + 1)));
    }
    PayEverything();
    for (TestClient* subscriber : subscribers_) (void)TakeArrived(*subscriber);
  }

  // One step of the crowd: every second step each writer writes its node; the clock moves one
  // step; the subscribers read what came. Returns the bytes they read.
  uint64_t CrowdStep(int step) {
    if (step % 2 == 0) {
      for (size_t w = 0; w < writers_.size(); ++w) {
        EXPECT_TRUE(
            writers_[w]->Send(WriteOf(("n" + std::to_string(w)).c_str(), step, 4096)).IsOK());
      }
    }
    clock_.Advance(kStep);
    EXPECT_TRUE(thread_->Step());
    uint64_t numBytes = 0;
    for (TestClient* subscriber : subscribers_) {
      for (const MessageRef& msg : TakeArrived(*subscriber)) numBytes += msg->FlattenedSize64();
    }
    // Writers read their own replies (none are expected) so nothing backs up.
    for (TestClient* writer : writers_) (void)TakeArrived(*writer);
    return numBytes;
  }

  std::vector<TestClient*> subscribers_;
  std::vector<TestClient*> writers_;
};

TEST_F(StorageReflectSessionCrowdTest, WhatAllSubscribersAreSentStaysWithinTheServersLimit) {
  StartCrowd();
  constexpr uint64_t kLimit = ReflectServer::kDefaultMaxForwardedBytesPerServer;
  constexpr int kSeconds = 4;
  uint64_t total = 0;
  for (int second = 0; second < kSeconds; ++second) {
    uint64_t sent = 0;
    for (int step = 0; step < kStepsPerSecond; ++step) {
      sent += CrowdStep(second * kStepsPerSecond + step);
    }
    EXPECT_LE(sent, kLimit + kLimit / 4) << "in second " << second;
    total += sent;
  }
  EXPECT_GE(total, kSeconds * kLimit / 2) << "the subscribers were sent their share";
}

// Holds once a write or removal is priced to its writer for one copy: until then the
// listener's write is priced for the 200 subscribers its reports reach.
TEST_F(StorageReflectSessionCrowdTest, AJoiningListenersControlMessagesAreAnsweredAtOnce) {
  StartCrowd();
  for (int step = 0; step < 2 * kStepsPerSecond; ++step) (void)CrowdStep(step);

  // The clock stands still from here: whatever waits for an address to pay waits.
  TestClient& listener = Connect("127.0.3.1");
  ASSERT_TRUE(listener.Send(WriteOf("listener", 1, 200)).IsOK());
  Sync(listener);
  ASSERT_TRUE(listener.Send(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"listener"})).IsOK());
  Sync(listener);
  MessageRef unsubscribe = MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:*"});
  ASSERT_TRUE(listener.Send(unsubscribe).IsOK());
  Sync(listener);
}

// While the server is over its limit (127.0.0.1 owes 100 KiB of its 128 KiB a second), new
// addresses share an allowance of 16 KiB, refilled at 64 KiB a second. A 4 KiB pong of one new
// address leaves about 12 KiB of it; another new address's ping of 14 KiB does not fit that: it
// waits for the allowance to be full again (about 64 ms), and goes then, with its turn at it,
// not at some later look.
class ReflectServerNewcomerAllowanceTest : public StorageReflectSessionSubscriberTest {
 protected:
  static MessageRef PingOf(size_t fillerBytes) {
    MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
    EXPECT_TRUE(ping->AddString("filler", std::string(fillerBytes, 'x').c_str()).IsOK());
    return ping;
  }
};

TEST_F(ReflectServerNewcomerAllowanceTest, AHeldMessageOfANewAddressGoesWhenTheAllowanceIsFull) {
  constexpr uint64_t kServerLimit = 128 * 1024;
  server_.SetMaxForwardedBytesPerServer(kServerLimit);
  Start();
  TestClient& owing = Connect("127.0.0.1");
  TestClient& small = Connect("127.0.0.2");
  TestClient& large = Connect("127.0.0.3");
  PayEverything();

  ASSERT_TRUE(owing.Send(PingOf(100 * 1024)).IsOK());
  ASSERT_TRUE(owing.Receive());
  ASSERT_TRUE(small.Send(PingOf(4 * 1024)).IsOK());
  ASSERT_TRUE(small.Receive());
  Steps(1);
  ASSERT_GT(OwedBy("127.0.0.1"), kServerLimit / 4) << OwedText();
  ASSERT_TRUE(large.Send(PingOf(14 * 1024)).IsOK());
  Steps(3);
  ASSERT_TRUE(NothingArrived(large)) << "it fitted what was left of the allowance";

  // 4 KiB at 64 KiB a second: full again after 64 ms, well before a recheck (100 ms) is due.
  clock_.Advance(80 * 1000);
  Steps(3);
  EXPECT_FALSE(NothingArrived(large)) << "it did not go when the allowance was full";
}

}  // namespace
}  // namespace kit
