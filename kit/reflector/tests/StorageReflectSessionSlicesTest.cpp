// No turn of the loop is longer than a slice, whatever a peer sends: the walks that set a
// session's subscription counts count each subscription they compare a node with, and a '!Pc3'
// that removes many subscriptions recounts their nodes a slice at a time. Another address is
// served between two turns, so what one turn does bounds how long it waits; the tests count
// that work (nodes recounted, each compared with every subscription) instead of timing it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/regex/PathMatcher.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "testing/support/FakeClock.h"

namespace kit {
namespace {

using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::TestStorageSession;
using Session = Ref<TestStorageSession>;

constexpr uint64_t kSlice = StorageReflectSession::kWalkStepsPerSlice;

// A writer whose session node holds numNodes nodes n0 .. n<numNodes-1>, and a subscriber;
// in-process, on a server whose loop never runs: each SendContinuedReplies is one turn.
class StorageReflectSessionSlicesTest : public ::testing::Test {
 protected:
  StorageReflectSessionSlicesTest() { server_.SetLoggingEnabled(false); }
  ~StorageReflectSessionSlicesTest() override { server_.Cleanup(); }

  void SetUpNodes(int numNodes) {
    ASSERT_TRUE(server_.AddNewSession(writer_).IsOK());
    ASSERT_TRUE(server_.AddNewSession(subscriber_).IsOK());
    for (int i = 0; i < numNodes; ++i) {
      ASSERT_TRUE(writer_->SetDataNode(String::Format("n%d", i), MakePayload(i)).IsOK());
    }
    numNodes_ = numNodes;
  }

  // A quiet '!Pc1' of the patterns.
  void SubscribeQuietly(const std::vector<std::string>& patterns) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
    for (const std::string& pattern : patterns) {
      ASSERT_TRUE(request->AddBool(("SUBSCRIBE:" + pattern).c_str(), true).IsOK());
    }
    ASSERT_TRUE(request->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK());
    subscriber_->Command(request);
  }

  // Turns until the subscriber's continued work has ended.
  int FinishTurns() {
    int turns = 0;
    while (subscriber_->HasContinuedReply() && turns < 1000000) {
      subscriber_->SendContinuedReplies();
      ++turns;
    }
    return turns;
  }

  // How many of the writer's nodes count the subscriber among their subscribers.
  int NodesCountingTheSubscriber() const {
    int counted = 0;
    for (int i = 0; i < numNodes_; ++i) {
      const DataNodeRef node = writer_->GetSessionSubtreeNode(String::Format("n%d", i));
      if (!node) continue;
      const ConstRef<SubscriberTable> table =
          DynamicCastRef<SubscriberTable>(node->GetSubscriberTable());
      const uint32_t* count = table ? table->Get(subscriber_->GetSessionID()) : nullptr;
      if (count != nullptr && *count > 0) ++counted;
    }
    return counted;
  }

  CompleteSetupSystem setup_;
  ReflectServer server_;
  Session writer_{new TestStorageSession("10.1.1.1")};
  Session subscriber_{new TestStorageSession("10.2.2.2")};
  int numNodes_ = 0;
};

// A session holding 4,000 subscriptions (none of which matches the nodes) subscribes to 10,000
// nodes: each node its walk reaches is compared with all 4,000 to set its count, so a turn sets
// the counts of a few nodes, not of all of them (which would be 40 million comparisons, seconds
// of the loop's time), and the walk goes on until every node counts the new subscription.
TEST_F(StorageReflectSessionSlicesTest, ACountingWalkCountsEverySubscriptionItComparesANodeWith) {
  constexpr int kHeld = 4000;
  SetUpNodes(10000);
  std::vector<std::string> narrow;
  for (int i = 0; i < kHeld; ++i) narrow.push_back("/elsewhere/*/q" + std::to_string(i) + "*");
  SubscribeQuietly(narrow);
  FinishTurns();
  ASSERT_EQ(NodesCountingTheSubscriber(), 0);

  SubscribeQuietly({"/*/*/n*"});
  const int countedInOneTurn = NodesCountingTheSubscriber();
  EXPECT_LE(static_cast<uint64_t>(countedInOneTurn) * kHeld, kSlice + kHeld)
      << countedInOneTurn << " nodes were each compared with " << kHeld
      << " subscriptions in one turn";
  for (int turn = 0; turn < 3; ++turn) {
    const int before = NodesCountingTheSubscriber();
    subscriber_->SendContinuedReplies();
    EXPECT_LE(static_cast<uint64_t>(NodesCountingTheSubscriber() - before) * kHeld,
              kSlice + kHeld);
  }
  // The held subscriptions are taken away directly (no walk), so that the rest goes quickly.
  for (const std::string& pattern : narrow) {
    String entryPath(pattern.c_str());
    ApplyPathPrefix(entryPath, "*/*");
    ASSERT_TRUE(subscriber_->GetSubscriptions().RemovePathString(entryPath).IsOK());
  }
  FinishTurns();
  EXPECT_EQ(NodesCountingTheSubscriber(), 10000) << "the walk did not go on to its end";
}

// A '!Pc3' that removes 4,000 wildcard subscriptions, each of which matches some of 500 nodes,
// recounts those nodes a slice at a time (one walk for all of them, each visit judged by 4,000
// patterns), not in 4,000 walks of the whole tree in one turn. Meanwhile a node whose count is
// not recounted yet reports nothing, and what the client sent after the '!Pc3' waits.
TEST_F(StorageReflectSessionSlicesTest, ARemovalOfManySubscriptionsRecountsTheirNodesInSlices) {
  constexpr int kHeld = 4000;
  SetUpNodes(500);
  std::vector<std::string> wide;
  for (int i = 0; i < kHeld; ++i) wide.push_back("/*/*/n" + std::to_string(i) + "*");
  SubscribeQuietly(wide);
  FinishTurns();
  ASSERT_EQ(NodesCountingTheSubscriber(), 500);
  (void)subscriber_->TakeSent();

  subscriber_->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:*"}));
  subscriber_->Command(MakeCommand(STORAGE_COMMAND_PING));
  const int recountedInOneTurn = 500 - NodesCountingTheSubscriber();
  EXPECT_LE(static_cast<uint64_t>(recountedInOneTurn) * kHeld, kSlice + kHeld)
      << recountedInOneTurn << " nodes were recounted in one turn, each judged by " << kHeld
      << " patterns";
  EXPECT_TRUE(subscriber_->TakeSent().empty()) << "the ping was answered before the '!Pc3' ended";

  // A node not recounted yet still counts the subscriber, yet its change is not reported.
  ASSERT_TRUE(writer_->SetDataNode("n499", MakePayload(-1)).IsOK());
  writer_->PushSubscriptionMessages();
  FinishTurns();
  EXPECT_EQ(NodesCountingTheSubscriber(), 0) << "the recount did not go on to its end";
  EXPECT_TRUE(subscriber_->TakeSent().empty()) << "a removed subscription reported a change";
}

// A session that held 4,000 wildcard subscriptions leaves: it is taken out of the subscriber
// tables with one look at each node of the tree down to its patterns' depth, not with a walk
// that judges every node by each of its 4,000 patterns in the turn it leaves. Another
// subscriber of the same nodes keeps its counts.
TEST_F(StorageReflectSessionSlicesTest, ADetachLooksAtEachNodeOnceWhateverItsSessionHeld) {
  constexpr int kHeld = 4000;
  SetUpNodes(500);
  Session other{new TestStorageSession("10.3.3.3")};
  ASSERT_TRUE(server_.AddNewSession(other).IsOK());
  MessageRef otherRequest = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(otherRequest->AddBool("SUBSCRIBE:/*/*/n1*", true).IsOK());
  ASSERT_TRUE(otherRequest->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK());
  other->Command(otherRequest);
  while (other->HasContinuedReply()) other->SendContinuedReplies();
  std::vector<std::string> wide;
  for (int i = 0; i < kHeld; ++i) wide.push_back("/*/*/n" + std::to_string(i) + "*");
  SubscribeQuietly(wide);
  FinishTurns();
  ASSERT_EQ(NodesCountingTheSubscriber(), 500);

  subscriber_->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(NodesCountingTheSubscriber(), 0) << "the session left counts behind";
  // The tree: the root, three host nodes, three session nodes and the writer's 500 nodes.
  EXPECT_LE(subscriber_->GetNumNodesLookedAtOnDetach(), 507u);
  int otherCounted = 0;
  for (int i = 0; i < 500; ++i) {
    const DataNodeRef node = writer_->GetSessionSubtreeNode(String::Format("n%d", i));
    const ConstRef<SubscriberTable> table =
        node ? DynamicCastRef<SubscriberTable>(node->GetSubscriberTable())
             : ConstRef<SubscriberTable>();
    const uint32_t* count = table ? table->Get(other->GetSessionID()) : nullptr;
    if (count != nullptr && *count == 1) ++otherCounted;
  }
  // n1, n10 to n19 and n100 to n199.
  EXPECT_EQ(otherCounted, 111) << "the other subscriber's counts changed";
}

// The values of one node that wait behind a subscription's initial data: its piece shows the
// node's value now, and its waiting updates are found through the node's own entries, not by
// looking through every report that waits. A thousand waiting reports of other nodes add
// nothing to what the pieces look at, and the client still never reads an older value after a
// newer one.
TEST_F(StorageReflectSessionSlicesTest, APieceLooksOnlyAtItsOwnNodesWaitingUpdates) {
  constexpr int kOthers = 1000;
  SetUpNodes(20000);
  subscriber_->Command([] {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
    EXPECT_TRUE(request->AddBool("SUBSCRIBE:/*/*/n*", true).IsOK());
    return request;
  }());
  ASSERT_TRUE(subscriber_->HasContinuedReply()) << "the subscription's walk took one turn";
  ASSERT_GT(NodesCountingTheSubscriber(), kOthers);
  for (int value : {-1, -2}) {
    ASSERT_TRUE(writer_->SetDataNode("n0", MakePayload(value)).IsOK());
    writer_->PushSubscriptionMessages();
  }
  for (int i = 1; i <= kOthers; ++i) {
    ASSERT_TRUE(writer_->SetDataNode(String::Format("n%d", i), MakePayload(-i)).IsOK());
    writer_->PushSubscriptionMessages();
  }
  ASSERT_EQ(subscriber_->GetNumUnsentUpdates(), static_cast<uint32_t>(kOthers + 1))
      << "the reports do not wait behind the initial data";

  const uint64_t examinedBefore = subscriber_->GetNumWaitingReportsExamined();
  FinishTurns();
  EXPECT_LE(subscriber_->GetNumWaitingReportsExamined() - examinedBefore, 1u)
      << "the pieces looked through the reports of other nodes";
  std::vector<int32_t> shown;
  for (const MessageRef& msg : subscriber_->TakeSent()) {
    if (msg->what != STORAGE_RESULT_DATAITEMS) continue;
    for (MessageFieldNameIterator it(*msg, TYPE_MESSAGE); it.HasData(); ++it) {
      const String& path = it.GetFieldName();
      if (!path.EndsWith("/n0")) continue;
      MessageRef payload;
      int32_t value = 0;
      ASSERT_TRUE(msg->FindMessage(path, 0, payload).IsOK());
      ASSERT_TRUE(payload->FindInt32("v", 0, value).IsOK());
      shown.push_back(value);
    }
  }
  ASSERT_FALSE(shown.empty());
  for (int32_t value : shown) EXPECT_EQ(value, -2) << "n0 was shown an older value";
}

// A '!PcC' of a 20,000-node subtree builds it a slice at a time, not in one turn: each turn
// saves at most a slice of its nodes, what the client sent after it waits, and the reply that
// comes is the whole subtree, as it would have been built at once, after the smaller one the
// request matched first.
TEST_F(StorageReflectSessionSlicesTest, ALargeSubtreeIsBuiltInSlicesAndComesWholeAndInOrder) {
  ASSERT_TRUE(server_.AddNewSession(writer_).IsOK());
  ASSERT_TRUE(server_.AddNewSession(subscriber_).IsOK());
  ASSERT_TRUE(writer_->SetDataNode("small/x", MakePayload(7)).IsOK());
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 200; ++j) {
      const String path = String::Format("tree/a%d/b%d", i, j);
      ASSERT_TRUE(writer_->SetDataNode(path, MakePayload(j)).IsOK());
    }
  }
  MessageRef request = MakeCommand(STORAGE_COMMAND_GETDATATREES, {"small", "tree"});
  ASSERT_TRUE(request->AddString(PR_NAME_TREE_REQUEST_ID, "big").IsOK());
  subscriber_->Command(request);
  subscriber_->Command(MakeCommand(STORAGE_COMMAND_PING));
  EXPECT_LE(subscriber_->GetNumReplyTreeNodesSaved(), kSlice)
      << "more than a slice of the subtree was built in one turn";
  ASSERT_TRUE(subscriber_->HasContinuedReply()) << "the subtree was built in one turn";
  std::vector<MessageRef> sent = subscriber_->TakeSent();
  int turns = 0;
  while (subscriber_->HasContinuedReply() && turns < 1000) {
    const uint64_t before = subscriber_->GetNumReplyTreeNodesSaved();
    subscriber_->SendContinuedReplies();
    EXPECT_LE(subscriber_->GetNumReplyTreeNodesSaved() - before, kSlice);
    ++turns;
  }
  EXPECT_EQ(subscriber_->GetNumReplyTreeNodesSaved(), 1u + 1u + 1u + 100u + 20000u);
  for (const MessageRef& msg : subscriber_->TakeSent()) sent.push_back(msg);

  std::vector<std::string> paths;
  MessageRef whole;
  for (const MessageRef& msg : sent) {
    ASSERT_EQ(msg->what, STORAGE_RESULT_DATATREES) << "something came among the reply's pieces";
    const String* id = nullptr;
    ASSERT_TRUE(msg->FindString(PR_NAME_TREE_REQUEST_ID, 0, id).IsOK());
    EXPECT_EQ(id->StdString(), "big");
    for (MessageFieldNameIterator it(*msg, TYPE_MESSAGE); it.HasData(); ++it) {
      paths.push_back(it.GetFieldName().StdString());
      if (it.GetFieldName().EndsWith("/tree")) {
        ASSERT_TRUE(msg->FindMessage(it.GetFieldName(), 0, whole).IsOK());
      }
    }
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].find("/small"), std::string::npos) << "the subtrees came out of order";
  ASSERT_TRUE(whole);
  Message expected;
  ASSERT_TRUE(writer_->SaveNodeTree(expected, *writer_->GetSessionSubtreeNode("tree"),
                                    StorageReflectSession::kUnlimitedDepth)
                  .IsOK());
  EXPECT_TRUE(*whole == expected) << "the subtree built in slices differs from the whole";
}

// A subtree removed while its build goes on is not sent (the reply is the empty tree, as for a
// request that matched nothing); one whose part is removed meanwhile is still sent, as its
// build listed it.
TEST_F(StorageReflectSessionSlicesTest, ASubtreeChangedWhileItIsBuiltEndsItsReplyCleanly) {
  struct Case {
    const char* removed;
    bool treeSent;
  };
  for (const Case& c : {Case{"tree", false}, Case{"tree/a99", true}}) {
    SCOPED_TRACE(c.removed);
    ReflectServer server;
    server.SetLoggingEnabled(false);
    Session writer(new TestStorageSession("10.1.1.1"));
    Session reader(new TestStorageSession("10.2.2.2"));
    ASSERT_TRUE(server.AddNewSession(writer).IsOK());
    ASSERT_TRUE(server.AddNewSession(reader).IsOK());
    for (int i = 0; i < 100; ++i) {
      for (int j = 0; j < 200; ++j) {
        const String path = String::Format("tree/a%d/b%d", i, j);
        ASSERT_TRUE(writer->SetDataNode(path, MakePayload(j)).IsOK());
      }
    }
    reader->Command(MakeCommand(STORAGE_COMMAND_GETDATATREES, {"tree"}));
    ASSERT_TRUE(reader->HasContinuedReply());
    ASSERT_TRUE(writer->RemoveDataNodes(c.removed).IsOK());
    writer->PushSubscriptionMessages();
    int turns = 0;
    while (reader->HasContinuedReply() && turns < 1000) {
      reader->SendContinuedReplies();
      ++turns;
    }
    const std::vector<MessageRef> sent = reader->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->what, STORAGE_RESULT_DATATREES);
    EXPECT_EQ(sent[0]->GetNumNames(), c.treeSent ? 1u : 0u);
    server.Cleanup();
  }
}

// A subclass that keeps its own reports away from its gateway (as one that hands them on
// elsewhere would) while keepReports is false.
class ReportDroppingSession : public TestStorageSession {
 public:
  explicit ReportDroppingSession(const char* host) : TestStorageSession(host) {}
  void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                  void* userData) override {
    if (!keepReports && &from == this && msg && msg->what == STORAGE_RESULT_DATAITEMS) return;
    TestStorageSession::MessageReceivedFromSession(from, msg, userData);
  }
  bool keepReports = true;
};

// A report that waited behind a subscription's walk and then did not go into the gateway's
// queue (the subclass kept it away) is no longer in the unsent-update index: the index never
// points at a Message nobody keeps, and a later superseding write makes a report of its own.
TEST_F(StorageReflectSessionSlicesTest, TheIndexForgetsAReportThatLeftWithoutEnteringTheQueue) {
  SetUpNodes(10000);
  Ref<ReportDroppingSession> reader(new ReportDroppingSession("10.3.3.3"));
  ASSERT_TRUE(server_.AddNewSession(reader).IsOK());
  MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(subscribe->AddBool("SUBSCRIBE:/*/*/n0", true).IsOK());
  ASSERT_TRUE(subscribe->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK());
  reader->Command(subscribe);
  while (reader->HasContinuedReply()) reader->SendContinuedReplies();

  // Two wide patterns over 10,000 nodes: more than a slice of counting.
  MessageRef wide = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(wide->AddBool("SUBSCRIBE:/*/*/n1*", true).IsOK());
  ASSERT_TRUE(wide->AddBool("SUBSCRIBE:/*/*/n2*", true).IsOK());
  ASSERT_TRUE(wide->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK());
  reader->Command(wide);
  ASSERT_TRUE(reader->HasContinuedReply());
  ASSERT_TRUE(writer_->SetDataNode("n0", MakePayload(-1)).IsOK());
  writer_->PushSubscriptionMessages();
  ASSERT_EQ(reader->GetNumUnsentUpdates(), 1u) << "the report waits behind the walk, indexed";

  reader->keepReports = false;
  while (reader->HasContinuedReply()) reader->SendContinuedReplies();
  EXPECT_EQ(reader->GetNumUnsentUpdates(), 0u) << "the index points at a report nobody keeps";
  reader->keepReports = true;
  SetDataNodeFlags supersede;
  supersede.SetBit(SETDATANODE_FLAG_SUPERSEDE);
  ASSERT_TRUE(writer_->SetDataNode("n0", MakePayload(-2), supersede).IsOK());
  writer_->PushSubscriptionMessages();
  EXPECT_EQ(reader->TakeSent().size(), 1u) << "the later write made no report of its own";
}


// A walk goes on in later turns outside any read of its asker's input: each such turn's steps
// are charged to the asker's address, as the loop's time is within a read, so that a peer whose
// request walks a large tree pays for every slice of it. The asker is a peer connection (a
// dormant connect session) and the kit's clock stands still, so nothing is paid meanwhile; its
// patterns match nothing, so its walk queues nothing and its steps are all it owes for.
class StorageWalkChargeTest : public StorageReflectSessionSlicesTest {
 protected:
  static constexpr int kNumPatterns = 64;
  static constexpr uint64_t kSliceCharge = kSlice / StorageReflectSession::kWalkStepsPerChargedByte;

  void SetUpAsker() {
    ASSERT_TRUE(server_
                    .AddNewDormantConnectSession(
                        asker_, IPAddressAndPort(IPAddress::FromIPv4(0x0A030303), 2960))
                    .IsOK());
    ASSERT_TRUE(asker_->IsPeerConnection());
  }

  // A '!Pc5' whose kNumPatterns patterns each judge every node and match none.
  void AskForNothing() {
    MessageRef request = MakeCommand(STORAGE_COMMAND_GETDATA);
    for (int i = 0; i < kNumPatterns; ++i) {
      ASSERT_TRUE(request->AddString(PR_NAME_KEYS, String::Format("*/*/q%d", i)).IsOK());
    }
    asker_->Command(request);
  }

  uint64_t Owed() const { return server_.GetForwardedBytesOwedBy(asker_->GetPeerAddress()); }

  // Started where the kit's clock stood when the server was made.
  orvane::testing::ScopedFakeClock clock_{GetMonotonicMicros()};
  Session asker_{new TestStorageSession("10.3.3.3")};
};

TEST_F(StorageWalkChargeTest, EachTurnOfAWalkContinuedOutsideAReadIsChargedToItsAsker) {
  SetUpNodes(2000);
  SetUpAsker();
  AskForNothing();
  ASSERT_TRUE(asker_->HasContinuedReply()) << "the walk ended within one slice";
  for (int turn = 0; turn < 3; ++turn) {
    const uint64_t before = Owed();
    asker_->SendContinuedReplies();
    ASSERT_TRUE(asker_->HasContinuedReply()) << "turn " << turn;
    EXPECT_TRUE(asker_->TakeSent().empty()) << "the walk queued something: not its steps alone";
    // Nearly a whole slice of steps: a visit's comparisons are not split between two turns.
    EXPECT_GE(Owed() - before, kSliceCharge / 2) << "turn " << turn << " cost its asker nothing";
    EXPECT_LE(Owed() - before, kSliceCharge) << "turn " << turn;
  }
}

// A continued walk goes on only while its asker's address has room: one that owes its whole
// burst walks nothing more, and owes nothing more, while it owes it.
TEST_F(StorageWalkChargeTest, AWalkWaitsWhileItsAskersAddressHasNoRoom) {
  SetUpNodes(2000);
  SetUpAsker();
  AskForNothing();
  ASSERT_TRUE(asker_->HasContinuedReply());
  server_.ChargeQueuedFor(*asker_, server_.GetPeerBudget().GetBurstBytes());
  ASSERT_EQ(server_.GetQueueRoomFor(*asker_), 0u);
  const uint64_t owed = Owed();
  for (int turn = 0; turn < 3; ++turn) asker_->SendContinuedReplies();
  EXPECT_EQ(Owed(), owed) << "the walk went on without room";
}

}  // namespace
}  // namespace kit
