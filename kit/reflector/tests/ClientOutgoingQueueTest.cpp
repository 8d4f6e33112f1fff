#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/reflector/ClientOutgoingQueue.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

// A gateway that stands for a client's connection: nothing is written until WriteOne takes the
// oldest queued Message off, as a write of it would.
class HeldGateway : public AbstractMessageIOGateway {
 public:
  bool HasBytesToOutput() const override { return GetOutgoingMessageQueue().HasItems(); }
  IoResult DoOutputImplementation(uint32_t /*maxBytes*/) override { return 0; }
  IoResult DoInputImplementation(AbstractGatewayMessageReceiver& /*receiver*/,
                                 uint32_t /*maxBytes*/) override {
    return 0;
  }
  void WriteOne() {
    MessageRef head;
    if (GetMutableOutgoingMessageQueue().RemoveHead(&head).IsOK()) NoteOutgoingMessageTaken(head);
  }
};

constexpr uint32_t kReplyA = 0x41;
constexpr uint32_t kReplyB = 0x42;
constexpr uint32_t kOtherSessionsMessage = 0x4D;

MessageRef Value(int32_t value) {
  const MessageRef payload = GetMessageFromPool(0x76616C75);
  EXPECT_TRUE(payload->AddInt32("v", value).IsOK());
  return payload;
}

// A '!Pr2' report of nodes and their values (a removal where the value is negative).
MessageRef Report(std::initializer_list<std::pair<const char*, int32_t>> updates) {
  const MessageRef report = GetMessageFromPool(STORAGE_RESULT_DATAITEMS);
  for (const auto& [path, value] : updates) {
    if (value < 0) {
      EXPECT_TRUE(report->AddString(PR_NAME_REMOVED_DATAITEMS, path).IsOK());
    } else {
      EXPECT_TRUE(report->AddMessage(path, Value(value)).IsOK());
    }
  }
  return report;
}

// The value report tells of path; -1 when it tells nothing of it.
int32_t ValueIn(const Message& report, const char* path) {
  MessageRef payload;
  if (report.FindMessage(path, 0, payload).IsError()) return -1;
  int32_t value = -1;
  (void)payload->FindInt32("v", 0, value);
  return value;
}

// What a storage session is to its client's queue, without a server: a reply's pieces go when
// repliesMayGo says so, as one Message of the reply's what code that tells the values of its
// reports, each brought forward over the updates that wait behind it.
class FakeSession : public ClientOutgoingQueue::Owner {
 public:
  virtual ~FakeSession() = default;

  const AbstractMessageIOGatewayRef& GetClientGateway() const override { return gateway; }
  void QueueReport(const MessageRef& report) override {
    ++numReportsQueued;
    (void)gateway->AddOutgoingMessage(report);
  }
  void QueueOtherMessage(const MessageRef& msg) override { (void)gateway->AddOutgoingMessage(msg); }
  bool MakeReplyPieces(PendingReply& reply) override {
    if (!repliesMayGo) return false;
    const MessageRef piece = GetMessageFromPool(reply.what);
    for (const NodeReport& told : reply.reports) {
      queue.BringWaitingUpdatesForward(told.path, told.payload);
      EXPECT_TRUE(piece->AddMessage(told.path, told.payload).IsOK());
    }
    (void)gateway->AddOutgoingMessage(piece);
    return true;
  }
  Status PruneQueuedUpdate(Message& report, const String& path) const override {
    return report.RemoveName(path);
  }
  Status AddQueuedUpdate(Message& report, const String& path,
                         const MessageRef& payload) const override {
    return report.AddMessage(path, payload);
  }
  void ChargeGrownReport(uint64_t numBytes) override { grownReportBytes += numBytes; }
  uint64_t GetOutputLimit() const override { return outputLimit; }
  void OutputLimitExceeded() override { ++numLimitExceeded; }

  // A reply of what code what whose piece tells these nodes' values.
  bool AddReply(uint32_t what, std::initializer_list<std::pair<const char*, int32_t>> told = {}) {
    PendingReply reply;
    reply.what = what;
    for (const auto& [path, value] : told) {
      EXPECT_TRUE(reply.reports.AddTail(NodeReport{path, Value(value)}).IsOK());
    }
    return queue.AddReply(std::move(reply));
  }

  // Sends report as the session does, holding no reference of its own to it (a report somebody
  // else holds is not the queue's to change); what it points at lives while the queue keeps it.
  Message* Send(MessageRef report) {
    Message* sent = report.get();
    queue.SendReport(report);
    return sent;
  }

  // The what codes of the gateway's queue, oldest first.
  std::vector<uint32_t> QueuedWhats() const {
    std::vector<uint32_t> whats;
    for (const MessageRef& msg : gateway->GetOutgoingMessageQueue()) whats.push_back(msg->what);
    return whats;
  }
  const Message& Queued(uint32_t i) const { return *gateway->GetOutgoingMessageQueue()[i]; }

  Ref<HeldGateway> held{new HeldGateway};
  AbstractMessageIOGatewayRef gateway{held};
  ClientOutgoingQueue queue{*this};
  bool repliesMayGo = false;
  uint64_t outputLimit = 1024 * 1024;
  uint64_t grownReportBytes = 0;
  uint32_t numReportsQueued = 0;
  uint32_t numLimitExceeded = 0;
};

class ClientOutgoingQueueTest : public ::testing::Test {
 protected:
  CompleteSetupSystem setup_;
  FakeSession session_;
};

// Reports, replies and other sessions' Messages reach the client in the order they were made:
// what is made while a reply waits goes after it, however long the reply takes.
TEST_F(ClientOutgoingQueueTest, EverythingMadeWhileAReplyWaitsGoesAfterItInTheOrderMade) {
  const MessageRef first = Report({{"/h/1/a", 1}});
  session_.queue.SendReport(first);
  ASSERT_TRUE(session_.AddReply(kReplyA));
  const MessageRef second = Report({{"/h/1/b", 2}});
  session_.queue.SendReport(second);
  const MessageRef other = GetMessageFromPool(kOtherSessionsMessage);
  ASSERT_TRUE(session_.queue.KeepBehind(other, PendingReply::Kind::kMessageBehindReply));
  ASSERT_TRUE(session_.AddReply(kReplyB));
  session_.queue.SendReport(Report({{"/h/1/c", 3}}));

  EXPECT_EQ(session_.queue.Advance(), 0u);
  EXPECT_EQ(session_.QueuedWhats(), std::vector<uint32_t>{STORAGE_RESULT_DATAITEMS})
      << "nothing overtakes the reply that cannot go yet";
  EXPECT_EQ(session_.queue.GetNumEntries(), 5u);
  EXPECT_EQ(session_.queue.GetFront().what, kReplyA);

  session_.repliesMayGo = true;
  const uint64_t reportBytes = session_.queue.Advance();
  EXPECT_EQ(session_.QueuedWhats(),
            (std::vector<uint32_t>{STORAGE_RESULT_DATAITEMS, kReplyA, STORAGE_RESULT_DATAITEMS,
                                   kOtherSessionsMessage, kReplyB, STORAGE_RESULT_DATAITEMS}));
  EXPECT_EQ(&session_.Queued(2), second.get());
  EXPECT_EQ(&session_.Queued(3), other.get());
  EXPECT_EQ(reportBytes, second->FlattenedSize64() + session_.Queued(5).FlattenedSize64())
      << "the reports that waited are told apart from the replies' pieces";
  EXPECT_FALSE(session_.queue.HasEntries());
  EXPECT_EQ(session_.queue.GetNumBytesBehindReplies(), 0u);
  EXPECT_EQ(session_.numReportsQueued, 3u);
}

// A node's superseding update takes the place of its unsent one, wherever that waits, and the
// queue's byte counts follow the report's new size; once the report is written, or after a
// removal of the node was made, the next update is a new one.
TEST_F(ClientOutgoingQueueTest, ASupersedingUpdateReplacesTheUnsentOneWhereverItWaits) {
  struct Case {
    const char* name;
    bool behindReply;
  };
  for (const Case& c : {Case{"in the gateway's queue", false}, Case{"behind a reply", true}}) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    if (c.behindReply) {
      ASSERT_TRUE(session.AddReply(kReplyA));
    }
    Message* report = session.Send(Report({{"/h/1/a", 1}, {"/h/1/b", 1}}));
    ASSERT_EQ(session.queue.GetNumUnsentUpdates(), 2u);
    const uint64_t gatewayBefore = session.gateway->GetNumOutgoingBytes();
    const uint64_t behindBefore = session.queue.GetNumBytesBehindReplies();

    const MessageRef larger = Value(2);
    ASSERT_TRUE(larger->AddString("more", "a larger value than the first").IsOK());
    ASSERT_TRUE(session.queue.ReplaceUnsentUpdate("/h/1/a", larger));
    EXPECT_EQ(ValueIn(*report, "/h/1/a"), 2);
    EXPECT_EQ(ValueIn(*report, "/h/1/b"), 1);
    const uint64_t grown =
        report->FlattenedSize64() - (c.behindReply ? behindBefore : gatewayBefore);
    if (c.behindReply) {
      EXPECT_EQ(session.queue.GetNumBytesBehindReplies(), report->FlattenedSize64());
      EXPECT_EQ(session.gateway->GetNumOutgoingBytes(), gatewayBefore);
      EXPECT_EQ(session.grownReportBytes, 0u) << "nothing was queued in the gateway";
    } else {
      EXPECT_EQ(session.gateway->GetNumOutgoingBytes(), report->FlattenedSize64());
      EXPECT_EQ(session.grownReportBytes, grown) << "the growth is charged as a report";
    }

    session.queue.ForgetUnsentUpdate("/h/1/b");  // a removal of b was made after it
    EXPECT_FALSE(session.queue.ReplaceUnsentUpdate("/h/1/b", Value(3)));

    session.repliesMayGo = true;
    (void)session.queue.Advance();
    ASSERT_EQ(session.QueuedWhats().back(), STORAGE_RESULT_DATAITEMS);
    EXPECT_TRUE(session.queue.ReplaceUnsentUpdate("/h/1/a", Value(4)))
        << "the report is findable once it moved into the gateway's queue";
    EXPECT_EQ(ValueIn(*report, "/h/1/a"), 4);
    while (session.gateway->GetOutgoingMessageQueue().HasItems()) session.held->WriteOne();
    EXPECT_EQ(session.queue.GetNumUnsentUpdates(), 0u) << "a written report is no longer unsent";
    EXPECT_FALSE(session.queue.ReplaceUnsentUpdate("/h/1/a", Value(5)));
  }
}

// A piece that tells a node's value now leaves no older value of it behind: the newest of the
// node's updates waiting behind the reply takes that value, the older ones lose the node (and
// a report left with nothing to tell goes nowhere).
TEST_F(ClientOutgoingQueueTest, ValuesOnlyMoveForwardPastAPieceOfAReply) {
  ASSERT_TRUE(session_.AddReply(kReplyA, {{"/h/1/a", 9}}));
  Message* oldest = session_.Send(Report({{"/h/1/a", 1}, {"/h/1/b", 1}}));
  const uint64_t oldestBytes = oldest->FlattenedSize64();
  Message* onlyA = session_.Send(Report({{"/h/1/a", 2}}));
  const uint64_t onlyABytes = onlyA->FlattenedSize64();
  Message* newest = session_.Send(Report({{"/h/1/a", 3}}));
  EXPECT_EQ(session_.queue.GetNumBytesBehindReplies(),
            oldestBytes + onlyABytes + newest->FlattenedSize64());

  session_.repliesMayGo = true;
  (void)session_.queue.Advance();
  ASSERT_EQ(session_.QueuedWhats(),
            (std::vector<uint32_t>{kReplyA, STORAGE_RESULT_DATAITEMS, STORAGE_RESULT_DATAITEMS}));
  EXPECT_EQ(ValueIn(session_.Queued(0), "/h/1/a"), 9);
  EXPECT_EQ(&session_.Queued(1), oldest);
  EXPECT_EQ(ValueIn(*oldest, "/h/1/a"), -1) << "an older value after the piece's";
  EXPECT_EQ(ValueIn(*oldest, "/h/1/b"), 1);
  EXPECT_EQ(&session_.Queued(2), newest);
  EXPECT_EQ(ValueIn(*newest, "/h/1/a"), 9) << "the newest update tells the piece's value";
  EXPECT_EQ(session_.queue.GetNumWaitingReportsExamined(), 2u)
      << "only the node's own waiting updates are looked at";
  EXPECT_EQ(session_.queue.GetNumBytesBehindReplies(), 0u);
}

// '!Pc7' reaches the reports made while a reply waited (the client's purge waits behind the
// reply, so it finds them in the gateway's queue), and looks at no more than its bound.
TEST_F(ClientOutgoingQueueTest, APurgeReachesTheReportsMadeBehindAReply) {
  struct Case {
    const char* name;
    const char* pattern;  // null: the purge is of every result
    int32_t aAfter;
    int32_t bAfter;
    size_t queuedAfter;
  };
  for (const Case& c :
       {Case{"selective", "h/1/a", -1, 2, 2}, Case{"of every result", nullptr, -1, -1, 1}}) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    ASSERT_TRUE(session.AddReply(kReplyA));
    session.queue.SendReport(Report({{"/h/1/a", 1}, {"/h/1/b", 2}}));
    session.repliesMayGo = true;
    (void)session.queue.Advance();
    ASSERT_EQ(session.QueuedWhats().size(), 2u);

    NodePathMatcher matcher;
    if (c.pattern != nullptr) {
      ASSERT_TRUE(matcher.PutPathString(c.pattern, ConstQueryFilterRef()).IsOK());
    }
    const ClientOutgoingQueue::PurgeScan scan =
        session.queue.PurgeResults(c.pattern != nullptr ? &matcher : nullptr);
    EXPECT_EQ(scan.numMessages, 2u);
    ASSERT_EQ(session.QueuedWhats().size(), c.queuedAfter);
    uint64_t queuedBytes = session.Queued(0).FlattenedSize64();
    if (c.queuedAfter > 1) {
      const Message& report = session.Queued(1);
      EXPECT_EQ(ValueIn(report, "/h/1/a"), c.aAfter);
      EXPECT_EQ(ValueIn(report, "/h/1/b"), c.bAfter);
      queuedBytes += report.FlattenedSize64();
    }
    EXPECT_EQ(session.gateway->GetNumOutgoingBytes(), queuedBytes);
    EXPECT_FALSE(session.queue.ReplaceUnsentUpdate("/h/1/a", Value(3)))
        << "a purged update is not superseded: the next one goes as a new one";
  }

  // However much a client that does not read has queued, a purge looks at its newest Messages.
  for (uint32_t i = 0; i < 3 * ClientOutgoingQueue::kMaxQueuedMessagesScannedPerPurge; ++i) {
    session_.queue.SendReport(Report({{"/h/1/c", 1}}));
  }
  const ClientOutgoingQueue::PurgeScan scan = session_.queue.PurgeResults(nullptr);
  EXPECT_EQ(scan.numMessages, ClientOutgoingQueue::kMaxQueuedMessagesScannedPerPurge);
  EXPECT_EQ(session_.QueuedWhats().size(),
            2 * ClientOutgoingQueue::kMaxQueuedMessagesScannedPerPurge);
}

// '!PcD' removes the queued trees its request IDs match (those without an ID when it names
// none), and nothing else.
TEST_F(ClientOutgoingQueueTest, ATreePurgeRemovesTheTreesItsRequestIDsMatch) {
  for (const char* id : {"x1", "y1", ""}) {
    const MessageRef tree = GetMessageFromPool(STORAGE_RESULT_DATATREES);
    if (id[0] != '\0') {
      ASSERT_TRUE(tree->AddString(PR_NAME_TREE_REQUEST_ID, id).IsOK());
    }
    ASSERT_TRUE(session_.gateway->AddOutgoingMessage(tree).IsOK());
  }
  session_.queue.SendReport(Report({{"/h/1/a", 1}}));
  Queue<StringMatcherRef> matchers;
  ASSERT_TRUE(matchers.AddTail(ObtainPooledStringMatcher("x*", true)).IsOK());
  ClientOutgoingQueue::PurgeScan scan = session_.queue.PurgeDataTrees(true, matchers);
  EXPECT_EQ(scan.numMessages, 4u);
  EXPECT_EQ(scan.numItems, 2u) << "one pattern compared with each tree that has an ID";
  EXPECT_EQ(session_.QueuedWhats(),
            (std::vector<uint32_t>{STORAGE_RESULT_DATATREES, STORAGE_RESULT_DATATREES,
                                   STORAGE_RESULT_DATAITEMS}));
  scan = session_.queue.PurgeDataTrees(false, Queue<StringMatcherRef>());
  EXPECT_EQ(session_.QueuedWhats(),
            (std::vector<uint32_t>{STORAGE_RESULT_DATATREES, STORAGE_RESULT_DATAITEMS}));
}

// A purge costs its client's address for every queued Message and item (or pattern compared) it
// looked at, though it queues nothing; a purge that looked at nothing costs nothing.
TEST_F(ClientOutgoingQueueTest, APurgeCostsWhatItLookedAt) {
  struct Case {
    const char* name;
    ClientOutgoingQueue::PurgeScan scan;
    uint64_t charge;
  };
  const Case cases[] = {
      {"nothing looked at", {0, 0}, 0},
      {"one Message", {1, 0}, ClientOutgoingQueue::kScanChargePerMessage},
      {"one item", {0, 1}, ClientOutgoingQueue::kScanChargePerItem},
      {"a full scan of many items",
       {ClientOutgoingQueue::kMaxQueuedMessagesScannedPerPurge, 1000000},
       ClientOutgoingQueue::kMaxQueuedMessagesScannedPerPurge *
               ClientOutgoingQueue::kScanChargePerMessage +
           1000000 * ClientOutgoingQueue::kScanChargePerItem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scan.GetCharge(), c.charge);
  }
  for (const char* id : {"x1", "y1"}) {
    const MessageRef tree = GetMessageFromPool(STORAGE_RESULT_DATATREES);
    ASSERT_TRUE(tree->AddString(PR_NAME_TREE_REQUEST_ID, id).IsOK());
    ASSERT_TRUE(session_.gateway->AddOutgoingMessage(tree).IsOK());
  }
  Queue<StringMatcherRef> matchers;
  ASSERT_TRUE(matchers.AddTail(ObtainPooledStringMatcher("z*", true)).IsOK());
  EXPECT_EQ(
      session_.queue.PurgeDataTrees(true, matchers).GetCharge(),
      2 * ClientOutgoingQueue::kScanChargePerMessage + 2 * ClientOutgoingQueue::kScanChargePerItem)
      << "a purge that removes nothing still pays for its scan";
}

// What waits behind the replies counts against the output limit: what would go beyond it is
// not kept, the queue stays over its limit (the session closes) until it is cleared, and the
// byte count follows every entry that leaves.
TEST_F(ClientOutgoingQueueTest, WhatWaitsBehindRepliesIsBoundedByTheOutputLimit) {
  const MessageRef other = GetMessageFromPool(kOtherSessionsMessage);
  ASSERT_TRUE(other->AddString("text", std::string(100, 'x').c_str()).IsOK());
  const uint64_t size = other->FlattenedSize64();
  session_.outputLimit = 3 * size;
  ASSERT_TRUE(session_.AddReply(kReplyA));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(session_.queue.KeepBehind(other, PendingReply::Kind::kMessageBehindReply));
  }
  EXPECT_EQ(session_.queue.GetNumBytesBehindReplies(), 3 * size);
  EXPECT_FALSE(session_.queue.IsOverLimit());

  EXPECT_FALSE(session_.queue.KeepBehind(other, PendingReply::Kind::kMessageBehindReply));
  EXPECT_TRUE(session_.queue.IsOverLimit());
  EXPECT_EQ(session_.numLimitExceeded, 1u);
  session_.queue.SendReport(Report({{"/h/1/a", 1}}));
  EXPECT_EQ(session_.queue.GetNumEntries(), 4u) << "nothing more is kept once over the limit";
  EXPECT_EQ(session_.numLimitExceeded, 1u);

  session_.repliesMayGo = true;
  (void)session_.queue.Advance();
  EXPECT_EQ(session_.queue.GetNumBytesBehindReplies(), 0u);
  EXPECT_EQ(session_.QueuedWhats().size(), 4u);
  EXPECT_TRUE(session_.queue.IsOverLimit());
  session_.queue.Clear();
  EXPECT_FALSE(session_.queue.IsOverLimit());
}

// The gateway's queue emptied (a connection that goes on from where it was) takes the index of
// what waited there, and leaves that of what waits behind a reply.
TEST_F(ClientOutgoingQueueTest, AnEmptiedGatewayQueueLeavesTheUpdatesBehindAReplyFindable) {
  session_.queue.SendReport(Report({{"/h/1/a", 1}}));
  ASSERT_TRUE(session_.AddReply(kReplyA));
  Message* behind = session_.Send(Report({{"/h/1/b", 1}}));
  ASSERT_EQ(session_.queue.GetNumUnsentUpdates(), 2u);
  session_.gateway->ClearOutgoingMessages();
  EXPECT_FALSE(session_.queue.ReplaceUnsentUpdate("/h/1/a", Value(2)));
  EXPECT_TRUE(session_.queue.ReplaceUnsentUpdate("/h/1/b", Value(2)));
  EXPECT_EQ(ValueIn(*behind, "/h/1/b"), 2);
}

}  // namespace
}  // namespace kit
