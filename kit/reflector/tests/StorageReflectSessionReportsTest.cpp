// How change reports reach a subscriber that does not keep up: queued as its own output, in
// order with everything else it is sent, each update kept unless superseded, open to the queue
// commands, and cut into Messages of bounded size. The sessions run in-process: what a session
// would send stays in its gateway's queue, so a subscriber here never reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/message/Message.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::StringsOf;
using storage_testing::TestStorageSession;
using Session = Ref<TestStorageSession>;

// A report as the subscriber reads it: the node's name (last clause) and its value "v", or
// "-" for a removal.
using Report = std::pair<std::string, int32_t>;

std::string LastClause(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The node updates and removals of the queued '!Pr2' Messages, in the order the client reads
// them (each Message's updates in field order, then its removals).
std::vector<Report> ReportsIn(const std::vector<MessageRef>& sent) {
  std::vector<Report> reports;
  for (const MessageRef& msg : sent) {
    if (msg->what != STORAGE_RESULT_DATAITEMS) continue;
    for (const std::string& name : storage_testing::FieldNamesOf(*msg)) {
      if (name == PR_NAME_REMOVED_DATAITEMS) continue;
      MessageRef payload;
      for (uint32_t i = 0; msg->FindMessage(String(name.c_str()), i, payload).IsOK(); ++i) {
        reports.emplace_back(LastClause(name), payload->GetInt32("v"));
      }
    }
    for (const std::string& removed : StringsOf(*msg, PR_NAME_REMOVED_DATAITEMS)) {
      reports.emplace_back(LastClause(removed), -1);
    }
  }
  return reports;
}

class StorageReflectSessionReportsTest : public ::testing::Test {
 protected:
  StorageReflectSessionReportsTest() { server_.SetLoggingEnabled(false); }
  ~StorageReflectSessionReportsTest() override { server_.Cleanup(); }

  Session Attach(const char* host) {
    Session session(new TestStorageSession(host));
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    return session;
  }

  // A subscriber to every client's nodes whose queued output is over its soft limit as soon as
  // anything is queued: it stands for a peer that stopped reading.
  Session AttachSlowSubscriber() {
    Session subscriber = Attach("10.9.9.9");
    subscriber->SetMaxReflectedOutgoingBytes(0);
    MessageRef subscribe = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
    EXPECT_TRUE(subscribe->AddBool("SUBSCRIBE:*", true).IsOK());
    EXPECT_TRUE(subscribe->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK());
    subscriber->Command(subscribe);
    EXPECT_TRUE(subscriber->TakeSent().empty());
    return subscriber;
  }

  // Ends the sessions, so that the next case of a table starts with an empty tree.
  bool Detach(std::initializer_list<Session> sessions) {
    for (const Session& session : sessions) server_.AddLameDuckSession(session);
    return server_.ClearLameDucks().IsOK();
  }

  // One '!Pc4' command writing value to each of paths (the same path may repeat).
  static MessageRef SetData(std::initializer_list<const char*> paths, int32_t value,
                            bool supersede = false) {
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (const char* path : paths) {
      EXPECT_TRUE(request->AddMessage(path, MakePayload(value)).IsOK());
    }
    if (supersede) {
      EXPECT_TRUE(request->AddInt32(PR_NAME_SETDATANODE_FLAGS,
                                    static_cast<int32_t>(1u << SETDATANODE_FLAG_SUPERSEDE))
                      .IsOK());
    }
    return request;
  }

  CompleteSetupSystem setup_;
  ReflectServer server_;
};

TEST_F(StorageReflectSessionReportsTest, ALaterPongReachesASlowSubscriberAfterTheReportsBeforeIt) {
  Session subscriber = AttachSlowSubscriber();
  Session writer = Attach("10.0.0.1");
  for (int32_t v = 1; v <= 3; ++v) writer->Command(SetData({"x"}, v));
  subscriber->Command(MakeCommand(STORAGE_COMMAND_PING));

  const std::vector<MessageRef> sent = subscriber->TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()->what, STORAGE_RESULT_PONG) << "nothing arrives after the pong";
  const std::vector<MessageRef> beforePong(sent.begin(), sent.end() - 1);
  EXPECT_EQ(ReportsIn(beforePong), (std::vector<Report>{{"x", 1}, {"x", 2}, {"x", 3}}))
      << "a client that uses a ping as a barrier has read every report before its pong";
}

struct UpdateCase {
  const char* name;
  bool oneCommand;  // all three writes in one '!Pc4', else one command each
  bool supersede;
  std::vector<Report> expected;
};

TEST_F(StorageReflectSessionReportsTest, ASlowSubscriberGetsEveryUpdateUnlessItsWriterSupersedes) {
  const UpdateCase cases[] = {
      {"separate commands", false, false, {{"x", 1}, {"x", 2}, {"x", 3}}},
      {"one command", true, false, {{"x", 1}, {"x", 2}, {"x", 3}}},
      {"separate superseding commands", false, true, {{"x", 3}}},
      {"one superseding command", true, true, {{"x", 3}}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session subscriber = AttachSlowSubscriber();
    Session writer = Attach("10.0.0.1");
    if (c.oneCommand) {
      MessageRef request = SetData({}, 0, c.supersede);
      for (int32_t v = 1; v <= 3; ++v) ASSERT_TRUE(request->AddMessage("x", MakePayload(v)).IsOK());
      writer->Command(request);
    } else {
      for (int32_t v = 1; v <= 3; ++v) writer->Command(SetData({"x"}, v, c.supersede));
    }
    EXPECT_EQ(ReportsIn(subscriber->TakeSent()), c.expected);
    ASSERT_TRUE(Detach({subscriber, writer}));
  }
}

TEST_F(StorageReflectSessionReportsTest, PurgeResultsDropsTheReportsQueuedForASlowSubscriber) {
  Session subscriber = AttachSlowSubscriber();
  Session writer = Attach("10.0.0.1");
  writer->Command(SetData({"x"}, 1));
  writer->Command(SetData({"x"}, 2));
  writer->Command(SetData({"y"}, 1));

  subscriber->Command(MakeCommand(STORAGE_COMMAND_PURGE_RESULTS, {"x"}));
  writer->Command(SetData({"z"}, 1));
  EXPECT_EQ(ReportsIn(subscriber->TakeSent()), (std::vector<Report>{{"y", 1}, {"z", 1}}))
      << "the reports of x were dropped, and none of them arrives later";

  writer->Command(SetData({"x"}, 3));
  subscriber->Command(MakeCommand(STORAGE_COMMAND_PURGE_RESULTS));
  writer->Command(SetData({"y"}, 2));
  EXPECT_EQ(ReportsIn(subscriber->TakeSent()), (std::vector<Report>{{"y", 2}}))
      << "without keys every queued report goes";
}

TEST_F(StorageReflectSessionReportsTest, ReportsOfLargeWritesAreCutIntoMessagesOfBoundedSize) {
  struct Case {
    const char* name;
    std::vector<const char*> paths;  // written in one command, 64 KiB each
  };
  const Case cases[] = {
      {"many nodes", std::vector<const char*>(40, nullptr)},
      {"one node many times", std::vector<const char*>(40, "same")},
  };
  const std::string filler(64 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session subscriber = AttachSlowSubscriber();
    Session writer = Attach("10.0.0.1");
    MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
    std::vector<Report> expected;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      const std::string path = c.paths[i] != nullptr ? c.paths[i] : "n" + std::to_string(i);
      MessageRef payload = MakePayload(static_cast<int32_t>(i));
      ASSERT_TRUE(payload->AddString("filler", filler.c_str()).IsOK());
      ASSERT_TRUE(request->AddMessage(String(path.c_str()), payload).IsOK());
      expected.emplace_back(path, static_cast<int32_t>(i));
    }
    writer->Command(request);

    const std::vector<MessageRef> sent = subscriber->TakeSent();
    EXPECT_GT(sent.size(), 1u);
    for (const MessageRef& msg : sent) {
      EXPECT_LE(msg->FlattenedSize64(), StorageReflectSession::kMaxPendingReportBytes)
          << "a report Message stays within the bound, far below a client's input limit";
    }
    EXPECT_EQ(ReportsIn(sent), expected) << "every update, in order";
    ASSERT_TRUE(Detach({subscriber, writer}));
  }
}

// However many Messages were queued since, the node's unsent report takes the newest value
// where it waits: what waits for a subscriber is bounded by the nodes it watches.
TEST_F(StorageReflectSessionReportsTest, ASupersedingUpdateReplacesItsNodesReportWhereverItWaits) {
  Session subscriber = AttachSlowSubscriber();
  Session writer = Attach("10.0.0.1");
  constexpr int32_t kNumRecent = 40;
  writer->Command(SetData({"old"}, 1));
  for (int32_t i = 0; i < kNumRecent; ++i) writer->Command(SetData({"recent"}, i));
  writer->Command(SetData({"recent"}, 100, true));
  writer->Command(SetData({"old"}, 2, true));

  std::vector<Report> expected{{"old", 2}};
  for (int32_t i = 0; i + 1 < kNumRecent; ++i) expected.emplace_back("recent", i);
  expected.emplace_back("recent", 100);
  EXPECT_EQ(ReportsIn(subscriber->TakeSent()), expected)
      << "old's report, 41 Messages back, and recent's newest were replaced where they waited";
}

// The sum of the flattened sizes of what session has queued now.
uint64_t SumOfQueued(const AbstractReflectSession& session) {
  uint64_t sum = 0;
  for (const MessageRef& msg : session.GetGateway()->GetOutgoingMessageQueue()) {
    if (msg) sum += msg->FlattenedSize64();
  }
  return sum;
}

TEST_F(StorageReflectSessionReportsTest,
       TheQueuedByteCountStaysExactThroughSupersedingWritesAndPurges) {
  Session subscriber = AttachSlowSubscriber();
  Session writer = Attach("10.0.0.1");
  const std::string filler(16 * 1024, 'x');
  const auto write = [&](const char* path, int32_t value, bool supersede) {
    MessageRef request = SetData({}, 0, supersede);
    MessageRef payload = MakePayload(value);
    ASSERT_TRUE(payload->AddString("filler", filler.c_str()).IsOK());
    ASSERT_TRUE(request->AddMessage(path, payload).IsOK());
    writer->Command(request);
  };
  for (int32_t i = 0; i < 300; ++i) {
    write("held", i, true);
    if (i % 7 == 0) write("other", i, false);
    if (i % 50 == 49) subscriber->Command(MakeCommand(STORAGE_COMMAND_PURGE_RESULTS, {"other"}));
    ASSERT_EQ(subscriber->GetGateway()->GetNumOutgoingBytes(), SumOfQueued(*subscriber))
        << "after write " << i;
  }
  EXPECT_LT(subscriber->GetGateway()->GetNumOutgoingBytes(), 8 * filler.size())
      << "one report of held and a few of other are queued";
}

TEST_F(StorageReflectSessionReportsTest, PurgesLookOnlyAtTheNewestQueuedMessages) {
  Session subscriber = AttachSlowSubscriber();
  Session writer = Attach("10.0.0.1");
  constexpr uint32_t kScanned = StorageReflectSession::kMaxQueuedMessagesScannedPerPurge;
  for (uint32_t i = 0; i < kScanned + 3; ++i) {
    writer->Command(SetData({"x"}, static_cast<int32_t>(i)));
  }
  subscriber->Command(MakeCommand(STORAGE_COMMAND_PURGE_RESULTS));
  EXPECT_EQ(ReportsIn(subscriber->TakeSent()), (std::vector<Report>{{"x", 0}, {"x", 1}, {"x", 2}}))
      << "the oldest reports lay beyond the purge's look and stay";
}

}  // namespace
}  // namespace kit
