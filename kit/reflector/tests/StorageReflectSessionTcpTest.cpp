// The storage session's scenarios again, with real clients: each client talks to the server over
// loopback TCP through its own MessageIOGateway, and the server runs its loop on a thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/regex/QueryFilterOperators.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::Loopback;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using storage_testing::FieldNamesOf;
using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::StringsOf;
using storage_testing::TestStorageSession;

// What the sessions saw on the server's thread, for the test's thread to check.
struct ServerSideView {
  std::atomic<int32_t> lastPrivilegeBits{0};
  std::atomic<uint32_t> factoryCommands{0};
  std::atomic<bool> sharedStatePresent{false};
  std::atomic<uint32_t> lastMessageLimit{0};
  // The most the peers together owed the server's forwarding budget at the end of a cycle.
  std::atomic<uint64_t> maxForwardedBytesOwed{0};
  // The addresses in the storage ledger at the end of the last cycle (0 without a tree).
  std::atomic<uint32_t> ledgerAddresses{0};
  // The sessions attached at the end of the last cycle.
  std::atomic<uint32_t> numSessions{0};
  // Reads of the sessions' input so far.
  std::atomic<uint32_t> numInputReads{0};
  // The most one read of a peer's input from ::1 has queued for that peer (the tests' new
  // addresses connect from ::1).
  std::atomic<uint64_t> maxQueuedWithinAnIPv6Read{0};
  // The subtrees the attached sessions' '!PcC' replies have built, at the end of the last cycle.
  std::atomic<uint64_t> replySubtreesBuilt{0};
  // Whether some session still had work of a Message to continue at the end of the last cycle.
  std::atomic<bool> continuedWork{false};
  // What the peer connections held queued (their gateways' and behind their replies) at the end
  // of the last cycle, and the most at the end of any.
  std::atomic<uint64_t> queuedOutput{0};
  std::atomic<uint64_t> maxQueuedOutput{0};
  // The sessions with a reply still to be continued at the end of the last cycle.
  std::atomic<uint32_t> numContinuedReplies{0};
  // Output and storage limits of the sessions made (set before the loop starts).
  uint64_t maxReflectedOutgoingBytes = AbstractReflectSession::kDefaultMaxReflectedOutgoingBytes;
  uint64_t maxOutgoingBytes = AbstractReflectSession::kDefaultMaxOutgoingBytes;
  StorageLedger::Limits sessionStorageLimits;
  StorageLedger::Limits addressStorageLimits;
  StorageLedger::Limits serverStorageLimits;
  // When set (before the loop starts), handling each Message a client sent moves this clock on
  // by microsPerMessage: the loop's work, as the server's clock sees it.
  ScopedFakeClock* workClock = nullptr;
  uint64_t microsPerMessage = 0;
};

class ObservedSession : public TestStorageSession {
 public:
  explicit ObservedSession(ServerSideView& view) : view_(view) {
    SetMaxReflectedOutgoingBytes(view.maxReflectedOutgoingBytes);
    SetMaxOutgoingBytes(view.maxOutgoingBytes);
    SetStorageLimits(view.sessionStorageLimits, view.addressStorageLimits,
                     view.serverStorageLimits);
  }
  Status AttachedToServer() override {
    const Status status = TestStorageSession::AttachedToServer();
    int32_t bits = 0;
    for (int32_t bit = 0; bit < 32; ++bit) {
      if (HasPrivilege(bit)) bits |= static_cast<int32_t>(1u << bit);
    }
    view_.lastPrivilegeBits = bits;
    if (auto* gateway = dynamic_cast<MessageIOGateway*>(GetGateway().get())) {
      view_.lastMessageLimit = gateway->GetMaxIncomingMessageSize();
    }
    return status;
  }
  IoResult DoInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override {
    ++view_.numInputReads;
    const AbstractMessageIOGatewayRef gateway = GetGateway();
    const uint64_t queuedBefore = gateway ? gateway->GetNumOutgoingBytes() : 0;
    const IoResult result = TestStorageSession::DoInput(receiver, maxBytes);
    const uint64_t queuedAfter = gateway ? gateway->GetNumOutgoingBytes() : 0;
    if (!GetPeerAddress().IsIPv4() && queuedAfter > queuedBefore) {
      view_.maxQueuedWithinAnIPv6Read =
          std::max<uint64_t>(view_.maxQueuedWithinAnIPv6Read, queuedAfter - queuedBefore);
    }
    return result;
  }
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override {
    TestStorageSession::MessageReceivedFromGateway(msg, userData);
    if (view_.workClock != nullptr) view_.workClock->Advance(view_.microsPerMessage);
  }

 private:
  ServerSideView& view_;
};

class ObservedFactory : public StorageReflectSessionFactory {
 public:
  explicit ObservedFactory(ServerSideView& view) : view_(view) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    Ref<ObservedSession> session(new ObservedSession(view_));
    const Status status = ApplyMaxIncomingMessageSize(*session);
    if (status.IsError()) return AbstractReflectSessionRef(status);
    return session;
  }
  // The privileged commands that sessions hand over to the factory that accepted them.
  void MessageReceivedFromSession(AbstractReflectSession& /*from*/, const MessageRef& /*msg*/,
                                  void* /*userData*/) override {
    ++view_.factoryCommands;
  }

 private:
  ServerSideView& view_;
};

class StorageReflectSessionTcpTest : public ::testing::Test {
 protected:
  StorageReflectSessionTcpTest() {
    server_.SetLoggingEnabled(false);
    server_.onCycleEnd = [this] {
      void* state = nullptr;
      view_.sharedStatePresent =
          server_.GetCentralState().FindPointer("srs_shared", 0, state).IsOK() && state != nullptr;
      view_.ledgerAddresses =
          state != nullptr
              ? static_cast<StorageSharedState*>(state)->GetStorageLedger().GetNumAddresses()
              : 0;
      view_.maxForwardedBytesOwed =
          std::max<uint64_t>(view_.maxForwardedBytesOwed, server_.GetForwardedBytesOwed());
      view_.numSessions = server_.GetSessions().GetNumItems();
      uint64_t subtreesBuilt = 0;
      bool continuedWork = false;
      uint32_t numContinued = 0;
      for (auto it = server_.GetSessions().GetIterator(); it.HasData(); ++it) {
        if (const auto* storage = dynamic_cast<const StorageReflectSession*>(it.GetValue().get())) {
          subtreesBuilt += storage->GetNumReplySubtreesBuilt();
          continuedWork = continuedWork || storage->HasContinuedReply();
          if (storage->HasContinuedReply()) ++numContinued;
        }
      }
      view_.numContinuedReplies = numContinued;
      view_.replySubtreesBuilt = subtreesBuilt;
      view_.continuedWork = continuedWork;
      view_.queuedOutput = server_.GetQueuedOutputBytes();
      view_.maxQueuedOutput =
          std::max<uint64_t>(view_.maxQueuedOutput, server_.GetQueuedOutputBytes());
    };
  }
  ~StorageReflectSessionTcpTest() override {
    thread_.reset();  // stops and joins the loop
    server_.Cleanup();
  }

  // Central-state settings go in before the loop starts.
  void Start(uint32_t maxIncomingMessageSize = StorageReflectSessionFactory::kUseGatewayDefaultLimit) {
    Ref<ObservedFactory> factory(new ObservedFactory(view_));
    factory->SetMaxIncomingMessageSize(maxIncomingMessageSize);
    ASSERT_TRUE(server_.PutAcceptFactory(0, factory, INVALID_IP_ADDRESS, &port_).IsOK());
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
  }

  std::unique_ptr<TestClient> Connect(bool ipv6 = false) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->Connect(Loopback(port_, ipv6)).IsOK());
    Sync(*client);  // attached, and its session node exists
    return client;
  }

  // Returns once the server has handled everything this client sent before: the host nodes
  // are never empty, so "/*" always answers.
  void Sync(TestClient& client) {
    ASSERT_TRUE(client.Send(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*"})).IsOK());
    const MessageRef reply = client.Receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->what, STORAGE_RESULT_DATAITEMS);
  }

  // Something has arrived for client (the cycles that could send it have ended).
  static bool HasArrived(TestClient& client) {
    if (client.HasReceived()) return true;
    SocketWaitSet waitSet;
    return waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
           waitSet.IsReadable(client.GetSocket());
  }

  // The names of the nodes that have arrived for client (last path clause, in arrival order),
  // "pong" for a pong.
  static void TakeArrived(TestClient& client, std::vector<std::string>& received) {
    while (HasArrived(client)) {
      const MessageRef reply = client.Receive();
      ASSERT_TRUE(reply) << reply.GetStatus().GetText();
      if (reply->what == STORAGE_RESULT_PONG) {
        received.push_back("pong");
        continue;
      }
      ASSERT_EQ(reply->what, STORAGE_RESULT_DATAITEMS);
      for (const std::string& path : FieldNamesOf(*reply)) {
        received.push_back(path.substr(path.rfind('/') + 1));
      }
    }
  }

  // Sends a request and collects the replies up to the one with what code last.
  std::vector<MessageRef> Ask(TestClient& client, const MessageRef& request) {
    std::vector<MessageRef> replies;
    EXPECT_TRUE(client.Send(request).IsOK());
    // A marker after the request: its reply ends what the request produced.
    EXPECT_TRUE(client.Send(MakeCommand(STORAGE_COMMAND_GETDATATREES)).IsOK());
    while (true) {
      const MessageRef reply = client.Receive();
      if (!reply) {
        ADD_FAILURE() << "no reply: " << reply.GetStatus().GetText();
        return replies;
      }
      if (reply->what == STORAGE_RESULT_DATATREES && reply->GetNumNames() == 0) return replies;
      replies.push_back(reply);
    }
  }

  MessageRef SetData(std::initializer_list<std::pair<const char*, int32_t>> nodes) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (const auto& [path, value] : nodes) EXPECT_TRUE(request->AddMessage(path, MakePayload(value)).IsOK());
    return request;
  }

  CompleteSetupSystem setup_;
  TestServer server_;
  ServerSideView view_;
  std::unique_ptr<ServerThread> thread_;
  uint16_t port_ = 0;
};

TEST_F(StorageReflectSessionTcpTest, ClientsShareTheTreeAndTheLastOneTakesItAlong) {
  Start();
  auto a = Connect();
  auto b = Connect();
  EXPECT_TRUE(view_.sharedStatePresent);
  ASSERT_TRUE(a->Send(SetData({{"x", 1}})).IsOK());
  Sync(*a);

  std::vector<MessageRef> replies = Ask(*b, MakeCommand(STORAGE_COMMAND_GETDATA, {"/*"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->GetNumNames(), 1u) << "both loopback clients share one host node";
  replies = Ask(*b, MakeCommand(STORAGE_COMMAND_GETDATA, {"*"}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]->GetNumNames(), 1u);
  EXPECT_NE(FieldNamesOf(*replies[0])[0].find("/x"), std::string::npos);

  a->Close();
  ASSERT_TRUE(thread_->Step());
  ASSERT_TRUE(thread_->Step());
  EXPECT_TRUE(Ask(*b, MakeCommand(STORAGE_COMMAND_GETDATA, {"*"})).empty()) << "a's nodes left with a";
  EXPECT_TRUE(view_.sharedStatePresent);
  b->Close();
  ASSERT_TRUE(thread_->Step());
  ASSERT_TRUE(thread_->Step());
  EXPECT_FALSE(view_.sharedStatePresent) << "the tree went with the last client";

  auto c = Connect();
  EXPECT_TRUE(view_.sharedStatePresent);
  // Its own session node is the only one, and '!Pc5' leaves a client's own nodes out.
  EXPECT_TRUE(Ask(*c, MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*"})).empty()) << "a fresh tree";
}

TEST_F(StorageReflectSessionTcpTest, PrivilegesNodeLimitAndMessageLimitComeFromTheServer) {
  ASSERT_TRUE(server_.GetCentralState().AddString("priv0", "no.such.host").IsOK());
  ASSERT_TRUE(server_.GetCentralState().AddString("priv1", "*").IsOK());
  ASSERT_TRUE(server_.GetCentralState().AddInt32("!Mns", 2).IsOK());
  Start(4096);
  auto writer = Connect();
  auto reader = Connect();
  EXPECT_EQ(view_.lastPrivilegeBits, 2);
  EXPECT_EQ(view_.lastMessageLimit, 4096u);

  ASSERT_TRUE(writer->Send(SetData({{"a/b/c", 1}})).IsOK());
  Sync(*writer);
  std::vector<MessageRef> replies = Ask(*reader, MakeCommand(STORAGE_COMMAND_GETDATA, {"a", "a/b", "a/b/c"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->GetNumNames(), 2u) << "a and b were made, c was refused";
}

TEST_F(StorageReflectSessionTcpTest, FlagFormsAndOrderedChildrenTravelOverTheWire) {
  Start();
  auto writer = Connect();
  auto reader = Connect();
  ASSERT_TRUE(writer->Send(SetData({{"n", 1}, {"m", 1}})).IsOK());

  MessageRef asChord = SetData({{"n", 2}});
  ASSERT_TRUE(asChord->AddFlat("!SnQ4", SetDataNodeFlags().WithBit(SETDATANODE_FLAG_NO_OVERWRITE)).IsOK());
  MessageRef asInt32 = SetData({{"m", 2}});
  ASSERT_TRUE(asInt32->AddInt32("!SnQ4", 1 << SETDATANODE_FLAG_NO_OVERWRITE).IsOK());
  MessageRef ordered = SetData({{"list/", 10}, {"list/", 11}});
  (void)ordered->RemoveName("list/");
  ASSERT_TRUE(ordered->AddMessage("list/", MakePayload(10)).IsOK());
  ASSERT_TRUE(ordered->AddMessage("list/", MakePayload(11)).IsOK());
  ASSERT_TRUE(ordered->AddFlat("!SnQ4", SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX)).IsOK());
  for (const MessageRef& request : {asChord, asInt32, ordered}) ASSERT_TRUE(writer->Send(request).IsOK());
  Sync(*writer);

  const std::vector<MessageRef> replies = Ask(*reader, MakeCommand(STORAGE_COMMAND_GETDATA, {"n,m", "list", "list/*"}));
  ASSERT_EQ(replies.size(), 2u);
  MessageRef payload;
  for (const std::string& name : FieldNamesOf(*replies[0])) {
    ASSERT_TRUE(replies[0]->FindMessage(String(name), 0, payload).IsOK());
    if (name.size() > 2 && (name.compare(name.size() - 2, 2, "/n") == 0 || name.compare(name.size() - 2, 2, "/m") == 0)) {
      EXPECT_EQ(payload->GetInt32("v"), 1) << name << " was not overwritten";
    }
  }
  EXPECT_EQ(replies[0]->GetNumNames(), 5u);  // n, m, list, I0, I1
  EXPECT_EQ(replies[1]->what, STORAGE_RESULT_INDEXUPDATED);
  ASSERT_EQ(replies[1]->GetNumNames(), 1u);
  const std::string listPath = FieldNamesOf(*replies[1])[0];
  EXPECT_EQ(StringsOf(*replies[1], listPath.c_str()), (std::vector<std::string>{"c", "i0:I0", "i1:I1"}));
}

TEST_F(StorageReflectSessionTcpTest, GetDataPagesAndGetDataTreesLimitDepth) {
  Start();
  auto writer = Connect();
  auto reader = Connect();
  MessageRef many = MakeCommand(STORAGE_COMMAND_SETDATA);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(many->AddMessage(String::Format("n%03d", i), MakePayload(i)).IsOK());
  ASSERT_TRUE(writer->Send(many).IsOK());
  ASSERT_TRUE(writer->Send(SetData({{"tree", 1}, {"tree/x/y", 2}})).IsOK());
  Sync(*writer);

  std::vector<MessageRef> replies = Ask(*reader, MakeCommand(STORAGE_COMMAND_GETDATA, {"n*"}));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]->GetNumNames(), 50u);
  EXPECT_EQ(replies[1]->GetNumNames(), 50u);
  EXPECT_EQ(replies[2]->GetNumNames(), 20u);

  for (int32_t depth : {0, 1}) {
    SCOPED_TRACE(depth);
    MessageRef request = MakeCommand(STORAGE_COMMAND_GETDATATREES, {"tree"});
    ASSERT_TRUE(request->AddInt32("!MDep", depth).IsOK());
    ASSERT_TRUE(request->AddString("!TRid", "t").IsOK());
    replies = Ask(*reader, request);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0]->GetNumNames(), 2u);  // "!TRid" and the tree
    MessageRef tree;
    ASSERT_TRUE(replies[0]->FindMessage(String(FieldNamesOf(*replies[0])[1]), 0, tree).IsOK());
    MessageRef kids;
    EXPECT_EQ(tree->FindMessage("kids", 0, kids).IsOK(), depth == 1);
    if (kids) {
      MessageRef x;
      ASSERT_TRUE(kids->FindMessage("x", 0, x).IsOK());
      EXPECT_EQ(FieldNamesOf(*x), std::vector<std::string>{"data"});
    }
  }
}

TEST_F(StorageReflectSessionTcpTest, NodesReachedByTwoPatternsComeBackOnce) {
  Start();
  auto writer = Connect();
  auto reader = Connect();
  ASSERT_TRUE(writer->Send(SetData({{"x/y", 1}, {"x/z", 2}})).IsOK());
  Sync(*writer);
  const std::vector<MessageRef> replies = Ask(*reader, MakeCommand(STORAGE_COMMAND_GETDATA, {"x/*", "*/y"}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]->GetNumNames(), 2u);
  for (const std::string& name : FieldNamesOf(*replies[0])) {
    EXPECT_EQ(replies[0]->GetMessageField(String(name), TYPE_MESSAGE)->GetNumItems(), 1u) << name;
  }
}

// A command's reply, or a null reference with what went wrong.
MessageRef AskOne(TestClient& client, const MessageRef& request) {
  if (client.Send(request).IsError()) return MessageRef(IOError);
  return client.Receive();
}

std::vector<std::string> RemovedPaths(const Message& report) {
  return StringsOf(report, PR_NAME_REMOVED_DATAITEMS);
}

TEST_F(StorageReflectSessionTcpTest, AClientWorksTheDatabaseAndASubscriberSeesItLeave) {
  Start();
  auto writer = Connect();
  auto watcher = Connect();

  MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(subscribe->AddBool("SUBSCRIBE:*", true).IsOK());
  ASSERT_TRUE(subscribe->AddBool("SUBSCRIBE:/*/*", true).IsOK());
  ASSERT_TRUE(subscribe->AddBool("!SnQs", true).IsOK());
  ASSERT_TRUE(watcher->Send(subscribe).IsOK());
  Sync(*watcher);

  // Set: the watcher hears of it.
  ASSERT_TRUE(writer->Send(SetData({{"x", 1}})).IsOK());
  MessageRef report = watcher->Receive();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->what, STORAGE_RESULT_DATAITEMS);
  const std::vector<std::string> fields = FieldNamesOf(*report);
  ASSERT_EQ(fields.size(), 1u);
  const std::string writerRoot = fields[0].substr(0, fields[0].rfind('/'));
  EXPECT_EQ(fields[0], writerRoot + "/x");

  // Get, from another client.
  std::vector<MessageRef> replies = Ask(*watcher, MakeCommand(STORAGE_COMMAND_GETDATA, {"x"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(FieldNamesOf(*replies[0]), std::vector<std::string>{writerRoot + "/x"});

  // Parameters and ping.
  MessageRef reply = AskOne(*writer, MakeCommand(STORAGE_COMMAND_GETPARAMETERS));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, STORAGE_RESULT_PARAMETERS);
  EXPECT_EQ(StringsOf(*reply, "!Msv"), std::vector<std::string>{"9.23"});
  EXPECT_EQ(StringsOf(*reply, "!Root"), std::vector<std::string>{writerRoot});
  MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
  ASSERT_TRUE(ping->AddInt32("_miosp", 7).IsOK());
  reply = AskOne(*writer, ping);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, STORAGE_RESULT_PONG);
  EXPECT_EQ(reply->GetInt32("_miosp"), 7);

  // A batch: each of its commands is followed by its own reports.
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  ASSERT_TRUE(batch->AddMessage("!SnKy", SetData({{"y", 2}})).IsOK());
  ASSERT_TRUE(batch->AddMessage("!SnKy", MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"x"})).IsOK());
  ASSERT_TRUE(writer->Send(batch).IsOK());
  report = watcher->Receive();
  ASSERT_TRUE(report);
  EXPECT_EQ(FieldNamesOf(*report), std::vector<std::string>{writerRoot + "/y"});
  report = watcher->Receive();
  ASSERT_TRUE(report);
  EXPECT_EQ(RemovedPaths(*report), std::vector<std::string>{writerRoot + "/x"});

  // Refused and unknown commands.
  reply = AskOne(*writer, MakeCommand(STORAGE_COMMAND_KICK, {"*"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, STORAGE_RESULT_ACCESSDENIED);
  reply = AskOne(*writer, MakeCommand(0x21506342u /* '!PcB' */));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, STORAGE_RESULT_UNIMPLEMENTED);
  EXPECT_TRUE(reply->HasName("!Rjct", TYPE_MESSAGE));

  // The writer goes: its node and its session node are reported removed.
  writer->Close();
  std::vector<std::string> removed;
  while (removed.size() < 2) {
    report = watcher->Receive();
    ASSERT_TRUE(report) << report.GetStatus().GetText();
    ASSERT_EQ(report->what, STORAGE_RESULT_DATAITEMS);
    for (const std::string& path : RemovedPaths(*report)) removed.push_back(path);
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{writerRoot, writerRoot + "/y"}));
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Subscribes watcher to pattern, without the current data.
void SubscribeQuietly(TestClient& watcher, const char* pattern) {
  MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(subscribe->AddBool((std::string("SUBSCRIBE:") + pattern).c_str(), true).IsOK());
  ASSERT_TRUE(subscribe->AddBool("!SnQs", true).IsOK());
  ASSERT_TRUE(watcher.Send(subscribe).IsOK());
}

// A '!Pc4' writing a payload with "v" = value and 64 KiB of filler to path.
MessageRef LargeWrite(const char* path, int32_t value) {
  static const std::string filler(64 * 1024, 'x');
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
  MessageRef payload = MakePayload(value);
  EXPECT_TRUE(payload->AddString("filler", filler.c_str()).IsOK());
  EXPECT_TRUE(request->AddMessage(path, payload).IsOK());
  return request;
}

TEST_F(StorageReflectSessionTcpTest, ASubscriberThatReadsGetsEveryUpdateWhileTheWriterPaysForIt) {
  // The watcher's queue is over its soft limit whenever anything waits in it: that changes
  // nothing for the reports it is sent.
  view_.maxReflectedOutgoingBytes = 0;
  // The writer may make the server queue 2 MiB a second for others: far less than it writes.
  // Time moves only when the watcher has read a report, by more than one report's worth, so
  // that the writer is paid exactly for what the watcher has taken.
  constexpr uint64_t kForwardingLimit = 2 * 1024 * 1024;
  constexpr uint64_t kTimePerReport = 50 * 1000;  // pays 100 KiB; a report is 64 KiB
  constexpr size_t kReportsBeforeTimeMoves = 4;
  ScopedFakeClock clock;
  server_.SetMaxForwardedBytesPerAddress(kForwardingLimit);
  server_.SetMaxForwardedBytesPerServer(kForwardingLimit);
  Start();
  auto writer = Connect();
  auto watcher = Connect();
  SubscribeQuietly(*watcher, "streams/*");
  Sync(*watcher);

  // About 5 MB of reports, written without the supersede flag, from a thread of their own: the
  // writer's sends wait for the server to read them, which waits for the watcher.
  constexpr int32_t kNumWrites = 80;
  std::thread writing([this, &writer] {
    for (int32_t i = 0; i < kNumWrites; ++i) {
      if (!writer->Send(LargeWrite("streams/a", i)).IsOK()) {
        ADD_FAILURE() << "write " << i << " could not be sent";
        return;
      }
    }
    EXPECT_TRUE(writer->Send(SetData({{"streams/done", 1}})).IsOK());
  });
  struct Joiner {
    std::thread& thread;
    ~Joiner() { thread.join(); }
  } joiner{writing};

  std::vector<int32_t> valuesOfA;
  bool done = false;
  while (!done) {
    const MessageRef report = watcher->Receive();
    ASSERT_TRUE(report) << "the watcher lost its connection: " << report.GetStatus().GetText();
    ASSERT_EQ(report->what, STORAGE_RESULT_DATAITEMS);
    for (const std::string& path : FieldNamesOf(*report)) {
      MessageRef payload;
      for (uint32_t i = 0; report->FindMessage(String(path.c_str()), i, payload).IsOK(); ++i) {
        if (EndsWith(path, "/streams/a")) valuesOfA.push_back(payload->GetInt32("v"));
      }
      done = done || EndsWith(path, "/streams/done");
    }
    // Until then nothing has been paid: the writer owes every report so far. It may owe up to
    // its burst (512 KiB) and take a write while the report fits in what is left for each of
    // the two connections, so the first six reach the watcher before time moves (four are
    // waited for here).
    if (valuesOfA.size() < kReportsBeforeTimeMoves) continue;
    if (valuesOfA.size() == kReportsBeforeTimeMoves) {
      ASSERT_TRUE(thread_->Step());
      EXPECT_GE(view_.maxForwardedBytesOwed.load(), kReportsBeforeTimeMoves * 64 * 1024)
          << "the reports were charged to the writer";
    }
    clock.Advance(kTimePerReport);
    ASSERT_TRUE(thread_->Step());
  }
  std::vector<int32_t> expected(kNumWrites);
  for (int32_t i = 0; i < kNumWrites; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(valuesOfA, expected) << "every update, in order, none coalesced";
  clock.Advance(1000 * 1000);
  ASSERT_TRUE(thread_->Step());  // the debt is paid
  Sync(*watcher);  // still connected and served
}

TEST_F(StorageReflectSessionTcpTest, ASubscriberThatNeverReadsIsClosedAtItsOutputLimit) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  view_.maxReflectedOutgoingBytes = 256 * 1024;
  view_.maxOutgoingBytes = 1024 * 1024;
  // The writer floods on purpose: what its input may make the server forward is not the point.
  server_.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Start();
  auto writer = Connect();
  auto watcher = Connect();
  SubscribeQuietly(*watcher, "streams/*");
  Sync(*watcher);

  // About 19 MB of reports: far more than the sockets' buffers and the limit hold.
  for (int32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(writer->Send(LargeWrite("streams/a", i)).IsOK()) << i;
  }
  Sync(*writer);

  std::vector<MessageRef> received;
  EXPECT_TRUE(watcher->ReceiveUntilClosed(received)) << "the watcher's connection was closed";
  EXPECT_LT(received.size(), 300u);
  EXPECT_TRUE(log.Contains(LogLevel::Warning,
                           "bytes of output queued, more than its limit of 1048576."))
      << log.Dump();
  Sync(*writer);  // the writer keeps its connection
}

TEST_F(StorageReflectSessionTcpTest, NodeReportsAreChargedOnceForEverySubscriber) {
  // Over its soft limit as soon as anything waits in its queue: how a subscriber that has
  // stopped reading looks to the server.
  view_.maxReflectedOutgoingBytes = 0;
  ScopedFakeClock clock;
  // The subscribers' address (the writer's too, here) may be sent all the batch's reports at
  // once (a burst of 256 KiB), so that they come without the clock moving.
  server_.SetMaxForwardedBytesPerAddress(1024 * 1024);
  Start();
  auto writer = Connect();
  std::unique_ptr<TestClient> watchers[] = {Connect(), Connect()};
  for (auto& watcher : watchers) {
    SubscribeQuietly(*watcher, "w/*");
    Sync(*watcher);
  }
  // What the clients owed so far is paid; from here on nothing is paid, so what the address
  // owes is what the batch made the server queue.
  clock.Advance(10 * 1000 * 1000);
  ASSERT_TRUE(thread_->Step());
  view_.maxForwardedBytesOwed = 0;

  // One batch, read in one go: updates, a removal and an ordered insertion, each command
  // followed by its reports.
  const std::string filler(2 * 1024, 'x');
  constexpr int32_t kNumWrites = 20;
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  for (int32_t i = 0; i < kNumWrites; ++i) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    MessageRef payload = MakePayload(i);
    ASSERT_TRUE(payload->AddString("filler", filler.c_str()).IsOK());
    ASSERT_TRUE(request->AddMessage(String::Format("w/n%d", i), payload).IsOK());
    ASSERT_TRUE(batch->AddMessage("!SnKy", request).IsOK());
  }
  ASSERT_TRUE(batch->AddMessage("!SnKy", MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"w/n0"})).IsOK());
  MessageRef insert = MakeCommand(STORAGE_COMMAND_INSERTORDEREDDATA, {"w/n1"});
  ASSERT_TRUE(insert->AddMessage("x", MakePayload(7)).IsOK());
  ASSERT_TRUE(batch->AddMessage("!SnKy", insert).IsOK());
  ASSERT_TRUE(writer->Send(batch).IsOK());

  uint64_t reportBytes = 0;
  for (auto& watcher : watchers) {
    int32_t numUpdates = 0;
    bool removed = false;
    bool indexed = false;
    while (numUpdates < kNumWrites || !removed || !indexed) {
      const MessageRef report = watcher->Receive();
      ASSERT_TRUE(report) << report.GetStatus().GetText();
      reportBytes += report->FlattenedSize64();
      indexed = indexed || report->what == STORAGE_RESULT_INDEXUPDATED;
      for (const std::string& path : FieldNamesOf(*report)) {
        if (path == PR_NAME_REMOVED_DATAITEMS) removed = true;
        if (report->what == STORAGE_RESULT_DATAITEMS && path.find("/w/n") != std::string::npos) {
          ++numUpdates;
        }
      }
    }
  }
  EXPECT_GE(reportBytes, 2u * kNumWrites * filler.size());
  ASSERT_TRUE(thread_->Step());  // the cycle that read the batch has ended
  EXPECT_GE(view_.maxForwardedBytesOwed.load(), reportBytes)
      << "every report the batch caused was charged, once per subscriber";
}

TEST_F(StorageReflectSessionTcpTest, StorageLimitsHoldForAllConnectionsOfAnAddressUntilTheyLeave) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  view_.sessionStorageLimits = {6, StorageLedger::kUnlimited};
  view_.addressStorageLimits = {10, StorageLedger::kUnlimited};
  Start();
  // Every client here has the same address.
  auto a = Connect();
  auto b = Connect();
  auto counter = Connect();
  const auto writeEight = [this](TestClient& client) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (int32_t i = 0; i < 8; ++i) {
      EXPECT_TRUE(request->AddMessage(String::Format("n%d", i), MakePayload(i)).IsOK());
    }
    ASSERT_TRUE(client.Send(request).IsOK());
    Sync(client);
  };
  const auto countNodes = [this, &counter] {
    const std::vector<MessageRef> replies =
        Ask(*counter, MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/*"}));
    size_t count = 0;
    for (const MessageRef& reply : replies) count += reply->GetNumNames();
    return count;
  };

  writeEight(*a);
  EXPECT_EQ(countNodes(), 6u) << "a's own limit";
  writeEight(*b);
  EXPECT_EQ(countNodes(), 10u) << "the address's limit: b got what a left of it";
  const size_t refusalLines = log.Count(LogLevel::Warning, "beyond a peer's storage limit");
  EXPECT_GE(refusalLines, 1u);
  EXPECT_LE(refusalLines, 2u) << "at most one line a second for all of them";

  // Both leave: what they stored goes with them, and the address may store as much again.
  a->Close();
  b->Close();
  while (countNodes() != 0) ASSERT_TRUE(thread_->Step());
  ASSERT_TRUE(thread_->Step());
  EXPECT_EQ(view_.ledgerAddresses.load(), 0u) << "an address that stores nothing has no entry";
  auto c = Connect();
  auto d = Connect();
  writeEight(*c);
  writeEight(*d);
  EXPECT_EQ(countNodes(), 10u);
}

TEST_F(StorageReflectSessionTcpTest, EachPeerAddressHasItsQuotaAndAllOfThemTheServersLimit) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  view_.addressStorageLimits = {8, StorageLedger::kUnlimited};
  view_.serverStorageLimits = {12, StorageLedger::kUnlimited};
  Start();
  auto v4 = Connect();
  auto v6 = Connect(true);
  auto counter = Connect();
  const auto writeEight = [this](TestClient& client) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (int32_t i = 0; i < 8; ++i) {
      EXPECT_TRUE(request->AddMessage(String::Format("n%d", i), MakePayload(i)).IsOK());
    }
    ASSERT_TRUE(client.Send(request).IsOK());
    Sync(client);
  };
  // The nodes of every client but asker ('!Pc5' leaves a client's own nodes out).
  const auto countNodes = [this](TestClient& asker) {
    size_t count = 0;
    for (const MessageRef& reply : Ask(asker, MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/*"}))) {
      count += reply->GetNumNames();
    }
    return count;
  };

  writeEight(*v4);
  EXPECT_EQ(countNodes(*counter), 8u) << "127.0.0.1's own quota";
  writeEight(*v6);
  EXPECT_EQ(countNodes(*counter), 12u)
      << "::1 has a quota of its own, and the server's limit holds";
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "from ::1")) << log.Dump();

  // What 127.0.0.1 stored goes with its connection, and the server has room again.
  v4->Close();
  while (countNodes(*counter) != 4) ASSERT_TRUE(thread_->Step());
  writeEight(*counter);
  EXPECT_EQ(countNodes(*v6), 8u);
}

TEST_F(StorageReflectSessionTcpTest, WritesBeyondTheStorageLimitsAreChargedToTheirWriter) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  // Nothing is paid while the test runs: what the address owes is what its writes cost.
  ScopedFakeClock clock;
  view_.sessionStorageLimits = {4, StorageLedger::kUnlimited};
  Start();
  auto hoarder = Connect();
  clock.Advance(10 * 1000 * 1000);
  ASSERT_TRUE(thread_->Step());  // what connecting cost is paid
  view_.maxForwardedBytesOwed = 0;

  constexpr int32_t kNumWrites = 40;
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
  for (int32_t i = 0; i < kNumWrites; ++i) {
    ASSERT_TRUE(request->AddMessage(String::Format("n%d", i), MakePayload(i)).IsOK());
  }
  ASSERT_TRUE(hoarder->Send(request).IsOK());
  ASSERT_TRUE(thread_->Step());
  ASSERT_TRUE(thread_->Step());
  EXPECT_GE(view_.maxForwardedBytesOwed.load(),
            (kNumWrites - 4) * StorageReflectSession::kRefusedWriteCharge)
      << "every refused write costs its writer's budget";
}

TEST_F(StorageReflectSessionTcpTest, PrivilegedClientsKickAndReachTheirFactory) {
  // Every client here has the same address: all of them may kick and hand over commands
  // (the refusal without privileges is shown above).
  ASSERT_TRUE(server_.GetCentralState().AddString("priv0", "*").IsOK());
  ASSERT_TRUE(server_.GetCentralState().AddString("priv1", "*").IsOK());
  Start();
  auto kicker = Connect();
  auto target = Connect();
  auto idle = Connect();
  EXPECT_EQ(view_.lastPrivilegeBits, 3);

  for (uint32_t what : {STORAGE_COMMAND_FACTORY_A1, STORAGE_COMMAND_FACTORY_B1}) {
    ASSERT_TRUE(kicker->Send(MakeCommand(what)).IsOK());
  }
  for (uint32_t what : {STORAGE_COMMAND_FACTORY_A2, STORAGE_COMMAND_FACTORY_B2}) {
    const MessageRef reply = AskOne(*kicker, MakeCommand(what));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->what, STORAGE_RESULT_ACCESSDENIED) << "privilege bit 2 was not granted";
  }
  EXPECT_EQ(view_.factoryCommands, 2u);

  ASSERT_TRUE(target->Send(SetData({{"n", 1}})).IsOK());
  Sync(*target);
  ASSERT_TRUE(kicker->Send(MakeCommand(STORAGE_COMMAND_KICK, {"*"})).IsOK());
  std::vector<MessageRef> leftovers;
  EXPECT_TRUE(target->ReceiveUntilClosed(leftovers)) << "the target is disconnected";
  const MessageRef pong = AskOne(*kicker, MakeCommand(STORAGE_COMMAND_PING));
  ASSERT_TRUE(pong) << "the kicker stays";
  EXPECT_EQ(pong->what, STORAGE_RESULT_PONG);
  Sync(*idle);  // it owns no node below its session node: still connected
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// ---- Large replies: sent in pieces as the asker's address pays ----

constexpr uint64_t kSecond = 1000 * 1000;
constexpr int32_t kNumLargeNodes = 16;
constexpr size_t kLargePayloadBytes = 60 * 1024;
// Nodes whose first one alone leaves its asker's address without room for about 3 s.
constexpr int32_t kNumHugeNodes = 3;
constexpr size_t kHugePayloadBytes = 768 * 1024;

class StorageReflectSessionLargeReplyTest : public StorageReflectSessionTcpTest {
 protected:
  // A writer stores kNumLargeNodes nodes of 60 KiB ("big0", "big1", ...); then everything that
  // connecting and storing cost is paid, and the clock stands still.
  void StoreLargeNodes(int32_t numNodes = kNumLargeNodes,
                       size_t payloadBytes = kLargePayloadBytes) {
    Start();
    writer_ = Connect();
    Pay();  // the writer owes nothing: its one large Message is taken whatever its size
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (int32_t i = 0; i < numNodes; ++i) {
      MessageRef payload = MakePayload(i);
      ASSERT_TRUE(payload->AddString("filler", std::string(payloadBytes, 'x').c_str()).IsOK());
      ASSERT_TRUE(request->AddMessage(String::Format("big%d", i), payload).IsOK());
    }
    ASSERT_TRUE(writer_->Send(request).IsOK());
    // What the writer stored is its to pay: the clock moves until its address is read again.
    ASSERT_TRUE(writer_->Send(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*"})).IsOK());
    for (int step = 0; step < 200 && !HasArrived(*writer_); ++step) {
      clock_.Advance(kSecond / 4);
      ASSERT_TRUE(thread_->Step());
    }
    const MessageRef synced = writer_->Receive();
    ASSERT_TRUE(synced) << synced.GetStatus().GetText();
    Pay();
    reader_ = Connect();
    Pay();
  }

  void Pay() {
    clock_.Advance(100 * kSecond);
    ASSERT_TRUE(thread_->Step());
    ASSERT_TRUE(thread_->Step());
    view_.maxForwardedBytesOwed = 0;
  }

  // A quiet '!Pc1' subscribing to the large nodes through filterArchive (none when null).
  static MessageRef SubscribeToLargeNodes(const MessageRef& filterArchive) {
    MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
    const char* name = "SUBSCRIBE:/*/*/big*";
    EXPECT_TRUE((filterArchive ? subscribe->AddMessage(name, filterArchive)
                               : subscribe->AddBool(name, true))
                    .IsOK());
    EXPECT_TRUE(subscribe->AddBool("!SnQs", true).IsOK());
    return subscribe;
  }
  static MessageRef NothingPasses() {
    return storage_testing::Int32FilterArchive("v", query_filter_operators::OP_EQUAL, -1);
  }
  // The reader subscribes quietly to the large nodes, then asks for them all with a GETDATA and
  // a ping; four turns later the reply is under way, paged.
  void StartPagedGetDataOfSubscribedNodes() {
    ASSERT_TRUE(reader_->Send(SubscribeToLargeNodes(MessageRef())).IsOK());
    Sync(*reader_);
    Pay();
    ASSERT_TRUE(reader_
                    ->SendAll({MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"}),
                               MakeCommand(STORAGE_COMMAND_PING)})
                    .IsOK());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  }

  // Pays a quarter of a second at a time until client has received a pong, or 200 times.
  void ReceiveUntilPong(TestClient& client, std::vector<std::string>& received) {
    for (int step = 0; step < 200 && (received.empty() || received.back() != "pong"); ++step) {
      clock_.Advance(kSecond / 4);
      ASSERT_TRUE(thread_->Step());
      TakeArrived(client, received);
    }
  }

  // The reader subscribes to the large nodes through a filter that passes none; its address then
  // owes nothing.
  void SubscribeToLargeNodesThroughNothing() {
    ASSERT_TRUE(reader_->Send(SubscribeToLargeNodes(NothingPasses())).IsOK());
    Sync(*reader_);
    Pay();
  }
  // ... and then takes the filter off, with a ping after: the change's reports start.
  void TakeTheFilterOffTheLargeNodes() {
    SubscribeToLargeNodesThroughNothing();
    ASSERT_TRUE(
        reader_->SendAll({SubscribeToLargeNodes(MessageRef()), MakeCommand(STORAGE_COMMAND_PING)})
            .IsOK());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  }

  void ExpectAClosingReaderDropsTheReplyTo(const MessageRef& request);

  // With the server over its limit (the reader's address owes much), a client from a new
  // address asks for the large nodes; the clock stands still after it connected.
  void AskAsANewAddressWhileTheServerIsOverItsLimit(std::unique_ptr<TestClient>& asker) {
    constexpr uint64_t kServerLimit = 128 * 1024;
    server_.SetMaxForwardedBytesPerServer(kServerLimit);
    StoreLargeNodes();
    // The readers' address owes more than a quarter of a second of the server's limit.
    ASSERT_TRUE(reader_->Send(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"})).IsOK());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
    ASSERT_GT(view_.maxForwardedBytesOwed.load(), kServerLimit / 4);

    asker = Connect(true);
    clock_.Advance(kSecond / 100);  // pays what connecting cost the asker, little of the readers'
    ASSERT_TRUE(thread_->Step());
    ASSERT_TRUE(asker->Send(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"})).IsOK());
  }

  ScopedFakeClock clock_{10 * kSecond};
  std::unique_ptr<TestClient> writer_;
  std::unique_ptr<TestClient> reader_;
};

TEST_F(StorageReflectSessionLargeReplyTest, AReplyIsQueuedOnlyAsItsAddressPaysAndInProtocolOrder) {
  StoreLargeNodes();
  ASSERT_TRUE(reader_
                  ->SendAll({MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"}),
                             MakeCommand(STORAGE_COMMAND_PING)})
                  .IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  // About 1 MB asked for; the address may queue a quarter of a second of its allowance (64 KiB)
  // and the one node that goes whatever its size.
  const uint64_t oneNode = kLargePayloadBytes + 1024;
  EXPECT_LE(view_.maxForwardedBytesOwed.load(),
            PeerBudget::kDefaultMaxBytesPerAddress / 4 + oneNode)
      << "the reply was queued before it was paid for";

  std::vector<std::string> received;  // node names in arrival order, then "pong"
  ReceiveUntilPong(*reader_, received);
  std::vector<std::string> expected;
  for (int32_t i = 0; i < kNumLargeNodes; ++i) expected.push_back("big" + std::to_string(i));
  expected.push_back("pong");
  EXPECT_EQ(received, expected) << "every node once, in order, and the pong after the reply";
}

TEST_F(StorageReflectSessionLargeReplyTest, ADataTreesReplyGoesInPiecesThatKeepTheRequestID) {
  StoreLargeNodes();
  MessageRef request = MakeCommand(STORAGE_COMMAND_GETDATATREES, {"/*/*/big*"});
  ASSERT_TRUE(request->AddString(PR_NAME_TREE_REQUEST_ID, "trees").IsOK());
  ASSERT_TRUE(reader_->Send(request).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  const uint64_t oneNode = kLargePayloadBytes + 1024;
  EXPECT_LE(view_.maxForwardedBytesOwed.load(),
            PeerBudget::kDefaultMaxBytesPerAddress / 4 + oneNode)
      << "the dump was queued before it was paid for";

  size_t numTrees = 0;
  for (int step = 0; step < 200 && numTrees < static_cast<size_t>(kNumLargeNodes); ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    while (HasArrived(*reader_)) {
      const MessageRef reply = reader_->Receive();
      ASSERT_TRUE(reply) << reply.GetStatus().GetText();
      ASSERT_EQ(reply->what, STORAGE_RESULT_DATATREES);
      EXPECT_EQ(StringsOf(*reply, PR_NAME_TREE_REQUEST_ID), std::vector<std::string>{"trees"});
      numTrees += reply->GetNumNames() - 1;
    }
  }
  EXPECT_EQ(numTrees, static_cast<size_t>(kNumLargeNodes));
}

// A filter taken off a subscription reports the nodes it lets through now as a reply does: what
// the address may queue at once, then the rest as it pays, and the reports of later writes and
// what the client asked for after the change behind them.
TEST_F(StorageReflectSessionLargeReplyTest, AFilterChangesReportsGoAsTheAddressPaysThenLaterOnes) {
  StoreLargeNodes();
  // What a GETDATA of the same nodes gives at once.
  std::vector<std::string> asked;
  ASSERT_TRUE(reader_
                  ->SendAll({MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"}),
                             MakeCommand(STORAGE_COMMAND_PING)})
                  .IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  TakeArrived(*reader_, asked);
  const size_t askedAtOnce = asked.size();
  ASSERT_LT(askedAtOnce, static_cast<size_t>(kNumLargeNodes));
  ReceiveUntilPong(*reader_, asked);
  ASSERT_EQ(asked.size(), static_cast<size_t>(kNumLargeNodes) + 1);

  const std::unique_ptr<TestClient> lateWriter = Connect(true);
  TakeTheFilterOffTheLargeNodes();
  std::vector<std::string> received;
  TakeArrived(*reader_, received);
  EXPECT_LE(received.size(), askedAtOnce)
      << "the filter change reported more at once than the address may queue";

  // Written after the change, while its reports wait.
  MessageRef late = MakeCommand(STORAGE_COMMAND_SETDATA);
  ASSERT_TRUE(late->AddMessage("bigLate", MakePayload(99)).IsOK());
  ASSERT_TRUE(lateWriter->Send(late).IsOK());
  Sync(*lateWriter);
  ReceiveUntilPong(*reader_, received);

  std::vector<std::string> expected;
  for (int32_t i = 0; i < kNumLargeNodes; ++i) expected.push_back("big" + std::to_string(i));
  expected.push_back("bigLate");
  expected.push_back("pong");
  EXPECT_EQ(received, expected)
      << "every node once, in order, then the later write's report, then the pong";
}

// Ten superseding writes of one node, each its own command, made while a filter change's
// reports still wait to be sent: the node's report that waits behind them takes each newer value
// in its place, and the client reads one report of it, the last value.
TEST_F(StorageReflectSessionLargeReplyTest, SupersedingWritesBehindAFilterChangeLeaveOneReport) {
  StoreLargeNodes();
  const std::unique_ptr<TestClient> lateWriter = Connect(true);
  TakeTheFilterOffTheLargeNodes();

  for (int32_t v = 1; v <= 10; ++v) {
    MessageRef late = MakeCommand(STORAGE_COMMAND_SETDATA);
    ASSERT_TRUE(late->AddMessage("bigLate", MakePayload(v)).IsOK());
    ASSERT_TRUE(late->AddInt32(PR_NAME_SETDATANODE_FLAGS,
                               static_cast<int32_t>(1u << SETDATANODE_FLAG_SUPERSEDE))
                    .IsOK());
    ASSERT_TRUE(lateWriter->Send(late).IsOK());
    Sync(*lateWriter);
  }
  std::vector<std::string> received;
  ReceiveUntilPong(*reader_, received);

  std::vector<std::string> expected;
  for (int32_t i = 0; i < kNumLargeNodes; ++i) expected.push_back("big" + std::to_string(i));
  expected.push_back("bigLate");
  expected.push_back("pong");
  EXPECT_EQ(received, expected) << "one report of the node written ten times";
}

// ---- One queue per client: what is made after a paged reply waits behind it ----

constexpr uint32_t kUserWhat = 0x75736572;  // 'user'

std::string JoinedText(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

// Node names, "pong", "user" and "v<value>" after a node's name when it has one, in the order
// they arrive at client.
void TakeArrivedInOrder(TestClient& client, std::vector<std::string>& received,
                        bool withValues = false) {
  SocketWaitSet waitSet;
  while (client.HasReceived() ||
         (waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
          waitSet.IsReadable(client.GetSocket()))) {
    const MessageRef msg = client.Receive();
    ASSERT_TRUE(msg) << msg.GetStatus().GetText();
    if (msg->what == STORAGE_RESULT_PONG) {
      received.push_back("pong");
      continue;
    }
    if (msg->what == kUserWhat) {
      received.push_back("user");
      continue;
    }
    ASSERT_EQ(msg->what, STORAGE_RESULT_DATAITEMS);
    for (const std::string& path : FieldNamesOf(*msg)) {
      std::string item = path.substr(path.rfind('/') + 1);
      MessageRef payload;
      int32_t value = 0;
      if (withValues && msg->FindMessage(path.c_str(), 0, payload).IsOK() &&
          payload->FindInt32("v", 0, value).IsOK()) {
        item += "=" + std::to_string(value);
      }
      received.push_back(item);
    }
  }
}

// What pages a reply to the reader while another address writes and then sends it a Message.
struct PagedCase {
  const char* name;
  enum Kind { kGetData, kInitialData, kFilterChange } kind;
  friend void PrintTo(const PagedCase& c, std::ostream* out) { *out << c.name; }
};

class StorageReflectSessionOneQueueTest : public StorageReflectSessionLargeReplyTest,
                                          public ::testing::WithParamInterface<PagedCase> {};

// A writer writes a node the reader subscribes to, then sends the reader a Message of its own,
// while a reply is paged to the reader (a GETDATA's, a subscription's initial data, a filter
// change's reports): the reply comes whole, then the write's report, then the writer's
// Message, then the pong the reader asked for after the reply. Everything made after a paged
// reply waits behind it in the client's one queue.
TEST_P(StorageReflectSessionOneQueueTest, WhatIsMadeAfterAPagedReplyArrivesAfterItInOrder) {
  StoreLargeNodes();
  const std::unique_ptr<TestClient> lateWriter = Connect(true);
  Pay();
  switch (GetParam().kind) {
    case PagedCase::kGetData:
      ASSERT_NO_FATAL_FAILURE(StartPagedGetDataOfSubscribedNodes());
      break;
    case PagedCase::kInitialData: {
      MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
      ASSERT_TRUE(subscribe->AddBool("SUBSCRIBE:/*/*/big*", true).IsOK());
      ASSERT_TRUE(reader_->SendAll({subscribe, MakeCommand(STORAGE_COMMAND_PING)}).IsOK());
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
      break;
    }
    case PagedCase::kFilterChange:
      TakeTheFilterOffTheLargeNodes();
      break;
  }
  std::vector<std::string> received;
  TakeArrivedInOrder(*reader_, received);
  ASSERT_LT(received.size(), static_cast<size_t>(kNumLargeNodes)) << "the reply was not paged";

  MessageRef late = MakeCommand(STORAGE_COMMAND_SETDATA);
  ASSERT_TRUE(late->AddMessage("bigLate", MakePayload(99)).IsOK());
  MessageRef user = GetMessageFromPool(kUserWhat);
  ASSERT_TRUE(lateWriter->SendAll({late, user}).IsOK());
  Sync(*lateWriter);
  for (int step = 0; step < 200 && (received.empty() || received.back() != "pong"); ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    TakeArrivedInOrder(*reader_, received);
  }
  std::vector<std::string> expected;
  for (int32_t i = 0; i < kNumLargeNodes; ++i) expected.push_back("big" + std::to_string(i));
  expected.insert(expected.end(), {"bigLate", "user", "pong"});
  EXPECT_EQ(JoinedText(received), JoinedText(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StorageReflectSessionOneQueueTest,
    ::testing::Values(PagedCase{"GetData", PagedCase::kGetData},
                      PagedCase{"InitialData", PagedCase::kInitialData},
                      PagedCase{"FilterChange", PagedCase::kFilterChange}),
    [](const ::testing::TestParamInfo<PagedCase>& param) { return param.param.name; });

// Reports made while a 2,000-node GETDATA is paged wait behind it, and a '!Pc7' the client sends
// after them reaches them however many nodes the reply has: the client reads nothing until its
// pong is due, so all of it waits in its queue meanwhile, and none of the purged reports arrives.
TEST_F(StorageReflectSessionLargeReplyTest, APurgeReachesReportsBehindALargePagedReply) {
  // What the reply's end lets out waits in the queue only where the system keeps little of a
  // connection's output unsent; elsewhere its send buffer takes the reports before the purge.
  const ConstSocketRef probe = CreateAcceptingSocket(0, 1, nullptr, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(probe);
  if (LimitUnsentStreamOutput(probe, ReflectServer::kMaxUnsentSocketBytes) == Unimplemented) {
    GTEST_SKIP() << "this system keeps no bound on a connection's unsent output";
  }
  StoreLargeNodes(2000, 1024);
  const std::unique_ptr<TestClient> lateWriter = Connect(true);
  MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(subscribe->AddBool("SUBSCRIBE:/*/*/u*", true).IsOK());
  ASSERT_TRUE(subscribe->AddBool("!SnQs", true).IsOK());
  ASSERT_TRUE(reader_->Send(subscribe).IsOK());
  Sync(*reader_);
  Pay();
  ASSERT_TRUE(reader_->Send(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"})).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());

  for (int32_t value = 1; value <= 2; ++value) {
    for (const char* name : {"u", "u1", "u2"}) {
      MessageRef write = MakeCommand(STORAGE_COMMAND_SETDATA);
      ASSERT_TRUE(write->AddMessage(name, MakePayload(value)).IsOK());
      ASSERT_TRUE(lateWriter->Send(write).IsOK());
      Sync(*lateWriter);
    }
  }
  ASSERT_TRUE(reader_
                  ->SendAll({MakeCommand(STORAGE_COMMAND_PURGE_RESULTS, {"/*/*/u*"}),
                             MakeCommand(STORAGE_COMMAND_PING)})
                  .IsOK());
  // The reply is paid for in about 9 s; the purge and the ping are handled after it.
  for (int step = 0; step < 60; ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
  }
  std::vector<std::string> received;
  for (int step = 0; step < 400 && (received.empty() || received.back() != "pong"); ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    TakeArrivedInOrder(*reader_, received);
  }
  std::vector<std::string> reports;
  for (const std::string& item : received) {
    if (item.rfind("u", 0) == 0) reports.push_back(item);
  }
  EXPECT_TRUE(reports.empty()) << "purged reports arrived: " << JoinedText(reports);
  EXPECT_EQ(received.size(), 2001u) << "the reply's nodes and the pong";
}

// Two writes of one node (each its own command, not superseding) while a GETDATA of it is paged
// to a subscriber: the piece that has the node tells its newest value, and the reports behind
// the reply never tell an older one after it.
TEST_F(StorageReflectSessionLargeReplyTest, ASubscriberIsNeverShownAnOlderValueAfterANewerOne) {
  StoreLargeNodes();
  const std::unique_ptr<TestClient> lateWriter = Connect(true);
  ASSERT_NO_FATAL_FAILURE(StartPagedGetDataOfSubscribedNodes());
  std::vector<std::string> received;
  TakeArrivedInOrder(*reader_, received, true);
  ASSERT_LT(received.size(), static_cast<size_t>(kNumLargeNodes)) << "the reply was not paged";
  for (int32_t value : {1001, 1002}) {
    MessageRef write = MakeCommand(STORAGE_COMMAND_SETDATA);
    ASSERT_TRUE(write->AddMessage("big15", MakePayload(value)).IsOK());
    ASSERT_TRUE(lateWriter->Send(write).IsOK());
    Sync(*lateWriter);
  }
  for (int step = 0; step < 200 && (received.empty() || received.back() != "pong"); ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    TakeArrivedInOrder(*reader_, received, true);
  }
  std::vector<std::string> big15;
  for (const std::string& item : received) {
    if (item.rfind("big15=", 0) == 0) big15.push_back(item);
  }
  ASSERT_FALSE(big15.empty());
  EXPECT_EQ(big15.back(), "big15=1002");
  for (size_t i = 1; i < big15.size(); ++i) {
    EXPECT_LE(std::stoi(big15[i - 1].substr(6)), std::stoi(big15[i].substr(6)))
        << "an older value after a newer one: " << JoinedText(big15);
  }
}

// Three readers of one address are each paged a subscription's initial data (the large nodes,
// about 1 MB), and a writer of another address writes all the nodes again, larger: each
// reader's reports of that wait behind its reply, about 1.3 MB each, and the address's bound on
// queued
// output (1 MiB) counts them: its line comes, the reader holding the most is closed at twice
// the bound, and the count falls as the others' replies and reports go.
TEST_F(StorageReflectSessionLargeReplyTest, TheOutputBoundsCountWhatWaitsBehindAReply) {
  constexpr uint64_t kBound = 1024 * 1024;
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  server_.SetMaxQueuedOutputBytesPerAddress(kBound);
  server_.SetMaxForwardedBytesPerMessage(16 * 1024 * 1024);
  StoreLargeNodes();
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(Connect(true));
  Pay();
  MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(subscribe->AddBool("SUBSCRIBE:/*/*/big*", true).IsOK());
  for (auto& reader : readers) ASSERT_TRUE(reader->Send(subscribe).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  // Their address pays a little at a time until each reader's initial data has begun: the
  // first piece of one leaves the address owing, and the next reader's '!Pc1' waits for that.
  for (int step = 0; step < 200 && view_.numContinuedReplies.load() < 3; ++step) {
    clock_.Advance(kSecond / 32);
    ASSERT_TRUE(thread_->Step());
  }
  ASSERT_EQ(view_.numContinuedReplies.load(), 3u) << "the initial data was not paged to all";

  MessageRef rewrite = MakeCommand(STORAGE_COMMAND_SETDATA);
  for (int32_t i = 0; i < kNumLargeNodes; ++i) {
    MessageRef payload = MakePayload(1000 + i);
    ASSERT_TRUE(
        payload->AddString("filler", std::string(80 * 1024, 'y').c_str()).IsOK());
    ASSERT_TRUE(rewrite->AddMessage(String::Format("big%d", i), payload).IsOK());
  }
  ASSERT_TRUE(writer_->Send(rewrite).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  EXPECT_GE(view_.maxQueuedOutput.load(), kBound) << "what waits behind the replies was not counted";
  EXPECT_GE(log.Count(LogLevel::Warning, "more than their bound of 1048576"), 1u) << log.Dump();
  EXPECT_GE(log.Count(LogLevel::Warning, "closed the connection for"), 1u) << log.Dump();

  // The others read what they are sent as their address pays: the count falls to nothing.
  for (int step = 0; step < 400 && view_.queuedOutput.load() > 0; ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    for (auto& reader : readers) (void)reader->DrainWithoutWaiting();
  }
  EXPECT_EQ(view_.queuedOutput.load(), 0u);
}

// A '!PcC' whose address has no room left waits for it: the subtree at its head is built when
// it may go, not at every look in between.
TEST_F(StorageReflectSessionLargeReplyTest, AWaitingDataTreesReplyBuildsNothingWithoutRoom) {
  StoreLargeNodes();
  ASSERT_TRUE(reader_->Send(MakeCommand(STORAGE_COMMAND_GETDATATREES, {"/*/*/big*"})).IsOK());
  size_t numTrees = 0;
  for (int step = 0; step < 400 && numTrees < static_cast<size_t>(kNumLargeNodes); ++step) {
    clock_.Advance(StorageReflectSession::kContinuedReplyCheckInterval);
    ASSERT_TRUE(thread_->Step());
    while (HasArrived(*reader_)) {
      const MessageRef reply = reader_->Receive();
      ASSERT_TRUE(reply) << reply.GetStatus().GetText();
      ASSERT_EQ(reply->what, STORAGE_RESULT_DATATREES);
      numTrees += reply->GetNumNames();
    }
  }
  ASSERT_EQ(numTrees, static_cast<size_t>(kNumLargeNodes));
  // Each round that has room sends at least one tree and builds at most one that must wait.
  EXPECT_LE(view_.replySubtreesBuilt.load(), 2u * kNumLargeNodes)
      << "subtrees were built while the address had no room for them";
}

// While the server is over its limit, a new address's read shares one small allowance with
// every other new address's: its reply's first node, larger than that, is not queued within the
// read, but continued from the allowance once it is full, and the rest as its address pays.
TEST_F(StorageReflectSessionLargeReplyTest, ANewAddresssLargeReplyIsContinuedUntilItHasAllCome) {
  std::unique_ptr<TestClient> asker;
  AskAsANewAddressWhileTheServerIsOverItsLimit(asker);
  ASSERT_TRUE(asker);

  std::set<std::string> received;
  for (int step = 0; step < 200 && received.size() < static_cast<size_t>(kNumLargeNodes); ++step) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    while (HasArrived(*asker)) {
      const MessageRef reply = asker->Receive();
      ASSERT_TRUE(reply) << reply.GetStatus().GetText();
      ASSERT_EQ(reply->what, STORAGE_RESULT_DATAITEMS);
      for (const std::string& path : FieldNamesOf(*reply)) received.insert(path);
    }
  }
  EXPECT_EQ(received.size(), static_cast<size_t>(kNumLargeNodes)) << "the whole reply came";
}

// The first piece of that reply does not take the newcomers' allowance beyond what is left
// of it, so that the next new address (a listener joining) finds it there.
TEST_F(StorageReflectSessionLargeReplyTest, ANewAddresssFirstReplyPieceMustFitWhatIsLeft) {
  std::unique_ptr<TestClient> asker;
  AskAsANewAddressWhileTheServerIsOverItsLimit(asker);
  ASSERT_TRUE(asker);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  EXPECT_LE(view_.maxQueuedWithinAnIPv6Read.load(),
            PeerBudget::kNewcomerBytesPerSecond / PeerBudget::kBurstsPerSecond)
      << "a node larger than the newcomers' allowance was queued within the read";
  for (int i = 0; i < 4 && !HasArrived(*asker); ++i) {
    clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
  }
  EXPECT_TRUE(HasArrived(*asker)) << "the reply was not continued once the allowance was full";
}

TEST_F(StorageReflectSessionLargeReplyTest, APeerThatClosesDropsTheRestOfItsReply) {
  StoreLargeNodes(kNumHugeNodes, kHugePayloadBytes);
  ExpectAClosingReaderDropsTheReplyTo(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"}));
}

TEST_F(StorageReflectSessionLargeReplyTest, APeerThatClosesDropsTheRestOfItsFilterChangesReports) {
  StoreLargeNodes(kNumHugeNodes, kHugePayloadBytes);
  SubscribeToLargeNodesThroughNothing();
  ExpectAClosingReaderDropsTheReplyTo(SubscribeToLargeNodes(MessageRef()));
}

void StorageReflectSessionLargeReplyTest::ExpectAClosingReaderDropsTheReplyTo(
    const MessageRef& request) {
  const uint32_t withReader = view_.numSessions.load();
  ASSERT_TRUE(reader_->Send(request).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());
  // The first node came; the next waits about 3 s for room. Read before closing, so that the
  // close is a plain end of stream that the server sees only by looking.
  std::vector<std::string> received;
  TakeArrived(*reader_, received);
  ASSERT_EQ(received.size(), 1u);
  reader_->Close();
  for (int step = 0; step < 3 && view_.numSessions.load() == withReader; ++step) {
    clock_.Advance(StorageReflectSession::kContinuedReplyCheckInterval);
    ASSERT_TRUE(thread_->Step());
    ASSERT_TRUE(thread_->Step());
  }
  EXPECT_EQ(view_.numSessions.load(), withReader - 1) << "the closed peer was not let go";
  EXPECT_LE(view_.maxForwardedBytesOwed.load(),
            PeerBudget::kDefaultMaxBytesPerAddress / 4 + kHugePayloadBytes + 1024)
      << "the closed peer's reply went on";
}

// ---- Each Message priced for the receivers it reaches ----

// A '!Pc4' writing a payload with "v" = value and fillerBytes of filler to path.
MessageRef WriteOf(const char* path, int32_t value, size_t fillerBytes) {
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
  MessageRef payload = MakePayload(value);
  EXPECT_TRUE(payload->AddString("filler", std::string(fillerBytes, 'x').c_str()).IsOK());
  EXPECT_TRUE(request->AddMessage(path, payload).IsOK());
  return request;
}

// A ping whose pong, queued for its sender, leaves its address owing about fillerBytes.
MessageRef LargePing(size_t fillerBytes) {
  MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
  EXPECT_TRUE(ping->AddString("filler", std::string(fillerBytes, 'x').c_str()).IsOK());
  return ping;
}

// Peers at two addresses: the writer at 127.0.0.1, the others at ::1. The kit's clock moves
// only when a test says so.
class StorageReflectSessionPricingTest : public StorageReflectSessionTcpTest {
 protected:
  StorageReflectSessionPricingTest() { log_.SilenceConsole(); }

  // Connects numWatchers clients from ::1 that subscribe to pattern, then pays off what every
  // address owes.
  void ConnectWatchers(size_t numWatchers, const char* pattern) {
    for (size_t i = 0; i < numWatchers; ++i) {
      watchers_.push_back(Connect(true));
      SubscribeQuietly(*watchers_.back(), pattern);
      Sync(*watchers_.back());
    }
    PayEverything();
  }
  void PayEverything() {
    clock_.Advance(10 * kSecond);
    ASSERT_TRUE(thread_->Step());
  }
  void Steps(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(thread_->Step());
  }
  // Nothing has arrived for client (the server's cycles that could have sent it have ended).
  static bool NothingArrived(TestClient& client) {
    SocketWaitSet waitSet;
    return waitSet.WatchForRead(client.GetSocket()).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
           !waitSet.IsReadable(client.GetSocket());
  }
  // The next Message client receives reports (or, for a request, gives) path's value.
  static void ExpectReportOf(TestClient& client, const char* path, int32_t value) {
    const MessageRef report = client.Receive();
    ASSERT_TRUE(report) << report.GetStatus().GetText();
    ASSERT_EQ(report->what, STORAGE_RESULT_DATAITEMS);
    for (const std::string& name : FieldNamesOf(*report)) {
      MessageRef payload;
      int32_t reported = 0;
      if (EndsWith(name, std::string("/") + path) &&
          report->FindMessage(name.c_str(), 0, payload).IsOK() &&
          payload->FindInt32("v", 0, reported).IsOK()) {
        EXPECT_EQ(reported, value);
        return;
      }
    }
    ADD_FAILURE() << "no report of " << path;
  }

  static constexpr uint64_t kSecond = 1000 * 1000;
  orvane::testing::LogCapture log_;
  ScopedFakeClock clock_{10 * kSecond};
  std::vector<std::unique_ptr<TestClient>> watchers_;
};

// Storage sessions take others' Messages by default, so every idle connection could be reached
// by some Message; a node write nobody subscribes to reaches none of them and costs one copy,
// however many there are (here 64 KiB for 41 connections would be over the cost per Message).
TEST_F(StorageReflectSessionPricingTest, AWriteNobodySubscribesToIsHandledAtOnceAmongIdlePeers) {
  server_.SetMaxForwardedBytesPerMessage(1024 * 1024);
  Start();
  auto writer = Connect();
  ConnectWatchers(40, "nothing/here");
  ASSERT_TRUE(writer->Send(WriteOf("big", 1, 64 * 1024)).IsOK());
  Steps(3);
  EXPECT_EQ(log_.Count(LogLevel::Warning, "peer connections held"), 0u) << log_.Dump();
  // Its reply (the node) is what the asker's read queues: nothing more is asked after it.
  ASSERT_TRUE(watchers_[0]->Send(MakeCommand(STORAGE_COMMAND_GETDATA, {"big"})).IsOK());
  ExpectReportOf(*watchers_[0], "big", 1);
  EXPECT_EQ(log_.Count(LogLevel::Warning, "Dropped"), 0u) << log_.Dump();
}

// A Message costs its address at least its own size, whatever it queues: three 20 KiB writes
// nobody watches, the loop's time left out, leave their writer owing them.
TEST_F(StorageReflectSessionPricingTest, WritesNobodyWatchesCostTheirWriterTheirSize) {
  server_.SetWorkClock([] { return uint64_t{0}; });
  Start();
  auto writer = Connect();
  Sync(*writer);
  PayEverything();
  view_.maxForwardedBytesOwed = 0;
  constexpr size_t kFillerBytes = 20 * 1024;
  ASSERT_TRUE(writer
                  ->SendAll({WriteOf("a", 1, kFillerBytes), WriteOf("b", 1, kFillerBytes),
                             WriteOf("c", 1, kFillerBytes)})
                  .IsOK());
  Sync(*writer);
  Steps(2);
  EXPECT_GE(view_.maxForwardedBytesOwed.load(), 3 * kFillerBytes);
}

// The writer owes 40 KiB of its 64 KiB burst (a large pong); a 30 KiB write for four
// subscribers (its writer pays for one copy) does not fit what is left: it waits, and the ping
// behind it too, without the loop reading the connection again, until the address has paid.
TEST_F(StorageReflectSessionPricingTest,
       AWriteCostlierThanTheRoomLeftWaitsWithWhatFollowsUntilPaid) {
  Start();
  auto writer = Connect();
  ConnectWatchers(4, "w");
  ASSERT_TRUE(writer
                  ->SendAll({LargePing(40 * 1024), WriteOf("w", 1, 30 * 1024),
                             MakeCommand(STORAGE_COMMAND_PING)})
                  .IsOK());
  const MessageRef largePong = writer->Receive();
  ASSERT_TRUE(largePong) << largePong.GetStatus().GetText();
  EXPECT_EQ(largePong->what, STORAGE_RESULT_PONG);
  Steps(3);
  for (auto& watcher : watchers_) EXPECT_TRUE(NothingArrived(*watcher)) << "it did not wait";
  EXPECT_TRUE(NothingArrived(*writer)) << "the ping overtook the write";
  const uint32_t readsWhileHeld = view_.numInputReads.load();
  Steps(5);
  EXPECT_LE(view_.numInputReads.load(), readsWhileHeld + 1) << "the held connection was read "
                                                                "again and again";
  EXPECT_GE(log_.Count(LogLevel::Warning, "peer connections held"), 1u) << log_.Dump();

  clock_.Advance(kSecond);
  Steps(2);
  // The watchers share one address, which pays for their reports as they go out.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(kSecond / 2);
    Steps(2);
  }
  for (auto& watcher : watchers_) ExpectReportOf(*watcher, "w", 1);
  // The ping, once the address has paid for what the write queued.
  clock_.Advance(kSecond);
  Steps(2);
  const MessageRef pong = writer->Receive();
  ASSERT_TRUE(pong) << pong.GetStatus().GetText();
  EXPECT_EQ(pong->what, STORAGE_RESULT_PONG);
}

// 100 KiB fits the cost per Message once, not for the five peer connections a batch may reach:
// dropped with one line, and what the connection sent after it goes on.
TEST_F(StorageReflectSessionPricingTest,
       AMessageWhoseRealCostCanNeverFitIsDroppedAndTheNextGoesOn) {
  server_.SetMaxForwardedBytesPerMessage(256 * 1024);
  Start();
  auto writer = Connect();
  ConnectWatchers(4, "w");
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  ASSERT_TRUE(batch->AddMessage(PR_NAME_KEYS, WriteOf("w", 1, 100 * 1024)).IsOK());
  ASSERT_TRUE(writer->SendAll({batch, WriteOf("w", 2, 10)}).IsOK());
  const std::vector<MessageRef> replies = Ask(*writer, MakeCommand(STORAGE_COMMAND_PING));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->what, STORAGE_RESULT_PONG);
  for (auto& watcher : watchers_) ExpectReportOf(*watcher, "w", 2);
  EXPECT_EQ(log_.Count(LogLevel::Warning, "Dropped 1 Messages of peer connections"), 1u)
      << log_.Dump();
}

// What a held connection kept goes with it when its peer closes: nothing is handled after it,
// however long its address's allowance runs on.
TEST_F(StorageReflectSessionPricingTest, AHeldPeerThatClosesTakesWhatWaitsWithIt) {
  Start();
  auto writer = Connect();
  ConnectWatchers(4, "w");
  // A batch is priced for every connection it may reach: 40 KiB for its 8 KiB write, more than
  // the 24 KiB the pong leaves. One copy of it fits, so the gateway reads it whole and the
  // session holds it, parsed: the close is all the socket has left (some systems tell a close
  // only behind the data before it).
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  ASSERT_TRUE(batch->AddMessage(PR_NAME_KEYS, WriteOf("w", 1, 8 * 1024)).IsOK());
  ASSERT_TRUE(writer->SendAll({LargePing(40 * 1024), batch, WriteOf("w", 2, 8 * 1024)}).IsOK());
  const MessageRef largePong = writer->Receive();
  ASSERT_TRUE(largePong) << largePong.GetStatus().GetText();
  Steps(3);
  EXPECT_GE(log_.Count(LogLevel::Warning, "peer connections held"), 1u) << log_.Dump();
  const uint32_t withWriter = view_.numSessions.load();
  writer->Close();
  for (int step = 0; step < 20 && view_.numSessions.load() == withWriter; ++step) Steps(1);
  EXPECT_EQ(view_.numSessions.load(), withWriter - 1) << "the closed peer's session was kept";
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(kSecond / 2);
    Steps(1);
  }
  for (auto& watcher : watchers_) {
    EXPECT_TRUE(NothingArrived(*watcher)) << "a kept write was handled";
  }
}

// The loop's time is paid like its output: 2,000 data requests whose filter passes none of 1,000
// nodes queue nothing, yet each takes the loop 200 us (the clock moves as it works), worth
// about 200 bytes at the server's rate. The asker's address owes its burst after a few hundred
// of them, and the rest wait: the ping it sent after them waits until the address has paid.
TEST_F(StorageReflectSessionPricingTest, WalksThatFindNothingArePaidForTheLoopsTime) {
  view_.workClock = &clock_;
  view_.microsPerMessage = 200;
  server_.SetWorkClock([] { return GetMonotonicMicros(); });  // the fake clock, while it lives
  Start();
  auto owner = Connect(true);
  MessageRef nodes = MakeCommand(STORAGE_COMMAND_SETDATA);
  for (int32_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(nodes->AddMessage(String::Format("n%d", i), MakePayload(i)).IsOK());
  }
  ASSERT_TRUE(owner->Send(nodes).IsOK());
  Sync(*owner);
  auto asker = Connect();
  PayEverything();
  Steps(1);
  view_.maxForwardedBytesOwed = 0;

  std::vector<MessageRef> requests;
  for (int i = 0; i < 2000; ++i) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/*"});
    ASSERT_TRUE(request
                    ->AddMessage(PR_NAME_FILTERS, storage_testing::Int32FilterArchive(
                                                      "v", query_filter_operators::OP_EQUAL, -1))
                    .IsOK());
    requests.push_back(request);
  }
  requests.push_back(MakeCommand(STORAGE_COMMAND_PING));
  ASSERT_TRUE(asker->SendAll(requests).IsOK());
  Steps(3);
  EXPECT_GE(view_.maxForwardedBytesOwed.load(), PeerBudget::kDefaultMaxBytesPerAddress / 4)
      << "the loop's time was charged to the asker's address, up to its burst";
  EXPECT_TRUE(NothingArrived(*asker)) << "the ping was answered while its address owed";
  EXPECT_GE(log_.Count(LogLevel::Warning, "peer connections held"), 1u) << log_.Dump();

  // At 256 KiB a second the address pays for the rest within a few seconds.
  for (int second = 0; second < 8 && NothingArrived(*asker); ++second) {
    clock_.Advance(kSecond);
    Steps(2);
  }
  const MessageRef pong = asker->Receive();
  ASSERT_TRUE(pong) << pong.GetStatus().GetText();
  EXPECT_EQ(pong->what, STORAGE_RESULT_PONG) << "every request was answered before it, none";
}

// A '!Pc1' of 128 subscriptions ("m0*" to "m127*") over 1,000 nodes.
MessageRef WideSubscribe(const MessageRef& optFilterArchive, bool quiet) {
  MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  for (int i = 0; i < 128; ++i) {
    const String name = String::Format("SUBSCRIBE:/*/*/m%d*", i);
    EXPECT_TRUE((optFilterArchive ? subscribe->AddMessage(name, optFilterArchive)
                                  : subscribe->AddBool(name, true))
                    .IsOK());
  }
  if (quiet) {
    EXPECT_TRUE(subscribe->AddBool("!SnQs", true).IsOK());
  }
  return subscribe;
}

// A '!Pc1' of 128 wildcard patterns over 1,000 nodes is about 16 slices of walking (its counts,
// then its initial data), one a turn, and one that takes a filter off them as many (the 128
// filter changes' walks): another peer's ping is answered between them, and what the
// subscriber sent after the '!Pc1' waits behind what it reports, as does the report of a write
// made meanwhile to a node already walked. The loop is held to a turn a step while it works, or
// a slow test thread would find the slices all done before its ping went out.
TEST_F(StorageReflectSessionPricingTest, ALongSubscriptionGoesInSlicesWithOtherPeersServedBetween) {
  struct Case {
    const char* name;
    MessageRef before;  // sent and handled first (null: nothing)
    MessageRef subscribe;
  };
  const MessageRef nothingPasses =
      storage_testing::Int32FilterArchive("v", query_filter_operators::OP_EQUAL, -1);
  const Case cases[] = {
      {"new subscriptions and their initial data", MessageRef(),
       WideSubscribe(MessageRef(), false)},
      {"a filter taken off known subscriptions", WideSubscribe(nothingPasses, true),
       WideSubscribe(MessageRef(), true)},
  };
  Start();
  auto owner = Connect(true);
  MessageRef nodes = MakeCommand(STORAGE_COMMAND_SETDATA);
  for (const char* name : {"m0", "m1", "m2"}) {
    ASSERT_TRUE(nodes->AddMessage(name, MakePayload(1)).IsOK());
  }
  for (int32_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(nodes->AddMessage(String::Format("n%d", i), MakePayload(i)).IsOK());
  }
  ASSERT_TRUE(owner->Send(nodes).IsOK());
  Sync(*owner);
  auto quiet = Connect(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto subscriber = Connect();
    if (c.before) {
      ASSERT_TRUE(subscriber->Send(c.before).IsOK());
      Sync(*subscriber);
    }
    PayEverything();
    ASSERT_TRUE(thread_->Hold());

    ASSERT_TRUE(subscriber->SendAll({c.subscribe, MakeCommand(STORAGE_COMMAND_PING)}).IsOK());
    Steps(1);
    ASSERT_TRUE(view_.continuedWork.load()) << "the '!Pc1' did all its work in one turn";
    ASSERT_TRUE(quiet->Send(MakeCommand(STORAGE_COMMAND_PING)).IsOK());
    ASSERT_TRUE(owner->Send(WriteOf("m0", 99, 0)).IsOK());
    Steps(1);
    EXPECT_FALSE(NothingArrived(*quiet)) << "the quiet peer waited for the subscription's work";
    EXPECT_TRUE(view_.continuedWork.load()) << "the subscription's work did not go in slices";
    const MessageRef pong = quiet->Receive();
    ASSERT_TRUE(pong) << pong.GetStatus().GetText();

    std::vector<std::string> received;  // node names in arrival order, "pong" for the pong
    for (int step = 0; step < 100 && (received.empty() || received.back() != "pong"); ++step) {
      clock_.Advance(kSecond / 100);
      Steps(1);
      TakeArrived(*subscriber, received);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"m0", "m1", "m2", "m0", "pong"}))
        << "what the '!Pc1' reports, then the later write's report, then the pong";
    thread_->Release();
    subscriber->Close();
  }
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

// A ping whose pong carries n.
MessageRef NumberedPing(int32_t n) {
  MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
  EXPECT_TRUE(ping->AddInt32("n", n).IsOK());
  return ping;
}

// A purge queues nothing, yet looks at what waits to go to its asker: behind 64 pongs queued in
// the same read (one batch), each '!Pc7' or '!PcD' is charged what it looked at (about 1 KB),
// so 200 of them leave the asker's address owing its burst, and the ping it sends after them
// waits until its address has paid.
struct PurgeCase {
  const char* name;
  uint32_t what;
  friend void PrintTo(const PurgeCase& c, std::ostream* out) { *out << c.name; }
};

class StorageReflectSessionPurgePricingTest : public StorageReflectSessionPricingTest,
                                              public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(StorageReflectSessionPurgePricingTest, APurgeIsChargedForTheQueuedMessagesItLooksAt) {
  Start();
  auto asker = Connect();
  PayEverything();
  Steps(1);
  view_.maxForwardedBytesOwed = 0;
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(batch->AddMessage(PR_NAME_KEYS, MakeCommand(STORAGE_COMMAND_PING)).IsOK());
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(batch->AddMessage(PR_NAME_KEYS, MakeCommand(GetParam().what)).IsOK());
  }
  ASSERT_TRUE(asker->SendAll({batch, NumberedPing(1)}).IsOK());
  Steps(3);
  EXPECT_GE(view_.maxForwardedBytesOwed.load(), PeerBudget::kDefaultMaxBytesPerAddress / 4)
      << "the purges' scans were not charged to the asker's address";
  for (int i = 0; i < 64; ++i) {
    const MessageRef pong = asker->Receive();
    ASSERT_TRUE(pong) << pong.GetStatus().GetText();
    ASSERT_FALSE(pong->HasName("n")) << "the last ping was answered while its address owed";
  }
  EXPECT_TRUE(NothingArrived(*asker)) << "the last ping was answered while its address owed";
  for (int second = 0; second < 8 && NothingArrived(*asker); ++second) {
    clock_.Advance(kSecond);
    Steps(2);
  }
  const MessageRef last = asker->Receive();
  ASSERT_TRUE(last) << last.GetStatus().GetText();
  EXPECT_TRUE(last->HasName("n"));
}

INSTANTIATE_TEST_SUITE_P(
    Purges, StorageReflectSessionPurgePricingTest,
    ::testing::Values(PurgeCase{"PurgeResults", STORAGE_COMMAND_PURGE_RESULTS},
                      PurgeCase{"PurgeDataTrees", STORAGE_COMMAND_PURGE_DATATREES}),
    [](const ::testing::TestParamInfo<PurgeCase>& param) { return param.param.name; });

// A batch that waits is handled later as sent: its items in order, a reply one of them starts
// before the items after it, and the Messages sent after the batch after all of that. It waits
// either because, priced for every connection it may reach, it costs more than its address may
// queue now (a 16 KiB write, its address owing 40 KiB of its 64 KiB burst), or behind a reply
// still going out (and then the ping behind it waits with it).
struct HeldBatchCase {
  const char* name;
  bool behindAReply;  // else held for its cost
  friend void PrintTo(const HeldBatchCase& c, std::ostream* out) { *out << c.name; }
};

class StorageReflectSessionHeldBatchTest : public StorageReflectSessionLargeReplyTest,
                                           public ::testing::WithParamInterface<HeldBatchCase> {};

TEST_P(StorageReflectSessionHeldBatchTest, AHeldBatchIsHandledLaterInTheOrderSent) {
  const HeldBatchCase& c = GetParam();
  StoreLargeNodes();
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  ASSERT_TRUE(
      batch->AddMessage(PR_NAME_KEYS, WriteOf("w", 7, c.behindAReply ? 100 : 16 * 1024)).IsOK());
  ASSERT_TRUE(
      batch->AddMessage(PR_NAME_KEYS, MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"})).IsOK());
  ASSERT_TRUE(batch->AddMessage(PR_NAME_KEYS, NumberedPing(1)).IsOK());
  const MessageRef ahead =
      c.behindAReply ? MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/big*"}) : LargePing(40 * 1024);
  ASSERT_TRUE(reader_->SendAll({ahead, batch, NumberedPing(2)}).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(thread_->Step());

  // Node names, "pong" and the ping's number, in the order they arrive.
  std::vector<std::string> received;
  for (int step = 0; step < 400 && (received.empty() || received.back() != "pong2"); ++step) {
    if (step > 0) clock_.Advance(kSecond / 4);
    ASSERT_TRUE(thread_->Step());
    while (HasArrived(*reader_)) {
      const MessageRef reply = reader_->Receive();
      ASSERT_TRUE(reply) << reply.GetStatus().GetText();
      if (reply->what == STORAGE_RESULT_PONG) {
        int32_t n = 0;
        received.push_back(reply->FindInt32("n", 0, n).IsOK() ? "pong" + std::to_string(n)
                                                              : std::string("pong"));
        continue;
      }
      ASSERT_EQ(reply->what, STORAGE_RESULT_DATAITEMS);
      for (const std::string& path : FieldNamesOf(*reply)) {
        received.push_back(path.substr(path.rfind('/') + 1));
      }
    }
    if (step == 0 && !c.behindAReply) {
      EXPECT_EQ(received, std::vector<std::string>{"pong"}) << "the batch did not wait";
    }
  }
  std::vector<std::string> expected;
  if (!c.behindAReply) expected.push_back("pong");
  for (int round = 0; round < (c.behindAReply ? 2 : 1); ++round) {
    for (int32_t i = 0; i < kNumLargeNodes; ++i) expected.push_back("big" + std::to_string(i));
  }
  expected.insert(expected.end(), {"pong1", "pong2"});
  EXPECT_EQ(Joined(received), Joined(expected));
}

INSTANTIATE_TEST_SUITE_P(Waits, StorageReflectSessionHeldBatchTest,
                         ::testing::Values(HeldBatchCase{"ForItsCost", false},
                                           HeldBatchCase{"BehindAReply", true}),
                         [](const ::testing::TestParamInfo<HeldBatchCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace kit
