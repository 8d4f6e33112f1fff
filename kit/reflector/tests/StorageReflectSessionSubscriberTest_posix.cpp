// Reports and the one outgoing queue of each client: a report is charged to its subscriber's
// address while that has room for it, and otherwise to the writer whose Message made it (one
// copy), the subscriber paying for the rest as it takes it; everything a client is sent stays in
// protocol order in its one queue. Clients connect over loopback from addresses of their own
// (every 127/8 address is local; binding a source address is the POSIX part), and the kit's
// clock moves only when a test says so.

#include <gtest/gtest.h>

#include <algorithm>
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
std::vector<MessageRef> TakeArrived(TestClient& client) { return client.ReceiveAvailable(); }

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

// Storage sessions with the given output limit.
class OutputLimitFactory : public StorageReflectSessionFactory {
 public:
  explicit OutputLimitFactory(uint64_t maxOutgoingBytes) : maxOutgoingBytes_(maxOutgoingBytes) {}
  AbstractReflectSessionRef CreateSession(const String& clientAddress,
                                          const IPAddressAndPort& factoryInfo) override {
    AbstractReflectSessionRef session =
        StorageReflectSessionFactory::CreateSession(clientAddress, factoryInfo);
    if (session) session->SetMaxOutgoingBytes(maxOutgoingBytes_);
    return session;
  }

 private:
  uint64_t maxOutgoingBytes_;
};

// The int32 "v" of every update of the nodes whose names start with prefix that msg reports,
// in field order (-1 for an update without one).
std::vector<int32_t> ReportedValues(const Message& msg, const std::string& prefix) {
  std::vector<int32_t> values;
  if (msg.what != STORAGE_RESULT_DATAITEMS) return values;
  for (const std::string& path : FieldNamesOf(msg)) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    MessageRef payload;
    for (uint32_t i = 0; msg.FindMessage(String(path.c_str()), i, payload).IsOK(); ++i) {
      values.push_back(payload->GetInt32("v", -1));
    }
  }
  return values;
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

  void Start(uint64_t maxOutgoingBytes = AbstractReflectSession::kDefaultMaxOutgoingBytes) {
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0,
                                      ReflectSessionFactoryRef(new OutputLimitFactory(
                                          maxOutgoingBytes)),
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

  // A ping carrying fillerBytes, and its pong as large: what the client's address then owes.
  static void SendLargePing(TestClient& client, size_t fillerBytes) {
    MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
    ASSERT_TRUE(ping->AddString("filler", std::string(fillerBytes, 'x').c_str()).IsOK());
    ASSERT_TRUE(client.Send(ping).IsOK());
    ASSERT_TRUE(client.Receive());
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

// The subscriber's address may be sent 16 KiB at once (its burst at 64 KiB a second): what its
// address has no room for is the writer's to pay, so the writer's ping, sent after eight
// reports of 6 KiB, waits until the writer has paid; the subscriber takes the reports as they
// are paid for, every one, in order.
TEST_F(StorageReflectSessionSubscriberTest, AWriterWhoseReadersCannotTakeMoreIsPaced) {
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
  Steps(3);
  EXPECT_TRUE(NothingArrived(writer)) << "the writer's ping was answered before it paid";

  std::vector<std::string> reported;
  for (const MessageRef& report : TakeArrived(subscriber)) {
    for (const std::string& name : ReportedNames(*report, "n")) reported.push_back(name);
  }
  EXPECT_LE(reported.size(), 4u) << "the subscriber was sent more than its address's pace";

  bool ponged = false;
  for (int step = 0; step < 40 && (reported.size() < expected.size() || !ponged); ++step) {
    clock_.Advance(kSecond / 10);
    Steps(1);
    for (const MessageRef& report : TakeArrived(subscriber)) {
      for (const std::string& name : ReportedNames(*report, "n")) reported.push_back(name);
    }
    for (const MessageRef& msg : TakeArrived(writer)) ponged |= msg->what == STORAGE_RESULT_PONG;
  }
  EXPECT_EQ(reported, expected) << "every report came, in order, as the address paid";
  EXPECT_TRUE(ponged) << "the writer's ping never went";
}

// Four writers of one subscriber that reads all it is given: what they pay for goes out at their
// pace, not at the pace of the subscriber's own address (a quarter of theirs together), so
// their number does not leave it further and further behind. Its address alone would have let
// it take about 26 of their 80 reports in the 3 s.
TEST_F(StorageReflectSessionSubscriberTest, SeveralWritersDoNotLeaveAReaderThatKeepsUpBehind) {
  server_.SetMaxForwardedBytesPerAddress(64 * 1024);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Start();
  constexpr int kNumWriters = 4;
  constexpr int kWritesEach = 20;
  std::vector<TestClient*> writers;
  for (int w = 0; w < kNumWriters; ++w) {
    writers.push_back(&Connect("127.0.0." + std::to_string(3 + w)));
  }
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  PayEverything();

  for (int w = 0; w < kNumWriters; ++w) {
    std::vector<MessageRef> writes;
    for (int i = 0; i < kWritesEach; ++i) {
      const std::string path = "w/n" + std::to_string(w) + "_" + std::to_string(i);
      writes.push_back(WriteOf(path.c_str(), i, 8 * 1024));
    }
    ASSERT_TRUE(writers[static_cast<size_t>(w)]->SendAll(writes).IsOK());
  }
  size_t numReported = 0;
  for (int step = 0; step < 30; ++step) {
    clock_.Advance(kSecond / 10);
    Steps(1);
    for (const MessageRef& report : TakeArrived(subscriber)) {
      numReported += ReportedNames(*report, "n").size();
    }
  }
  EXPECT_GE(numReported, size_t{kNumWriters * kWritesEach * 3 / 4})
      << "the subscriber got its writers' reports at its own address's pace";
}

// A subscriber whose reports wait gets the pong it asked for after them: protocol order holds.
// Its address owes its burst (a large ping of its own), so the reports its writer paid for wait
// in its queue until the address has paid.
TEST_F(StorageReflectSessionSubscriberTest, ASubscribersOwnReplyComesAfterItsWaitingReports) {
  Start();
  TestClient& writer = Connect("127.0.0.1");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  PayEverything();
  SendLargePing(subscriber, 100 * 1024);

  std::vector<MessageRef> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(WriteOf(("w/n" + std::to_string(i)).c_str(), i, 2 * 1024));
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

// A user Message sent after ten writes reaches the subscriber after all ten reports, plain
// (to every other session) or routed to the subscriber's session node by "!SnKy", while the
// reports wait for the subscriber's address.
TEST_F(StorageReflectSessionSubscriberTest, AUserMessageAfterTenWritesArrivesAfterTheirReports) {
  constexpr uint32_t kUserWhat = 0x75736572;  // 'user'
  for (const bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "routed by keys" : "plain");
    server_.SetMaxForwardedBytesPerAddress(64 * 1024);
    server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
    if (!thread_) Start();
    TestClient& writer = Connect(routed ? "127.0.0.3" : "127.0.0.1");
    TestClient& subscriber = ConnectSubscriber(routed ? "127.0.0.4" : "127.0.0.2", "w/*");
    PayEverything();
    (void)TakeArrived(subscriber);

    std::vector<MessageRef> sent;
    const std::string prefix = routed ? "r" : "p";
    for (int i = 0; i < 10; ++i) {
      sent.push_back(WriteOf(("w/" + prefix + std::to_string(i)).c_str(), i, 4 * 1024));
    }
    MessageRef user = MakeCommand(kUserWhat);
    if (routed) {
      ASSERT_TRUE(user->AddString(PR_NAME_KEYS, "/*/*").IsOK());
    }
    sent.push_back(user);
    ASSERT_TRUE(writer.SendAll(sent).IsOK());

    std::vector<std::string> arrived;
    bool userArrived = false;
    for (int step = 0; step < 60 && !userArrived; ++step) {
      clock_.Advance(kSecond / 10);
      Steps(1);
      for (const MessageRef& msg : TakeArrived(subscriber)) {
        if (msg->what == kUserWhat) {
          userArrived = true;
          arrived.push_back("user");
        }
        for (const std::string& name : ReportedNames(*msg, prefix)) arrived.push_back(name);
      }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(prefix + std::to_string(i));
    expected.push_back("user");
    EXPECT_EQ(arrived, expected);
    PayEverything();
  }
}

// Purges see everything queued for the client, the reports that wait for its address to take
// them included: a '!Pc7' drops the waiting reports of the nodes it names, a '!PcD' the data
// trees reply queued behind them. The subscriber's address owes its burst (a large ping of its
// own), so the reports its writer paid for wait in its queue, and its commands wait too until
// the address owes a little less than its burst; then they are handled, with room left for a
// few of the reports only, before anything more is written.
TEST_F(StorageReflectSessionSubscriberTest, PurgesFromASubscriberWhoseReportsWaitRemoveThem) {
  Start();
  TestClient& writer = Connect("127.0.0.1");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  PayEverything();

  SendLargePing(subscriber, 100 * 1024);
  Steps(1);
  ASSERT_GE(OwedBy("127.0.0.2"), 64u * 1024) << OwedText();

  std::vector<MessageRef> writes;
  for (const char* name : {"a0", "a1", "b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7"}) {
    writes.push_back(WriteOf((std::string("w/") + name).c_str(), 1, 2 * 1024));
  }
  ASSERT_TRUE(writer.SendAll(writes).IsOK());
  Sync(writer);
  EXPECT_TRUE(NothingArrived(subscriber)) << "its address owes its burst: nothing is written";

  MessageRef trees = MakeCommand(STORAGE_COMMAND_GETDATATREES, {"/*/*/w/a0"});
  ASSERT_TRUE(trees->AddString(PR_NAME_TREE_REQUEST_ID, "t1").IsOK());
  MessageRef purgeTrees = MakeCommand(STORAGE_COMMAND_PURGE_DATATREES);
  ASSERT_TRUE(purgeTrees->AddString(PR_NAME_TREE_REQUEST_ID, "t1").IsOK());
  ASSERT_TRUE(subscriber
                  .SendAll({MakeCommand(STORAGE_COMMAND_PURGE_RESULTS, {"/*/*/w/b*"}), trees,
                            purgeTrees, MakeCommand(STORAGE_COMMAND_PING)})
                  .IsOK());
  Steps(2);

  // Paid down to 8 KiB below its burst (64 KiB at 256 KiB a second).
  const uint64_t owed = OwedBy("127.0.0.2");
  ASSERT_GT(owed, 60u * 1024) << OwedText();
  clock_.Advance((owed - 56 * 1024) * kSecond / (256 * 1024));
  std::vector<std::string> arrived;
  for (int step = 0; step < 10 && (arrived.empty() || arrived.back() != "pong"); ++step) {
    Steps(1);
    for (const MessageRef& msg : TakeArrived(subscriber)) {
      if (msg->what == STORAGE_RESULT_PONG) arrived.push_back("pong");
      if (msg->what == STORAGE_RESULT_DATATREES) arrived.push_back("trees");
      if (msg->what != STORAGE_RESULT_DATAITEMS) continue;
      for (const std::string& name : ReportedNames(*msg, "")) arrived.push_back(name);
    }
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"a0", "a1", "pong"}))
      << "the waiting reports of b and the data trees reply were purged";
}

// While other addresses owe more than a quarter of a second of the server's limit, a
// subscriber on its own address, which owes nothing, gets its report and its pong at once.
TEST_F(StorageReflectSessionSubscriberTest, ASubscriberThatOwesNothingIsNotHeldByWhatOthersOwe) {
  constexpr uint64_t kServerLimit = 128 * 1024;
  server_.SetMaxForwardedBytesPerServer(kServerLimit);
  Start();
  TestClient& owing = Connect("127.0.0.1");
  TestClient& writer = Connect("127.0.0.3");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  PayEverything();

  SendLargePing(owing, 100 * 1024);
  Steps(1);
  ASSERT_GT(OwedBy("127.0.0.1"), kServerLimit / 4) << OwedText();

  // The clock stands still from here: nothing is paid.
  ASSERT_TRUE(writer.Send(WriteOf("w/x", 7, 200)).IsOK());
  Sync(writer);
  ASSERT_TRUE(subscriber.Send(MakeCommand(STORAGE_COMMAND_PING)).IsOK());
  const MessageRef report = subscriber.Receive();
  ASSERT_TRUE(report) << report.GetStatus().GetText();
  EXPECT_EQ(ReportedNames(*report, "x"), std::vector<std::string>{"x"});
  const MessageRef pong = subscriber.Receive();
  ASSERT_TRUE(pong) << pong.GetStatus().GetText();
  EXPECT_EQ(pong->what, STORAGE_RESULT_PONG);
}

// A subscriber matching a node that another address overwrites as fast as it may (plain
// updates, more than the subscriber's address may take) keeps its connection, is sent every
// update in order, and ends with the latest value: the writer is held to what its reader takes,
// and what waits for the reader stays far below its output limit.
TEST_F(StorageReflectSessionSubscriberTest, ASubscriberOfANodeAnotherAddressOverwritesKeepsUp) {
  server_.SetMaxForwardedBytesPerAddress(64 * 1024);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Start(64 * 1024);
  TestClient& writer = Connect("127.0.0.1");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "streams/*");
  PayEverything();

  std::vector<int32_t> values;
  int32_t written = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    // Three 4 KiB writes a tenth of a second: 120 KiB a second, for an address paid 64.
    std::vector<MessageRef> writes;
    for (int i = 0; i < 3; ++i) writes.push_back(WriteOf("streams/zz", written++, 4 * 1024));
    ASSERT_TRUE(writer.SendAll(writes).IsOK());
    clock_.Advance(kSecond / 10);
    Steps(1);
    for (const MessageRef& msg : TakeArrived(subscriber)) {
      for (int32_t v : ReportedValues(*msg, "zz")) values.push_back(v);
    }
  }
  for (int step = 0; step < 100 && (values.empty() || values.back() != written - 1); ++step) {
    clock_.Advance(kSecond / 10);
    Steps(1);
    for (const MessageRef& msg : TakeArrived(subscriber)) {
      for (int32_t v : ReportedValues(*msg, "zz")) values.push_back(v);
    }
  }
  std::vector<int32_t> expected(static_cast<size_t>(written));
  for (int32_t v = 0; v < written; ++v) expected[static_cast<size_t>(v)] = v;
  EXPECT_EQ(values, expected) << "every update, in order, the latest last";
  Sync(subscriber);  // still connected
  EXPECT_EQ(log_.Count(LogLevel::Warning, "closed:") +
                log_.Count(LogLevel::Warning, "closed the connection"),
            0u)
      << log_.Dump();
}

// What a writer's reports make wait for subscribers the server paces is held against its
// address; once a Message takes it past its share, the Messages after it in the same read wait
// (the clock stands still, so nothing goes out meanwhile), and go once its readers have taken
// what waits.
TEST_F(StorageReflectSessionSubscriberTest, AWriterPastItsShareForPacedReadersWaitsWithinARead) {
  server_.SetMaxHeldForReadersPerAddress(1);
  Start();
  TestClient& writer = Connect("127.0.0.1");
  std::vector<TestClient*> subscribers;
  for (int i = 0; i < 3; ++i) subscribers.push_back(&ConnectSubscriber("127.0.0.2", "w/*"));
  TestClient& sibling = Connect("127.0.0.2");
  PayEverything();
  // The sibling's large ping and pong: the subscribers' address owes, and is paced.
  SendLargePing(sibling, 300 * 1024);
  Steps(1);
  ASSERT_GE(OwedBy("127.0.0.2"), 256u * 1024) << OwedText();

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.Send(WriteOf("w/n", i, 1024)).IsOK());
  Steps(3);
  IPAddress writerAddress;
  ASSERT_TRUE(writerAddress.SetFromString("127.0.0.1").IsOK());
  const WriterHolds& holds = server_.GetWriterHolds();
  const uint64_t held = holds.GetHeldFor(writerAddress);
  EXPECT_GE(held, 3u * 1024) << "the first write's three reports";
  EXPECT_LT(held, 2u * 3 * 1024) << "the writes after it waited";

  std::vector<int32_t> values;
  for (int round = 0; round < 20 && values.size() < 5; ++round) {
    PayEverything();
    for (const MessageRef& msg : TakeArrived(*subscribers[0])) {
      for (int32_t v : ReportedValues(*msg, "n")) values.push_back(v);
    }
  }
  EXPECT_EQ(values, (std::vector<int32_t>{0, 1, 2, 3, 4})) << "every write, in order";
  Sync(writer);
}

// A subscriber that never reads, whose address owes its burst and is never paid (the clock
// stands still), is closed by the server's per-connection pass once what waits for it in its
// one queue passes its output limit; its writer keeps its connection.
TEST_F(StorageReflectSessionSubscriberTest, ASubscriberWhoseAddressNeverPaysIsClosedAtItsLimit) {
  server_.SetMaxForwardedBytesPerAddress(1024 * 1024);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Start(64 * 1024);
  TestClient& writer = Connect("127.0.0.1");
  TestClient& subscriber = ConnectSubscriber("127.0.0.2", "w/*");
  TestClient& sibling = Connect("127.0.0.2");
  PayEverything();

  // The sibling's large ping and pong: its address owes more than its burst (256 KiB).
  SendLargePing(sibling, 300 * 1024);
  Steps(1);
  ASSERT_GE(OwedBy("127.0.0.2"), 256u * 1024) << OwedText();

  for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer.Send(WriteOf("w/n", i, 16 * 1024)).IsOK());
  Steps(4);
  std::vector<MessageRef> received;
  EXPECT_TRUE(subscriber.ReceiveUntilClosed(received)) << "the subscriber was not closed";
  EXPECT_TRUE(log_.Contains(LogLevel::Warning,
                            "bytes of output queued, more than its limit of 65536."))
      << log_.Dump();
  PayEverything();
  Sync(writer);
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

// The writers want 80 MB a second of reports sent, the server sends 1 MiB: what waits for the
// subscribers is the writers', held against their addresses until it goes out, so the writers
// wait for their readers (each within its share) instead of the subscribers falling behind
// without end until the bound on queued output closes them. So what waits stays within the
// writers' shares (plus each writer's last Message's copies), every subscriber keeps its
// connection, and the writers still write.
TEST_F(StorageReflectSessionCrowdTest, WritersWaitForTheirReadersInsteadOfReadersFallingBehind) {
  StartCrowd();
  constexpr uint64_t kLimit = ReflectServer::kDefaultMaxForwardedBytesPerServer;
  constexpr int kSeconds = 8;
  uint64_t mostQueued = 0;
  uint64_t lastSeconds = 0;
  for (int step = 0; step < kSeconds * kStepsPerSecond; ++step) {
    const uint64_t sent = CrowdStep(step);
    if (step >= (kSeconds - 2) * kStepsPerSecond) lastSeconds += sent;
    mostQueued = std::max(mostQueued, server_.GetQueuedOutputBytes());
  }
  const WriterHolds& holds = server_.GetWriterHolds();
  // The writers' shares together, and one 4 KiB write's copies for 200 subscribers each.
  const uint64_t bound = WriterHolds::kDefaultMaxBytesPerServer + kNumWriters * 200 * 5000;
  EXPECT_LE(mostQueued, bound);
  EXPECT_GT(holds.GetTotal(), 0u);
  EXPECT_LE(holds.GetTotal(), bound);
  EXPECT_GT(log_.Count(LogLevel::Warning, "waits for their readers"), 0u) << log_.Dump();
  EXPECT_EQ(log_.Count(LogLevel::Warning, "closed the connection") +
                log_.Count(LogLevel::Warning, "more than its limit"),
            0u)
      << log_.Dump();
  EXPECT_GE(lastSeconds, kLimit) << "the subscribers were still sent half the limit a second";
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
