// The storage session's command protocol, parameters, subscriptions and change reports, driven
// in-process: each session's "client" is the test, which hands it Messages as its gateway would
// and reads what it queued for sending.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterOperators.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using storage_testing::FieldNamesOf;
using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::StringsOf;
using storage_testing::TestStorageSession;
using Session = Ref<TestStorageSession>;
using Sent = std::vector<MessageRef>;

// The archive of a filter that accepts payloads whose int32 field "v" equals value.
MessageRef ValueFilterArchive(int32_t value) {
  // The filter compares with OP_EQUAL on int32 field "v", the field ValueOf reads back from report
  // payloads.
  return storage_testing::Int32FilterArchive("v", query_filter_operators::OP_EQUAL, value);
}

// '!Pc4' of nodes with payloads {"v": value}, optionally with "!SnQ4" flags.
MessageRef SetData(std::initializer_list<std::pair<const char*, int32_t>> nodes,
                   SetDataNodeFlags flags = SetDataNodeFlags()) {
  // Each pair becomes one Message field named by the path. The flags field is added only when some
  // bit is set, so an unflagged request carries no "!SnQ4".
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETDATA);
  for (const auto& [path, value] : nodes) EXPECT_TRUE(request->AddMessage(path, MakePayload(value)).IsOK());
  if (flags.AreAnyBitsSet()) {
    EXPECT_TRUE(request->AddInt32("!SnQ4", static_cast<int32_t>(flags.GetWord(0))).IsOK());
  }
  return request;
}

// '!Pc1' subscribing to pattern, with a filter archive when given.
MessageRef Subscribe(const char* pattern, const MessageRef& optFilterArchive = MessageRef(),
                     bool quiet = false) {
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  // The parameter name is "SUBSCRIBE:" followed by the pattern. Its value is the filter archive
  // when one is given, and otherwise a plain true bool.
  const String name = String("SUBSCRIBE:") + pattern;
  if (optFilterArchive) {
    EXPECT_TRUE(request->AddMessage(name, optFilterArchive).IsOK());
  } else {
    EXPECT_TRUE(request->AddBool(name, true).IsOK());
  }
  // "!SnQs" asks for no current data at subscribe time; a later test checks that it is never kept
  // among the session's parameters.
  if (quiet) {
    EXPECT_TRUE(request->AddBool("!SnQs", true).IsOK());
  }
  return request;
}

MessageRef Parameters(std::initializer_list<std::pair<const char*, int32_t>> fields) {
  // Each pair becomes an int32 field of a single SETPARAMETERS request.
  MessageRef request = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  for (const auto& [name, value] : fields) EXPECT_TRUE(request->AddInt32(name, value).IsOK());
  return request;
}

int32_t ValueOf(const Message& reply, const std::string& field, uint32_t index = 0) {
  MessageRef payload;
  // This gives -1 when the report lacks that field or item, and also when the payload lacks "v".
  if (reply.FindMessage(String(field), index, payload).IsError()) return -1;
  return payload->GetInt32("v", -1);
}

class StorageReflectSessionProtocolTest : public ::testing::Test {
 protected:
  // Server logging is off for every test here; tests that check log lines open their own
  // LogCapture.
  StorageReflectSessionProtocolTest() { server_.SetLoggingEnabled(false); }
  // Cleanup runs at the end of each test, while server_ still exists, for whatever sessions the
  // test left attached.
  ~StorageReflectSessionProtocolTest() override { server_.Cleanup(); }

  Session Attach(const char* host) {
    Session session(new TestStorageSession(host));
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    return session;
  }
  // Marking the session a lame duck and clearing lame ducks at once detaches it within the test,
  // so the checks that follow see the tree and tables it leaves behind.
  void Detach(const Session& session) {
    server_.AddLameDuckSession(session);
    ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  }
  static std::string PathIn(const Session& owner, const char* relative) {
    // This is the absolute path that reports use as field names for the owner's nodes.
    return owner->GetSessionRootPath().StdString() + "/" + relative;
  }
  // Every node of the tree whose subscriber table names session.
  std::vector<std::string> NodesCounting(uint32_t sessionID, const DataNode& node) {
    // The walk is depth first from node, listing a node's own path before those of its
    // descendants.
    std::vector<std::string> found;
    const ConstRef<SubscriberTable> table = DynamicCastRef<SubscriberTable>(node.GetSubscriberTable());
    if (table && table->Get(sessionID) != nullptr) {
      String path;
      (void)node.GetNodePath(path);
      found.push_back(path.StdString());
    }
    if (const DataNodeRefTable* children = node.GetChildren()) {
      for (auto it = children->GetIterator(); it.HasData(); ++it) {
        for (const std::string& path : NodesCounting(sessionID, *it.GetValue())) found.push_back(path);
      }
    }
    return found;
  }
  uint32_t CountOn(const Session& owner, const char* relative, const Session& subscriber) {
    const DataNodeRef node = owner->GetSessionNode()->GetDescendant(relative);
    // The result is 0 alike when the node is missing, has no subscriber table, or has no entry for
    // the subscriber.
    if (!node) return 0;
    const ConstRef<SubscriberTable> table = DynamicCastRef<SubscriberTable>(node->GetSubscriberTable());
    const uint32_t* count = table ? table->Get(subscriber->GetSessionID()) : nullptr;
    return count != nullptr ? *count : 0;
  }

  CompleteSetupSystem setup_;
  ReflectServer server_;
};

// ---- Dispatch ----

TEST_F(StorageReflectSessionProtocolTest, PingComesBackAsPongWithItsFields) {
  // The pong keeps both of the ping's fields, the "_miosp" int and the "tag" string, and adds none
  // of its own.
  Session client = Attach("10.0.0.1");
  MessageRef ping = MakeCommand(STORAGE_COMMAND_PING);
  ASSERT_TRUE(ping->AddInt32("_miosp", 7).IsOK());
  ASSERT_TRUE(ping->AddString("tag", "x").IsOK());
  client->Command(ping);
  const Sent sent = client->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_PONG);
  EXPECT_EQ(sent[0]->GetInt32("_miosp"), 7);
  EXPECT_EQ(FieldNamesOf(*sent[0]), (std::vector<std::string>{"_miosp", "tag"}));
}

TEST_F(StorageReflectSessionProtocolTest, ReservedCodesBounceAndTheNextCodeIsAUserMessage) {
  Session client = Attach("10.0.0.1");
  Session other = Attach("10.0.0.2");
  for (const uint32_t what : {0x21506330u /* !Pc0 */, 0x21506342u /* !PcB */,
                              0x21506345u /* !PcE */, 0x21506351u /* !PcQ */}) {
    // Each of these codes lies in the reserved range yet is answered as UNIMPLEMENTED. The reply
    // carries the very request object under "!Rjct", compared by pointer, and no other session
    // gets a copy.
    SCOPED_TRACE(what);
    const MessageRef request = MakeCommand(what);
    ASSERT_TRUE(request->AddInt32("x", 1).IsOK());
    client->Command(request);
    const Sent sent = client->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->what, STORAGE_RESULT_UNIMPLEMENTED);
    MessageRef rejected;
    ASSERT_TRUE(sent[0]->FindMessage("!Rjct", 0, rejected).IsOK());
    EXPECT_EQ(rejected.get(), request.get());
    EXPECT_TRUE(other->TakeSent().empty());
  }
  // The sender gets nothing back because it has not set "!Self"; only the other session receives
  // the message, unchanged.
  const MessageRef user = MakeCommand(0x21506352u /* !PcR */);
  client->Command(user);
  EXPECT_TRUE(client->TakeSent().empty());
  const Sent reflected = other->TakeSent();
  ASSERT_EQ(reflected.size(), 1u) << "the first code past the reserved range is routed";
  EXPECT_EQ(reflected[0].get(), user.get());
}

TEST_F(StorageReflectSessionProtocolTest, GuardedCommandsAreRefusedWithoutTheirPrivilege) {
  Session client = Attach("10.0.0.1");
  for (const uint32_t what : {STORAGE_COMMAND_KICK, STORAGE_COMMAND_FACTORY_A1,
                              STORAGE_COMMAND_FACTORY_A2, STORAGE_COMMAND_FACTORY_B1,
                              STORAGE_COMMAND_FACTORY_B2}) {
    // Even with a "*" key, each guarded command draws one ACCESSDENIED reply that holds the
    // request itself under "!Rjct".
    SCOPED_TRACE(what);
    const MessageRef request = MakeCommand(what, {"*"});
    client->Command(request);
    const Sent sent = client->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->what, STORAGE_RESULT_ACCESSDENIED);
    MessageRef rejected;
    ASSERT_TRUE(sent[0]->FindMessage("!Rjct", 0, rejected).IsOK());
    EXPECT_EQ(rejected.get(), request.get());
  }
  // A client cannot grant itself privileges.
  client->Command(Parameters({{"!Priv", -1}}));
  // The "!Priv" field is not stored, and a further KICK still draws its single refusal.
  EXPECT_FALSE(client->GetParameters().HasName("!Priv"));
  client->Command(MakeCommand(STORAGE_COMMAND_KICK, {"*"}));
  EXPECT_EQ(client->TakeSent().size(), 1u);
}

TEST_F(StorageReflectSessionProtocolTest, KickEndsTheOwnersOfMatchingNodesButNeverTheKicker) {
  // The "priv0" entry in the server's central state holds the kicker's address, and that entry
  // gives it the kick privilege checked just below.
  ASSERT_TRUE(server_.GetCentralState().AddString("priv0", "10.0.0.1").IsOK());
  Session kicker = Attach("10.0.0.1");
  Session withNode = Attach("10.0.0.2");
  Session withoutNode = Attach("10.0.0.3");
  ASSERT_TRUE(kicker->HasPrivilege(StorageReflectSession::PR_PRIVILEGE_KICK));
  kicker->Command(SetData({{"mine", 1}}));
  withNode->Command(SetData({{"a", 1}, {"b", 2}}));

  kicker->Command(MakeCommand(STORAGE_COMMAND_KICK));
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_TRUE(withNode->IsAttachedToServer()) << "no \"!SnKy\": nothing happens";

  LogCapture log;
  // The "*" key matches nodes under every session. withNode owns two matches but is kicked once,
  // and the kicker keeps its own "mine" node without being kicked. The debug line names each
  // session as address/session ID, and ClearLameDucks then lets the kicked session leave.
  kicker->Command(MakeCommand(STORAGE_COMMAND_KICK, {"*"}));
  EXPECT_TRUE(kicker->TakeSent().empty());
  const std::string line = "Session [10.0.0.1/" + kicker->GetSessionIDString().StdString() +
                           "] is kicking session [10.0.0.2/" +
                           withNode->GetSessionIDString().StdString() + "] off the server.";
  EXPECT_TRUE(log.Contains(LogLevel::Debug, line));
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_FALSE(withNode->IsAttachedToServer());
  EXPECT_TRUE(withoutNode->IsAttachedToServer()) << "its session node has no child";
  EXPECT_TRUE(kicker->IsAttachedToServer());
}

TEST_F(StorageReflectSessionProtocolTest, BatchRunsItsCommandsInOrderWithTheirReports) {
  Session client = Attach("10.0.0.1");
  Session other = Attach("10.0.0.2");
  const auto batchOfSetThenGet = [] {
    MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
    // The batch's items are all named "!SnKy" and run in order: set x, read x back, do nothing.
    EXPECT_TRUE(batch->AddMessage("!SnKy", SetData({{"x", 5}})).IsOK());
    EXPECT_TRUE(batch->AddMessage("!SnKy", MakeCommand(STORAGE_COMMAND_GETDATA, {"x"})).IsOK());
    EXPECT_TRUE(batch->AddMessage("!SnKy", MakeCommand(STORAGE_COMMAND_NOOP)).IsOK());
    return batch;
  };
  client->Command(batchOfSetThenGet());
  EXPECT_TRUE(client->TakeSent().empty()) << "'!Pc5' leaves a client's own nodes out";
  // Another session's GETDATA shows that the batch's SETDATA took effect, although its writer saw
  // nothing.
  other->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"x"}));
  Sent sent = other->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ValueOf(*sent[0], PathIn(client, "x")), 5);

  client->Command(Parameters({{"!Self", 1}}));
  client->Command(batchOfSetThenGet());
  sent = client->TakeSent();
  ASSERT_EQ(sent.size(), 1u) << "with \"!Self\" the data just set comes back";
  EXPECT_EQ(ValueOf(*sent[0], PathIn(client, "x")), 5);
}

// Builds a batch nested `levels` deep with a ping at the bottom.
MessageRef NestedBatch(uint32_t levels) {
  MessageRef inner = MakeCommand(STORAGE_COMMAND_PING);
  EXPECT_TRUE(inner->AddInt32("depth", static_cast<int32_t>(levels)).IsOK());
  // Each pass wraps the previous message in one more BATCH. NestedBatch(0) is therefore the bare
  // ping, and NestedBatch(n) has n batches above it, with n also recorded in the ping's "depth".
  for (uint32_t i = 0; i < levels; ++i) {
    MessageRef outer = MakeCommand(STORAGE_COMMAND_BATCH);
    EXPECT_TRUE(outer->AddMessage("!SnKy", inner).IsOK());
    inner = outer;
  }
  return inner;
}

TEST_F(StorageReflectSessionProtocolTest, BatchesNestUpToTheLimitAndDeeperOnesAreBounced) {
  Session client = Attach("10.0.0.1");
  const uint32_t limit = StorageReflectSession::kMaxBatchNestingDepth;
  // At exactly kMaxBatchNestingDepth levels the innermost ping still runs, and its pong is the
  // only reply.
  client->Command(NestedBatch(limit));
  Sent sent = client->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_PONG) << "32 levels are carried out";

  LogCapture log;
  log.SilenceConsole();
  // One level more draws a single UNIMPLEMENTED reply holding a batch under "!Rjct", plus a debug
  // line. The log is kept off the console only.
  client->Command(NestedBatch(limit + 1));
  sent = client->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_UNIMPLEMENTED) << "the 33rd level is refused";
  MessageRef rejected;
  ASSERT_TRUE(sent[0]->FindMessage("!Rjct", 0, rejected).IsOK());
  EXPECT_EQ(rejected->what, STORAGE_COMMAND_BATCH);
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "batch nested deeper than 32 levels"));

  // A peer's thousands of levels cost no more than 32 calls deep.
  client->Command(NestedBatch(1000));
  sent = client->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_UNIMPLEMENTED);
  // A two-level batch right after the refusal runs normally, so the refusal left no depth count
  // behind.
  client->Command(NestedBatch(2));
  EXPECT_EQ(client->TakeSent().size(), 1u) << "the depth count is back to 0";
}

TEST_F(StorageReflectSessionProtocolTest, NoOpDoesNothing) {
  Session client = Attach("10.0.0.1");
  Session other = Attach("10.0.0.2");
  // A NOOP, even with keys, sends nothing to the sender or to any other session.
  client->Command(MakeCommand(STORAGE_COMMAND_NOOP, {"*"}));
  EXPECT_TRUE(client->TakeSent().empty());
  EXPECT_TRUE(other->TakeSent().empty());
}

// ---- User messages ----

TEST_F(StorageReflectSessionProtocolTest, UserMessagesCarryTheSendersSessionID) {
  Session sender = Attach("10.0.0.1");
  Session receiver = Attach("10.0.0.2");
  MessageRef withSession = GetMessageFromPool(1234);
  // The forged "session" field is replaced with the sender's own session ID string.
  ASSERT_TRUE(withSession->AddString("session", "999").IsOK());
  sender->Command(withSession);
  Sent sent = receiver->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(StringsOf(*sent[0], "session"), std::vector<std::string>{sender->GetSessionIDString().StdString()});

  sender->Command(GetMessageFromPool(1234));
  sent = receiver->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]->HasName("session")) << "no field is added";
}

TEST_F(StorageReflectSessionProtocolTest, UserMessagesGoToTheOwnersOfTheNodesTheyName) {
  Session sender = Attach("10.0.0.1");
  Session owner = Attach("10.0.0.2");
  Session bystander = Attach("10.0.0.3");
  // The owner holds a and b. The sender's own a matches "*" too, but it is skipped until the
  // sender sets "!Self".
  owner->Command(SetData({{"a", 1}, {"b", 2}}));
  sender->Command(SetData({{"a", 3}}));

  MessageRef msg = GetMessageFromPool(1234);
  // A "!SnKy" string on a user message names the nodes whose owners receive it. The owner gets one
  // copy for each of its two matching nodes.
  ASSERT_TRUE(msg->AddString("!SnKy", "*").IsOK());
  sender->Command(msg);
  const Sent sent = owner->TakeSent();
  EXPECT_EQ(sent.size(), 2u) << "once per matching node";
  if (!sent.empty()) {
    EXPECT_TRUE(sent[0]->HasName("!SnKy")) << "delivered unchanged";
  }
  EXPECT_TRUE(bystander->TakeSent().empty()) << "it owns no node";
  EXPECT_TRUE(sender->TakeSent().empty()) << "not back to the sender without \"!Self\"";

  // With a filter, only the node it accepts.
  MessageRef filtered = GetMessageFromPool(1234);
  ASSERT_TRUE(filtered->AddString("!SnKy", "*").IsOK());
  // "!SnFl" carries a filter archive. With v == 2 only b passes, so the owner gets one copy.
  ASSERT_TRUE(filtered->AddMessage("!SnFl", ValueFilterArchive(2)).IsOK());
  sender->Command(filtered);
  EXPECT_EQ(owner->TakeSent().size(), 1u);

  sender->Command(Parameters({{"!Self", 1}}));
  // msg is sent again unchanged; now the sender's own node a counts as well, so one copy comes
  // back to it.
  sender->Command(msg);
  EXPECT_EQ(sender->TakeSent().size(), 1u) << "with \"!Self\" its own node counts too";
}

TEST_F(StorageReflectSessionProtocolTest, DefaultRouteThenReflectionThenNobody) {
  Session sender = Attach("10.0.0.1");
  Session owner = Attach("10.0.0.2");
  Session bystander = Attach("10.0.0.3");
  owner->Command(SetData({{"ansbase", 1}}));
  MessageRef route = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(route->AddString("!SnKy", "/*/*/ansbase").IsOK());
  sender->Command(route);
  EXPECT_TRUE(sender->TakeSent().empty());

  sender->Command(GetMessageFromPool(1234));
  EXPECT_EQ(owner->TakeSent().size(), 1u);
  EXPECT_TRUE(bystander->TakeSent().empty()) << "the default route names only the owner";

  // Removing the route brings back reflection to every other session.
  sender->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"!SnKy"}));
  sender->Command(GetMessageFromPool(1234));
  EXPECT_EQ(owner->TakeSent().size(), 1u);
  EXPECT_EQ(bystander->TakeSent().size(), 1u) << "reflected to every other session again";

  sender->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"!G2N"}));
  sender->Command(GetMessageFromPool(1234));
  EXPECT_EQ(bystander->TakeSent().size(), 1u) << "\"!G2N\" was never set: nothing to remove";
  (void)owner->TakeSent();
  // Setting "!G2N" and then removing it clears the reflect-to-others bit, so the next user message
  // reaches nobody. The earlier removal, made while "!G2N" was never set, had kept the bit on.
  sender->Command(Parameters({{"!G2N", 1}}));
  sender->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"!G2N"}));
  sender->Command(GetMessageFromPool(1234));
  EXPECT_TRUE(owner->TakeSent().empty());
  EXPECT_TRUE(bystander->TakeSent().empty()) << "the reflect-to-others bit is off";
}

// ---- Parameters ----

TEST_F(StorageReflectSessionProtocolTest, GetParametersGivesEveryFieldWithItsDefault) {
  Session client = Attach("10.0.0.1");
  MessageRef stored = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(stored->AddString("mine", "kept").IsOK());
  // The client stores an ordinary field and a "!Msv" of its own.
  ASSERT_TRUE(stored->AddString("!Msv", "forged").IsOK());
  client->Command(stored);
  const uint64_t before = GetWallClockMicros();
  client->Command(MakeCommand(STORAGE_COMMAND_GETPARAMETERS));
  const Sent sent = client->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const Message& reply = *sent[0];
  EXPECT_EQ(reply.what, STORAGE_RESULT_PARAMETERS);
  // "mine", the client's own field, comes first, followed by the session's values in a fixed
  // order. In the reply the session's "!Msv" replaces the client's, while the stored copy stays.
  // "!Self" is absent because it was never set.
  EXPECT_EQ(FieldNamesOf(reply),
            (std::vector<std::string>{"mine", "!G2N", "!N2G", "!Root", "!Msv", "!Mav", "!Mus",
                                      "!Mmx", "!Mup", "!Mct", "!Mcl", "!Mrt", "!Mns", "!Ssi"}));
  EXPECT_FALSE(reply.HasName("!Self"));
  EXPECT_TRUE(reply.GetBool("!G2N"));
  EXPECT_TRUE(reply.GetBool("!N2G"));
  EXPECT_EQ(StringsOf(reply, "!Root"), std::vector<std::string>{client->GetSessionRootPath().StdString()});
  EXPECT_EQ(StringsOf(reply, "!Msv"), std::vector<std::string>{"9.23"});
  EXPECT_EQ(reply.GetInt64("!Mav"), -1);
  EXPECT_EQ(reply.GetInt64("!Mus"), 0);
  EXPECT_EQ(reply.GetInt64("!Mmx"), -1);
  EXPECT_GE(reply.GetInt64("!Mup"), 0);
  // "!Mct" is no earlier than the clock read before the request, and "!Mcl" is within 14 hours and
  // one second of it. "!Mns" is 4294967295, the largest uint32 value.
  EXPECT_GE(reply.GetInt64("!Mct"), static_cast<int64_t>(before));
  EXPECT_LE(std::llabs(reply.GetInt64("!Mcl") - reply.GetInt64("!Mct")), 14LL * 3600 * 1000000 + 1000000);
  EXPECT_GT(reply.GetInt64("!Mrt"), 0);
  EXPECT_EQ(reply.GetInt64("!Mns"), 4294967295LL);
  EXPECT_EQ(reply.GetInt64("!Ssi"), static_cast<int64_t>(server_.GetServerSessionID()));
  EXPECT_TRUE(client->GetParameters().HasName("!Msv")) << "what the client stored stays stored";
}

TEST_F(StorageReflectSessionProtocolTest, SelfParameterRoundTrip) {
  Session client = Attach("10.0.0.1");
  const auto reply = [&] {
    client->Command(MakeCommand(STORAGE_COMMAND_GETPARAMETERS));
    const Sent sent = client->TakeSent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? GetMessageFromPool() : sent[0];
  };
  // Setting "!Self" to 0 still turns on kReflectToSelf, and GETPARAMETERS then shows "!Self" as a
  // bool true whatever value was sent.
  client->Command(Parameters({{"!Self", 0}}));
  EXPECT_NE(client->GetReflectFlags() & DumbReflectSession::kReflectToSelf, 0u) << "any value sets the bit";
  MessageRef parameters = reply();
  EXPECT_TRUE(parameters->HasName("!Self", TYPE_BOOL));
  EXPECT_TRUE(parameters->GetBool("!Self"));

  // REMOVEPARAMETERS takes patterns: "!S*" matches "!Self" and clears both the bit and the stored
  // parameter.
  client->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"!S*"}));
  EXPECT_EQ(client->GetReflectFlags() & DumbReflectSession::kReflectToSelf, 0u);
  parameters = reply();
  EXPECT_FALSE(parameters->HasName("!Self"));
  EXPECT_FALSE(client->GetParameters().HasName("!Self"));
}

TEST_F(StorageReflectSessionProtocolTest, SpecialParametersChangeTheSessionUntilRemoved) {
  Session client = Attach("10.0.0.1");
  // The session's gateway is a MessageIOGateway, and "!Enc" sets its outgoing encoding.
  auto* gateway = dynamic_cast<MessageIOGateway*>(client->GetGateway().get());
  ASSERT_NE(gateway, nullptr);

  // One request sets all three special parameters; "!Dsub" turns subscriptions off.
  client->Command(Parameters({{"!Enc", static_cast<int32_t>(MESSAGE_ENCODING_ZLIB_5)}, {"!MxUp", 7}, {"!Dsub", 1}}));
  EXPECT_EQ(gateway->GetOutgoingEncoding(), MESSAGE_ENCODING_ZLIB_5);
  EXPECT_EQ(client->GetMaxUpdateMessageItems(), 7u);
  EXPECT_FALSE(client->AreSubscriptionsEnabled());

  MessageRef mistyped = MakeCommand(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(mistyped->AddString("!Enc", "Enc9").IsOK());
  ASSERT_TRUE(mistyped->AddString("!MxUp", "3").IsOK());
  // With a string where an int32 is expected, "!Enc" falls back to the default encoding while
  // "!MxUp" keeps its earlier 7.
  client->Command(mistyped);
  EXPECT_EQ(gateway->GetOutgoingEncoding(), MESSAGE_ENCODING_DEFAULT) << "not int32: 'Enc0'";
  EXPECT_EQ(client->GetMaxUpdateMessageItems(), 7u) << "not int32: unchanged";

  client->Command(Parameters({{"!Enc", static_cast<int32_t>(MESSAGE_ENCODING_ZLIB_9)}, {"!N2G", 1}}));
  // Removing each special parameter restores its default: the default encoding, 50 update items
  // and subscriptions on. With "!N2G" removed, the flags keep only kClientToOthers.
  client->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"!Enc", "!MxUp", "!Dsub", "!N2G", "!Self"}));
  EXPECT_EQ(gateway->GetOutgoingEncoding(), MESSAGE_ENCODING_DEFAULT);
  EXPECT_EQ(client->GetMaxUpdateMessageItems(), 50u);
  EXPECT_TRUE(client->AreSubscriptionsEnabled());
  EXPECT_EQ(client->GetReflectFlags(), DumbReflectSession::kClientToOthers)
      << "removing a parameter that was never set changes nothing";

  // Setting "!N2G" again gives back the default flags. "a*b" and "ab" are ordinary parameters for
  // the pattern removal that follows.
  client->Command(Parameters({{"!N2G", 1}, {"a*b", 1}, {"ab", 1}}));
  EXPECT_EQ(client->GetReflectFlags(), DumbReflectSession::kDefaultReflectFlags);
  // The backslash escapes the star, so only "a*b" goes. "ab" stays, though an unescaped "a*b"
  // pattern would match it too.
  client->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"[", "a\\*b"}));
  EXPECT_FALSE(client->GetParameters().HasName("a*b")) << "an escaped pattern names one parameter";
  EXPECT_TRUE(client->GetParameters().HasName("ab"));
}

// ---- Subscriptions and change reports ----

TEST_F(StorageReflectSessionProtocolTest, SubscribingSendsTheCurrentDataUnlessQuiet) {
  Session writer = Attach("10.0.0.1");
  Session loud = Attach("10.0.0.2");
  Session quiet = Attach("10.0.0.3");
  // Of the writer's two nodes only ansbase/subs/a matches the subscription.
  writer->Command(SetData({{"ansbase/subs/a", 1}, {"ansbase/other", 2}}));

  // A loud subscription answers with one DATAITEMS message holding just the matching node, and the
  // pattern stays stored as a parameter.
  loud->Command(Subscribe("ansbase/subs/*"));
  Sent sent = loud->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_DATAITEMS);
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{PathIn(writer, "ansbase/subs/a")});
  EXPECT_TRUE(loud->GetParameters().HasName("SUBSCRIBE:ansbase/subs/*"));

  quiet->Command(Subscribe("ansbase/subs/*", MessageRef(), true));
  EXPECT_TRUE(quiet->TakeSent().empty()) << "\"!SnQs\": no current data";
  EXPECT_FALSE(quiet->GetParameters().HasName("!SnQs")) << "never stored";

  // The new node is reported to both subscribers with its path and value, quiet or not.
  writer->Command(SetData({{"ansbase/subs/b", 3}}));
  for (const Session& subscriber : {loud, quiet}) {
    sent = subscriber->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{PathIn(writer, "ansbase/subs/b")});
    EXPECT_EQ(ValueOf(*sent[0], PathIn(writer, "ansbase/subs/b")), 3);
  }

  // The same subscription again: no new count, but the current data once more.
  EXPECT_EQ(CountOn(writer, "ansbase/subs/a", loud), 1u);
  // Subscribing again with the same pattern keeps the count at 1 but sends the current data again,
  // now both a and b.
  loud->Command(Subscribe("ansbase/subs/*"));
  EXPECT_EQ(CountOn(writer, "ansbase/subs/a", loud), 1u);
  sent = loud->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetNumNames(), 2u);
}

TEST_F(StorageReflectSessionProtocolTest, FilteredSubscriptionSeesNodesLeaveAndReturn) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  const std::string path = PathIn(writer, "n");
  // The filter accepts only v == 1. Writing 2 reports nothing, 1 reports an update, 2 a removal, 3
  // nothing, 1 an update, and deleting the node a removal.
  subscriber->Command(Subscribe("n", ValueFilterArchive(1)));
  writer->Command(SetData({{"n", 2}}));
  EXPECT_TRUE(subscriber->TakeSent().empty()) << "a new node the filter refuses is not reported";
  writer->Command(SetData({{"n", 1}}));
  Sent sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ValueOf(*sent[0], path), 1);

  writer->Command(SetData({{"n", 2}}));
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{"!SnRd"}) << "leaving the filter is a removal";
  EXPECT_EQ(StringsOf(*sent[0], "!SnRd"), std::vector<std::string>{path});
  writer->Command(SetData({{"n", 3}}));
  EXPECT_TRUE(subscriber->TakeSent().empty()) << "matching neither before nor after";
  writer->Command(SetData({{"n", 1}}));
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ValueOf(*sent[0], path), 1) << "back in view: an update";

  writer->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"n"}));
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(StringsOf(*sent[0], "!SnRd"), std::vector<std::string>{path});
}

TEST_F(StorageReflectSessionProtocolTest, ChangingTheFilterReportsRemovalThenUpdate) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  writer->Command(SetData({{"n1", 1}, {"n2", 2}}));
  // A quiet, filtered subscription sends nothing at once.
  subscriber->Command(Subscribe("*", ValueFilterArchive(1), true));
  EXPECT_TRUE(subscriber->TakeSent().empty());

  // Now the filter wants 2: n1 leaves the subscriber's view, n2 enters it.
  subscriber->Command(Subscribe("*", ValueFilterArchive(2), true));
  // One message carries both changes, n1's removal under "!SnRd" ahead of n2's data. n1's count
  // stays 1 because only the filter changed.
  Sent sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FieldNamesOf(*sent[0]), (std::vector<std::string>{"!SnRd", PathIn(writer, "n2")}));
  EXPECT_EQ(StringsOf(*sent[0], "!SnRd"), std::vector<std::string>{PathIn(writer, "n1")});
  EXPECT_EQ(CountOn(writer, "n1", subscriber), 1u) << "a filter change keeps the count";

  // No filter at all: n1 is back.
  subscriber->Command(Subscribe("*", MessageRef(), true));
  // Dropping the filter brings n1 back into view, and a later write to n1 is reported.
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{PathIn(writer, "n1")});
  writer->Command(SetData({{"n1", 7}}));
  EXPECT_EQ(subscriber->TakeSent().size(), 1u);
}

// Within one batch, a write reported to its writer and then a filter change: the write's report
// reaches the client before what the change reports.
TEST_F(StorageReflectSessionProtocolTest, AWritesReportComesBeforeALaterFilterChangesInOneBatch) {
  Session client = Attach("10.0.0.1");
  // With "!Self" the client's own writes are reported to it, making it writer and subscriber at
  // once.
  client->Command(Parameters({{"!Self", 1}}));
  client->Command(SetData({{"x", 2}, {"z", 3}}));
  client->Command(Subscribe("*", ValueFilterArchive(2), true));
  EXPECT_TRUE(client->TakeSent().empty());

  // x is written; then the filter goes: z comes into view.
  MessageRef batch = MakeCommand(STORAGE_COMMAND_BATCH);
  ASSERT_TRUE(batch->AddMessage("!SnKy", SetData({{"x", 2}})).IsOK());
  ASSERT_TRUE(batch->AddMessage("!SnKy", Subscribe("*", MessageRef(), true)).IsOK());
  client->Command(batch);
  const Sent sent = client->TakeSent();
  // Two messages arrive, x's report first and z's second, following the order of the batch's
  // commands.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{PathIn(client, "x")});
  EXPECT_EQ(FieldNamesOf(*sent[1]), std::vector<std::string>{PathIn(client, "z")});
}

TEST_F(StorageReflectSessionProtocolTest, TwoSubscriptionsCountTwoUntilBothAreRemoved) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  writer->Command(SetData({{"x", 1}}));
  subscriber->Command(Subscribe("x", MessageRef(), true));
  subscriber->Command(Subscribe("/*/*/x", MessageRef(), true));
  subscriber->Command(Subscribe("*", MessageRef(), true));
  EXPECT_EQ(CountOn(writer, "x", subscriber), 2u) << "\"x\" and \"/*/*/x\" are one entry";

  subscriber->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:x"}));
  EXPECT_EQ(CountOn(writer, "x", subscriber), 1u);
  writer->Command(SetData({{"x", 2}}));
  EXPECT_EQ(subscriber->TakeSent().size(), 1u) << "one subscription still reports";

  // The escaped star names only the "*" subscription, which takes the count to 0.
  subscriber->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:\\*"}));
  EXPECT_EQ(CountOn(writer, "x", subscriber), 0u);
  writer->Command(SetData({{"x", 3}}));
  EXPECT_TRUE(subscriber->TakeSent().empty()) << "no subscription, no report";
  subscriber->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:/*/*/x"}));
  EXPECT_FALSE(subscriber->GetParameters().HasName("SUBSCRIBE:/*/*/x"));
  EXPECT_EQ(CountOn(writer, "x", subscriber), 0u) << "its entry had gone with \"SUBSCRIBE:x\"";
}

TEST_F(StorageReflectSessionProtocolTest, MaxUpdateItemsCutsThePendingReports) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  subscriber->Command(Subscribe("*", MessageRef(), true));
  // "!MxUp" 2 caps the items in each report message, so the three new nodes go out as a message of
  // two and then one of one, with c in the second.
  subscriber->Command(Parameters({{"!MxUp", 2}}));
  writer->Command(SetData({{"a", 1}, {"b", 2}, {"c", 3}}));
  const Sent sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->GetNumNames(), 2u);
  EXPECT_EQ(sent[1]->GetNumNames(), 1u);
  EXPECT_EQ(FieldNamesOf(*sent[1]), std::vector<std::string>{PathIn(writer, "c")});
}

TEST_F(StorageReflectSessionProtocolTest, SupersedeKeepsOnlyTheNewestUnsentUpdate) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  subscriber->Command(Subscribe("*", MessageRef(), true));
  const std::string path = PathIn(writer, "n");
  const auto threeWrites = [](SetDataNodeFlags flags) {
    // Three payloads go under "n" in one request. With SUPERSEDE only the newest, 3, is reported;
    // without it all three are, in order.
    MessageRef request = SetData({}, flags);
    for (int32_t v : {1, 2, 3}) EXPECT_TRUE(request->AddMessage("n", MakePayload(v)).IsOK());
    return request;
  };

  writer->Command(threeWrites(SetDataNodeFlags().WithBit(SETDATANODE_FLAG_SUPERSEDE)));
  Sent sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetMessageField(String(path), TYPE_MESSAGE)->GetNumItems(), 1u);
  EXPECT_EQ(ValueOf(*sent[0], path), 3);

  writer->Command(threeWrites(SetDataNodeFlags()));
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]->GetMessageField(String(path), TYPE_MESSAGE)->GetNumItems(), 3u);
  EXPECT_EQ(ValueOf(*sent[0], path, 0), 1);
  EXPECT_EQ(ValueOf(*sent[0], path, 2), 3);

  // An update already waiting in the outgoing queue (a slow client) is replaced as well, in
  // its place.
  writer->Command(SetData({{"n", 4}, {"m", 4}}));
  // This SUPERSEDE write replaces n in the report still queued and keeps m beside it, so a single
  // message goes out.
  writer->Command(SetData({{"n", 5}}, SetDataNodeFlags().WithBit(SETDATANODE_FLAG_SUPERSEDE)));
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ValueOf(*sent[0], path), 5);
  EXPECT_EQ(ValueOf(*sent[0], PathIn(writer, "m")), 4);
  EXPECT_EQ(sent[0]->GetMessageField(String(path), TYPE_MESSAGE)->GetNumItems(), 1u);
  // Here the queued report held only n, and it is replaced by one that carries 7.
  writer->Command(SetData({{"n", 6}}));
  writer->Command(SetData({{"n", 7}}, SetDataNodeFlags().WithBit(SETDATANODE_FLAG_SUPERSEDE)));
  sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 1u) << "no report Message is left empty in the queue";
  EXPECT_EQ(ValueOf(*sent[0], path), 7);
}

TEST_F(StorageReflectSessionProtocolTest, PendingUpdateThenRemovalArriveInTwoMessagesInOrder) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  subscriber->Command(Subscribe("*", MessageRef(), true));
  // Both before one flush: the removal meets the update still pending.
  ASSERT_TRUE(writer->SetDataNode("n", MakePayload(1)).IsOK());
  ASSERT_TRUE(writer->RemoveDataNodes("n").IsOK());
  writer->Command(MakeCommand(STORAGE_COMMAND_NOOP));
  const Sent sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ValueOf(*sent[0], PathIn(writer, "n")), 1);
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{PathIn(writer, "n")});
  EXPECT_EQ(FieldNamesOf(*sent[1]), std::vector<std::string>{"!SnRd"});
  EXPECT_EQ(StringsOf(*sent[1], "!SnRd"), std::vector<std::string>{PathIn(writer, "n")});
}

TEST_F(StorageReflectSessionProtocolTest, IndexChangesArriveAsIndexReports) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  subscriber->Command(Subscribe("list", MessageRef(), true));
  // A trailing "/" with ADD_TO_INDEX appends to the index of "list", which this write creates. The
  // subscriber gets DATAITEMS for the node and then INDEXUPDATED with one string under the node's
  // path.
  writer->Command(SetData({{"list/", 1}}, SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX)));
  const Sent sent = subscriber->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_DATAITEMS) << "the new \"list\" node";
  EXPECT_EQ(sent[1]->what, STORAGE_RESULT_INDEXUPDATED);
  EXPECT_EQ(StringsOf(*sent[1], PathIn(writer, "list").c_str()), std::vector<std::string>{"i0:I0"});
}

TEST_F(StorageReflectSessionProtocolTest, DisabledSubscriptionsKeepTheirCountsButReportNothing) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  writer->Command(SetData({{"x", 1}}));
  subscriber->Command(Subscribe("x", MessageRef(), true));
  // "!Dsub" silences reports while the count on x stays 1. Removing it sends no snapshot, and only
  // the next write is reported.
  subscriber->Command(Parameters({{"!Dsub", 1}}));
  writer->Command(SetData({{"x", 2}}));
  EXPECT_TRUE(subscriber->TakeSent().empty());
  EXPECT_EQ(CountOn(writer, "x", subscriber), 1u);
  subscriber->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"!Dsub"}));
  EXPECT_TRUE(subscriber->TakeSent().empty()) << "no new snapshot";
  writer->Command(SetData({{"x", 3}}));
  EXPECT_EQ(subscriber->TakeSent().size(), 1u);
}

TEST_F(StorageReflectSessionProtocolTest, OneCommandsReportsReachEverySubscriberInOneFlush) {
  Session writer = Attach("10.0.0.1");
  std::vector<Session> subscribers;
  for (const char* host : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    subscribers.push_back(Attach(host));
    subscribers.back()->Command(Subscribe("*", MessageRef(), true));
  }
  // Each subscriber gets both nodes in one message, and the shared state is no longer dirty once
  // the command returns.
  writer->Command(SetData({{"a", 1}, {"b", 2}}));
  for (const Session& subscriber : subscribers) {
    const Sent sent = subscriber->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->GetNumNames(), 2u);
  }
  EXPECT_FALSE(writer->GetSharedState()->IsDirty());
}

TEST_F(StorageReflectSessionProtocolTest, ADetachingSubscriberLeavesNoCountBehind) {
  Session writer = Attach("10.0.0.1");
  Session subscriber = Attach("10.0.0.2");
  writer->Command(SetData({{"x", 1}, {"y/z", 1}}));
  // The subscriber holds patterns of several depths, one of them filtered, with reports disabled.
  // x counts 2 because "*" and "x" both match it.
  subscriber->Command(Subscribe("*", MessageRef(), true));
  subscriber->Command(Subscribe("x", ValueFilterArchive(1), true));
  subscriber->Command(Subscribe("/*/*", MessageRef(), true));
  subscriber->Command(Subscribe("*/*", MessageRef(), true));
  subscriber->Command(Parameters({{"!Dsub", 1}}));
  writer->Command(SetData({{"later", 1}, {"y/later", 1}}));  // counted as they appear
  const uint32_t id = subscriber->GetSessionID();
  EXPECT_EQ(CountOn(writer, "x", subscriber), 2u);
  ASSERT_FALSE(NodesCounting(id, *writer->GetGlobalRoot()).empty());

  // After detaching, no node anywhere in the tree keeps an entry for its ID, and nodes written
  // afterwards get none.
  Detach(subscriber);
  EXPECT_EQ(NodesCounting(id, *writer->GetGlobalRoot()), std::vector<std::string>{});
  // New nodes do not bring it back either.
  writer->Command(SetData({{"after", 1}}));
  EXPECT_EQ(NodesCounting(id, *writer->GetGlobalRoot()), std::vector<std::string>{});
}

TEST_F(StorageReflectSessionProtocolTest, DepartingSessionsNodeIsReportedAsRemoved) {
  Session watcher = Attach("10.0.0.9");
  watcher->Command(Subscribe("/*/*", MessageRef(), true));
  Session leaving = Attach("10.0.0.1");
  Sent sent = watcher->TakeSent();
  ASSERT_EQ(sent.size(), 1u) << "the new session node, at once";
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{leaving->GetSessionRootPath().StdString()});
  const std::string path = leaving->GetSessionRootPath().StdString();
  Detach(leaving);
  sent = watcher->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(StringsOf(*sent[0], "!SnRd"), std::vector<std::string>{path});
}

}  // namespace
}  // namespace kit
