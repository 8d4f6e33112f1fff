/*
 * Exercises a storage reflect session against an in-process ReflectServer whose event loop never
 * runs. A fixture attaches TestStorageSession objects with AddNewSession and detaches them through
 * the lame-duck list. Each test then drives a session directly, through SetDataNode, Command, and
 * the finder and walk methods, and inspects the shared node tree, the queued outgoing Messages and
 * captured log lines. The shared tree is looked up in the server's central state, so tests can
 * watch it appear on the first attach and vanish on the last detach. A derived fixture attaches
 * dormant peer connections to check how many receivers an incoming Message is priced for, with
 * table-driven cases labelled by SCOPED_TRACE.
 */
#include "kit/reflector/StorageReflectSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/QueryFilterOperators.h"
#include "kit/support/BitChord.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using storage_testing::FieldNamesOf;
using storage_testing::Int32FilterArchive;
using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::StringsOf;
using storage_testing::TestStorageSession;
using Session = Ref<TestStorageSession>;

// Storage sessions attached in-process to a server whose loop never runs: every call below
// happens on the test's thread, as it would on the server's.
class StorageReflectSessionTest : public ::testing::Test {
 protected:
  // Server logging is switched off for every test; the tests that check warnings read them through
  // a LogCapture instead.
  StorageReflectSessionTest() { server_.SetLoggingEnabled(false); }
  // Cleanup runs in the destructor body, before either member is destroyed; server_ is declared
  // after setup_, so server_ is also destroyed before setup_.
  ~StorageReflectSessionTest() override { server_.Cleanup(); }

  // The host text becomes the name of the host node above the session node. A failed add is only a
  // non-fatal failure here, and the session is returned either way, so later ASSERTs in the caller
  // report the real problem.
  Session Attach(const char* host = "10.1.1.1") {
    Session session(new TestStorageSession(host));
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    return session;
  }
  // Putting the session on the lame-duck list and clearing the list at once makes the whole detach
  // happen inside this call. The ASSERT can only return from this helper; the calling test carries
  // on after a failure.
  void Detach(const Session& session) {
    server_.AddLameDuckSession(session);
    ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  }
  // The shared state is found as a pointer stored under "srs_shared", index 0, of the
  // central-state Message. A missing field gives null, which is how the tests tell that no tree
  // exists.
  StorageSharedState* SharedStateInCentralState() {
    void* state = nullptr;
    return server_.GetCentralState().FindPointer("srs_shared", 0, state).IsOK()
               ? static_cast<StorageSharedState*>(state)
               : nullptr;
  }
  // Null until some session has attached, since the tree lives in the shared state.
  DataNode* Root() {
    StorageSharedState* state = SharedStateInCentralState();
    return state != nullptr ? &state->GetRoot() : nullptr;
  }
  // Static so that classes declared inside test bodies, such as Watcher, can call it without a
  // fixture object. A failed GetNodePath counts as a non-fatal failure and returns whatever the
  // path held.
  static std::string PathOf(const DataNode& node) {
    String path;
    EXPECT_TRUE(node.GetNodePath(path).IsOK());
    return path.StdString();
  }

  // Declared before server_, so it is built first and torn down last.
  CompleteSetupSystem setup_;
  ReflectServer server_;
};

// ---- Shared state, host and session nodes ----

TEST_F(StorageReflectSessionTest, SharedStateLivesFromTheFirstAttachToTheLastDetach) {
  EXPECT_EQ(SharedStateInCentralState(), nullptr);
  Session first = Attach();
  StorageSharedState* state = SharedStateInCentralState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(first->GetSharedState(), state);
  // A node written now lets the final checks show that the third session gets a new, empty tree
  // rather than the old one.
  ASSERT_TRUE(first->SetDataNode("a/b", MakePayload(1)).IsOK());

  Session second = Attach("10.2.2.2");
  EXPECT_EQ(second->GetSharedState(), state) << "one tree per server";
  Detach(first);
  // The tree outlives the first session only because the second is still attached.
  EXPECT_EQ(SharedStateInCentralState(), state) << "the second session still needs the tree";
  Detach(second);
  EXPECT_EQ(SharedStateInCentralState(), nullptr) << "the last detach deletes the tree";
  // The detached session no longer reports a shared-state pointer once the tree is gone.
  EXPECT_EQ(first->GetSharedState(), nullptr);

  Session third = Attach();
  ASSERT_NE(Root(), nullptr);
  // Only the third session's host node hangs below the new root.
  EXPECT_EQ(Root()->GetNumChildren(), 1u);
  EXPECT_EQ(third->GetSessionNode()->GetNumChildren(), 0u) << "a fresh, empty tree";
  // The third session uses the same host text as the first, so finding the first session's old
  // path would mean the old tree came back.
  EXPECT_FALSE(Root()->GetDescendant(("10.1.1.1/" + first->GetSessionIDString().StdString()).c_str()));
}

TEST_F(StorageReflectSessionTest, SessionNodeHangsBelowItsHostNodeAndNamesTheRootPath) {
  Session session = Attach("192.168.1.20");
  const std::string expected = "/192.168.1.20/" + session->GetSessionIDString().StdString();
  EXPECT_EQ(session->GetSessionRootPath().StdString(), expected);
  EXPECT_EQ(PathOf(*session->GetSessionNode()), expected);
  EXPECT_EQ(session->GetSessionNode()->GetDepth(), 2u);
}

TEST_F(StorageReflectSessionTest, SessionsOfOneHostShareTheHostNodeUntilTheLastLeaves) {
  Session a = Attach("10.0.0.1");
  Session b = Attach("10.0.0.1");
  Session other = Attach("10.0.0.2");
  // Held as a Ref so that its identity can still be compared after a session detaches.
  const DataNodeRef host = Root()->GetChild("10.0.0.1");
  ASSERT_TRUE(host);
  // Two sessions of the same host share this node; "other" has a host node of its own.
  EXPECT_EQ(host->GetNumChildren(), 2u);
  EXPECT_EQ(a->GetSessionNode()->GetParent(), host.get());
  EXPECT_EQ(b->GetSessionNode()->GetParent(), host.get());

  Detach(a);
  // The same object, not a new node, is still the child after a leaves.
  EXPECT_EQ(Root()->GetChild("10.0.0.1").get(), host.get()) << "the host node stays for b";
  EXPECT_EQ(host->GetNumChildren(), 1u);
  Detach(b);
  // The last session of a host takes the host node with it, while other hosts' nodes stay.
  EXPECT_FALSE(Root()->HasChild("10.0.0.1"));
  EXPECT_TRUE(Root()->HasChild("10.0.0.2"));
}

TEST_F(StorageReflectSessionTest, DuplicateSessionIDReplacesTheOldNodeCleanly) {
  Session a = Attach("10.0.0.1");
  // A session node left under the name the next session will use.
  Session next(new TestStorageSession("10.0.0.1"));
  // The host node made by a's attach, under which next will also be placed.
  const DataNodeRef host = Root()->GetChild("10.0.0.1");
  // A pooled node named with next's session ID string (payload value 9) is placed under the host
  // before next attaches, so AddNewSession meets a name that is already taken.
  const DataNodeRef stale = ObtainPooledDataNode(next->GetSessionIDString(), MakePayload(9));
  ASSERT_TRUE(host->PutChild(stale, nullptr, nullptr).IsOK());

  LogCapture log;
  // Keeps the expected warning off the console while still recording it.
  log.SilenceConsole();
  ASSERT_TRUE(server_.AddNewSession(next).IsOK());
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "Non-unique session id [" +
                                                 next->GetSessionIDString().StdString() +
                                                 "] being overwritten!"));
  // The new session gets a fresh node rather than adopting the stale one.
  EXPECT_NE(next->GetSessionNode().get(), stale.get());
  EXPECT_EQ(host->GetChild(next->GetSessionIDString()).get(), next->GetSessionNode().get());
  // The stale node is detached from the tree, so its parent pointer is cleared.
  EXPECT_EQ(stale->GetParent(), nullptr) << "the replaced node is out of the tree";

  // Detaching next removes only its own node; a's node under the same host stays.
  Detach(next);
  EXPECT_TRUE(host->HasChild(a->GetSessionIDString()));
  EXPECT_FALSE(host->HasChild(next->GetSessionIDString()));
}

TEST_F(StorageReflectSessionTest, DetachRemovesTheSubtreeAndReportsItToSubscribers) {
  // A subscriber's table on the departing node makes the removal reach its NodeChanged.
  struct Watcher : TestStorageSession {
    using TestStorageSession::TestStorageSession;
    // Only removals are recorded; other change flags are ignored.
    void NodeChanged(DataNode& node, const MessageRef&, NodeChangeFlags flags) override {
      if (flags.test(NODE_CHANGE_FLAG_REMOVED)) removed.push_back(PathOf(node));
    }
    std::vector<std::string> removed;
  };
  Ref<Watcher> watcher(new Watcher("10.9.9.9"));
  ASSERT_TRUE(server_.AddNewSession(watcher).IsOK());
  Session leaving = Attach("10.0.0.1");
  ASSERT_TRUE(leaving->SetDataNode("x", MakePayload(1)).IsOK());
  StorageReflectSession::NodePathMatcher everySessionNode;
  ASSERT_TRUE(everySessionNode.PutPathString("*/*", ConstQueryFilterRef()).IsOK());
  for (DataNode* node : {leaving->GetSessionNode().get()}) {
    // The one-element loop checks that the pattern counts the session node once before it is used.
    ASSERT_EQ(everySessionNode.CountMatchingEntries(*node, 0), 1u);
  }
  // Read before the detach, while the node still has a path in the tree.
  const std::string sessionPath = leaving->GetSessionRootPath().StdString();
  // Subscribed by hand, as a "SUBSCRIBE:" parameter will do it.
  ASSERT_TRUE(watcher->GetSubscriptions().PutPathsFromMatcher(everySessionNode).IsOK());
  // Held as a Ref so that the node can be examined after it has left the tree.
  const DataNodeRef sessionNode = leaving->GetSessionNode();
  // Asks the shared pool of subscriber tables for an empty table plus the watcher's ID with count
  // 1, and puts it on the session node by hand.
  sessionNode->SetSubscriberTable(watcher->GetSharedState()->GetSubscriberTables().GetWithPut(
      ConstSubscriberTableRef(), watcher->GetSessionID(), 1));

  Detach(leaving);
  // Only the session node carries the table, so its child "x", which is removed with it, reports
  // nothing.
  EXPECT_EQ(watcher->removed, std::vector<std::string>{sessionPath});
  EXPECT_EQ(sessionNode->GetParent(), nullptr);
  EXPECT_FALSE(sessionNode->GetSubscriberTable()) << "a node out of the tree has no subscribers";
}

// Records what the change hooks tell it about the nodes it subscribes to.
class RecordingSubscriber : public TestStorageSession {
 public:
  using TestStorageSession::TestStorageSession;
  // The path is built from depth 3, so entries read relative to the session node, e.g. "plain"
  // rather than the full path. Suffixes are appended in a fixed order: " removed", then "
  // supersede", then " new" when there was no old data.
  void NodeChanged(DataNode& node, const MessageRef& oldData, NodeChangeFlags flags) override {
    String path;
    (void)node.GetNodePath(path, 3);
    std::string entry = path.StdString();
    if (flags.test(NODE_CHANGE_FLAG_REMOVED)) entry += " removed";
    if (flags.test(NODE_CHANGE_FLAG_SUPERSEDE)) entry += " supersede";
    if (!oldData) entry += " new";
    changes.push_back(entry);
  }
  // Entries take the form "list i0:I0": the path from depth 3, the operation character, the
  // position and the child's name.
  void NodeIndexChanged(DataNode& node, char operation, uint32_t position,
                        const String& childName) override {
    String path;
    (void)node.GetNodePath(path, 3);
    indexChanges.push_back(path.StdString() + " " + operation + std::to_string(position) + ":" +
                           childName.StdString());
  }
  std::vector<std::string> changes;
  std::vector<std::string> indexChanges;
};

TEST_F(StorageReflectSessionTest, ChangesReachSubscribersThroughTheNodesTables) {
  Ref<RecordingSubscriber> subscriber(new RecordingSubscriber("10.9.9.9"));
  ASSERT_TRUE(server_.AddNewSession(subscriber).IsOK());
  // Subscribed by hand to every client node, as a "SUBSCRIBE:" parameter will do: nodes made from
  // now on count the subscription as they get their parent.
  ASSERT_TRUE(subscriber->GetSubscriptions().PutPathString("*/*/*", ConstQueryFilterRef()).IsOK());
  Session writer = Attach("10.0.0.1");

  // Each write below is chosen to show one way a change does or does not reach the subscriber.
  ASSERT_TRUE(writer->SetDataNode("plain", MakePayload(1)).IsOK());
  // The second write of "plain" has old data, so its entry reads "supersede" without "new".
  ASSERT_TRUE(writer->SetDataNode("plain", MakePayload(2), SetDataNodeFlags().WithBit(SETDATANODE_FLAG_SUPERSEDE)).IsOK());
  // A quiet write makes no entry at all.
  ASSERT_TRUE(writer->SetDataNode("quiet", MakePayload(3), SetDataNodeFlags().WithBit(SETDATANODE_FLAG_QUIET)).IsOK());
  ASSERT_TRUE(writer->SetDataNode("deep/er", MakePayload(4)).IsOK());
  ASSERT_TRUE(writer->SetDataNode("list/", MakePayload(5), SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX)).IsOK());
  // Removal reports the node with its old data, so the entry is " removed" without " new".
  ASSERT_TRUE(writer->RemoveDataNodes("plain").IsOK());
  EXPECT_EQ(subscriber->changes, (std::vector<std::string>{"plain new", "plain supersede", "deep new",
                                                           "list new", "plain removed"}));
  // "list/I0" itself is one level too deep for the subscription; the index of "list" is not.
  EXPECT_EQ(subscriber->indexChanges, std::vector<std::string>{"list i0:I0"});

  // The quiet node still received a subscriber table when it was made, which the next checks
  // confirm.
  const DataNodeRef quiet = writer->GetSessionNode()->GetChild("quiet");
  const ConstRef<SubscriberTable> table = DynamicCastRef<SubscriberTable>(quiet->GetSubscriberTable());
  ASSERT_TRUE(table) << "a quiet write still counts subscriptions";
  // The count is 1 because the subscriber holds one matching pattern.
  EXPECT_EQ(*table->Get(subscriber->GetSessionID()), 1u);
  // "deep" and "quiet" have equal tables, so they point at one shared object.
  EXPECT_EQ(writer->GetSessionNode()->GetChild("deep")->GetSubscriberTable().get(), table.get())
      << "equal tables are shared";

  // The writer does not hear of its own changes unless it reflects to itself.
  ASSERT_TRUE(writer->GetSubscriptions().PutPathString("*/*/*", ConstQueryFilterRef()).IsOK());
  ASSERT_TRUE(writer->SetDataNode("again", MakePayload(6)).IsOK());
  const ConstRef<SubscriberTable> both =
      DynamicCastRef<SubscriberTable>(writer->GetSessionNode()->GetChild("again")->GetSubscriberTable());
  ASSERT_TRUE(both);
  // The table on "again" counts both the subscriber and the writer.
  EXPECT_EQ(both->GetNumItems(), 2u);

  // Detaching the subscriber takes its ID out of every node's table.
  Detach(subscriber);
  const ConstRef<SubscriberTable> after =
      DynamicCastRef<SubscriberTable>(writer->GetSessionNode()->GetChild("again")->GetSubscriberTable());
  ASSERT_TRUE(after);
  // The writer's entry is kept while the subscriber's is gone.
  EXPECT_EQ(after->Get(subscriber->GetSessionID()), nullptr) << "a detached session leaves every table";
  // The subscriber was the only entry on "quiet", so the node is left with no table rather than an
  // empty one.
  EXPECT_FALSE(writer->GetSessionNode()->GetChild("quiet")->GetSubscriberTable());
}

// ---- Privileges ----

struct PrivilegeCase {
  const char* name;
  const char* host;
  // Each pair is a central-state field name and the host pattern stored under it.
  std::vector<std::pair<const char*, const char*>> centralState;  // field, pattern
  // Whether PR_NAME_PRIVILEGE_BITS should appear among the session's parameters.
  bool expectParameter;
  // An int32 bit mask; -1 stands for all 32 bits.
  int32_t expectedBits;
};

TEST_F(StorageReflectSessionTest, PrivilegesComeFromTheCentralStatePatterns) {
  const PrivilegeCase cases[] = {
      {"no privilege fields", "192.168.1.5", {}, false, 0},
      {"level 0 by address pattern", "192.168.1.5", {{"priv0", "192.168.*"}}, true, 1},
      {"pattern of another network", "10.0.0.5", {{"priv0", "192.168.*"}}, false, 0},
      {"level 3 grants every bit", "10.0.0.5", {{"priv3", "*"}}, true, -1},
      {"levels add up, later items tried", "10.0.0.5",
       {{"priv1", "1.2.3.4"}, {"priv1", "10.*"}, {"priv2", "10.0.0.5"}}, true, 6},
      {"IPv4-mapped text matched as dotted IPv4", "::ffff:10.0.0.7", {{"priv0", "10.0.0.7"}},
       true, 1},
      {"a host name is matched as it is", "studio-pc", {{"priv2", "studio-*"}}, true, 4},
  };
  for (const PrivilegeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the central state keeps one case's patterns from reaching the next session.
    server_.GetCentralState().Clear();
    for (const auto& [field, pattern] : c.centralState) {
      ASSERT_TRUE(server_.GetCentralState().AddString(field, pattern).IsOK());
    }
    Session session = Attach(c.host);
    int32_t bits = 0;
    const bool hasParameter =
        session->GetParameters().FindInt32(PR_NAME_PRIVILEGE_BITS, 0, bits).IsOK();
    EXPECT_EQ(hasParameter, c.expectParameter);
    if (hasParameter) { EXPECT_EQ(bits, c.expectedBits); }
    // All 32 bits are checked against expectedBits, so a case with no parameter expects
    // HasPrivilege to be false for every bit.
    for (int32_t bit = 0; bit < 32; ++bit) {
      EXPECT_EQ(session->HasPrivilege(bit), ((static_cast<uint32_t>(c.expectedBits) >> bit) & 1u) != 0)
          << "bit " << bit;
    }
    // Each case detaches its session, so the next case attaches a fresh one under the new
    // patterns.
    Detach(session);
  }
}

// ---- Writing nodes ----

TEST_F(StorageReflectSessionTest, SetDataNodeCreatesTheMissingNodesOfThePath) {
  Session session = Attach();
  const MessageRef payload = MakePayload(7);
  // One call makes "a", "b" and "c"; only the last node gets the payload.
  ASSERT_TRUE(session->SetDataNode("a/b/c", payload).IsOK());
  const DataNodeRef c = session->GetSessionNode()->GetDescendant("a/b/c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetData().get(), payload.get());
  // The intermediate "b" holds a Message with no fields, not a null reference.
  EXPECT_EQ(c->GetParent()->GetData()->GetNumNames(), 0u) << "intermediate nodes are empty";
  EXPECT_EQ(session->GetNodeCount(), 3u);

  // An overwrite keeps the same node object (c is still valid) and adds no node to the count.
  ASSERT_TRUE(session->SetDataNode("a/b/c", MakePayload(8)).IsOK());
  EXPECT_EQ(c->GetData()->GetInt32("v"), 8);
  EXPECT_EQ(session->GetNodeCount(), 3u);
  // A path starting with "/" returns OK but writes nothing: the session node keeps its single
  // child "a".
  EXPECT_TRUE(session->SetDataNode("/10.1.1.1/x", payload).IsOK()) << "absolute paths are ignored";
  // An empty path is accepted in the same way and also creates nothing.
  EXPECT_TRUE(session->SetDataNode("", payload).IsOK());
  EXPECT_EQ(session->GetSessionNode()->GetNumChildren(), 1u);
  // The doubled slash yields three levels, "p", an empty name and "q".
  ASSERT_TRUE(session->SetDataNode("p//q", payload).IsOK());
  EXPECT_TRUE(session->GetSessionNode()->GetDescendant("p//q")) << "an empty clause is a name";
}

TEST_F(StorageReflectSessionTest, NodeLimitLeavesAPartialCreationAndAnswersAccessDenied) {
  // The int32 under "!Mns" in central state sets the node limit seen by sessions attached
  // afterwards, here 2.
  ASSERT_TRUE(server_.GetCentralState().AddInt32("!Mns", 2).IsOK());
  Session session = Attach();
  EXPECT_EQ(session->GetNodeLimit(), 2u);
  // "a" and "b" use up both allowed nodes before "c" is refused; the nodes already made stay.
  EXPECT_EQ(session->SetDataNode("a/b/c", MakePayload(1)), AccessDenied);
  EXPECT_TRUE(session->GetSessionNode()->GetDescendant("a/b"));
  EXPECT_FALSE(session->GetSessionNode()->GetDescendant("a/b/c"));
  EXPECT_EQ(session->GetNodeCount(), 2u);
  // A write to an existing node adds no node, so the limit does not block it.
  EXPECT_TRUE(session->SetDataNode("a/b", MakePayload(2)).IsOK()) << "existing nodes still change";

  // Removing nodes makes room again.
  session->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"a"}));
  // Removing "a" also removes "b", bringing the count back to zero.
  EXPECT_EQ(session->GetNodeCount(), 0u);
  EXPECT_TRUE(session->SetDataNode("x/y", MakePayload(3)).IsOK());
}

// ---- Storage limits ----

TEST_F(StorageReflectSessionTest, StorageLimitsRefuseNodesBeyondTheSessionsNodeCount) {
  Session session = Attach();
  // The first member caps the session at 3 nodes, and the second leaves stored bytes unlimited.
  session->SetStorageLimits({3, StorageLedger::kUnlimited}, {});
  EXPECT_TRUE(session->SetDataNode("a/b", MakePayload(1)).IsOK());
  // "a/b" used two of the three nodes, so "c" is made and "d" is refused.
  EXPECT_EQ(session->SetDataNode("c/d", MakePayload(2)), AccessDenied);
  EXPECT_TRUE(session->GetSessionNode()->GetDescendant("c"))
      << "nodes made before the refusal stay";
  EXPECT_FALSE(session->GetSessionNode()->GetDescendant("c/d"));
  EXPECT_TRUE(session->SetDataNode("a/b", MakePayload(3)).IsOK()) << "existing nodes still change";

  // An ordered insert below "a" would be a fourth node, so it is refused as well.
  MessageRef insert = MakeCommand(STORAGE_COMMAND_INSERTORDEREDDATA, {"a"});
  ASSERT_TRUE(insert->AddMessage("x", MakePayload(4)).IsOK());
  session->Command(insert);
  EXPECT_EQ(session->GetSessionNode()->GetChild("a")->GetNumChildren(), 1u) << "no ordered child";

  session->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"c"}));
  // Removing "c" frees one node, which "e" then takes.
  EXPECT_TRUE(session->SetDataNode("e", MakePayload(5)).IsOK()) << "removing made room";
}

TEST_F(StorageReflectSessionTest, StorageLimitsRefuseBytesBeyondTheSessionsPayloadBytes) {
  // "small" is the flattened size of a one-field payload. "large" adds a string field, so it
  // flattens bigger, and swapping it in would exceed the limit.
  const uint64_t small = MakePayload(1)->FlattenedSize64();
  MessageRef large = MakePayload(2);
  ASSERT_TRUE(large->AddString("filler", "0123456789").IsOK());
  Session session = Attach();
  // Nodes unlimited, with bytes capped at three small payloads.
  session->SetStorageLimits({StorageLedger::kUnlimited, 3 * small}, {});

  struct Step {
    const char* name;
    const char* path;
    // A null payload makes the step send a REMOVEDATA command for the path instead of writing.
    MessageRef payload;  // null: remove path
    Status expected;
    // The session's stored-byte total expected after the step.
    uint64_t storedAfter;
  };
  // Tracing the steps: three writes reach 3*small, then a fourth write and the growth of "x" are
  // refused. A same-size overwrite of "x" stays at 3*small, removing "y" drops the total to
  // 2*small, and "w" then fits.
  const Step steps[] = {
      {"first", "x", MakePayload(1), StatusOK, small},
      {"second", "y", MakePayload(1), StatusOK, 2 * small},
      {"third fills the limit", "z", MakePayload(1), StatusOK, 3 * small},
      {"a fourth is refused", "w", MakePayload(1), AccessDenied, 3 * small},
      {"growing a node is refused", "x", large, AccessDenied, 3 * small},
      {"an overwrite of the same size is not", "x", MakePayload(7), StatusOK, 3 * small},
      {"a removal gives back its bytes", "y", MessageRef(), StatusOK, 2 * small},
      {"which the next write may take", "w", MakePayload(1), StatusOK, 3 * small},
  };
  for (const Step& step : steps) {
    if (step.payload) {
      EXPECT_EQ(session->SetDataNode(step.path, step.payload), step.expected) << step.name;
    } else {
      session->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {step.path}));
    }
    // Refused steps must leave the total unchanged, which this check catches.
    EXPECT_EQ(session->GetStoredBytes(), step.storedAfter) << step.name;
  }
  // The same-size overwrite really replaced "x"'s data.
  EXPECT_EQ(session->GetSessionNode()->GetChild("x")->GetData()->GetInt32("v"), 7);
}

TEST_F(StorageReflectSessionTest, RefusedWritesAreLoggedOnceASecondWithTheirCount) {
  // The fake clock runs in microseconds here, so 10*1000*1000 starts it at ten seconds, and the
  // later Advance moves it one second.
  orvane::testing::ScopedFakeClock clock(10 * 1000 * 1000);
  LogCapture log;
  log.SilenceConsole();
  Session session = Attach("10.3.3.3");
  // A node limit of 0 refuses every write, so each call below is an access denial.
  session->SetStorageLimits({0, StorageLedger::kUnlimited}, {});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(session->SetDataNode("n", MakePayload(i)), AccessDenied);
  // Ten refusals within the same second give a single warning.
  EXPECT_EQ(log.Count(LogLevel::Warning, "beyond a peer's storage limit"), 1u) << log.Dump();
  clock.Advance(1000 * 1000);
  // One second later, the next refusal logs again.
  EXPECT_EQ(session->SetDataNode("n", MakePayload(0)), AccessDenied);
  EXPECT_EQ(log.Count(LogLevel::Warning, "beyond a peer's storage limit"), 2u) << log.Dump();
  // The second warning carries the number of writes refused, here 10.
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "refused 10 writes")) << log.Dump();
  // Not a peer's connection: it has no address to name.
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "from a session of the server's own")) << log.Dump();
}

struct FlagWriteCase {
  const char* name;
  uint32_t flags;
  // Whether "n" is written before the flagged write is tried.
  bool nodeExists;
  Status expected;
  // Whether "n" ends up holding the flagged write's value 2.
  bool expectChanged;
};

TEST_F(StorageReflectSessionTest, NoCreateAndNoOverwriteRefuseWhatTheyGuard) {
  // No-create refuses only when the node is new, and no-overwrite only when it already exists; in
  // the other cases the write goes through.
  const FlagWriteCase cases[] = {
      {"no-create on a new node", 1u << SETDATANODE_FLAG_NO_CREATE, false, AccessDenied, false},
      {"no-create on an existing node", 1u << SETDATANODE_FLAG_NO_CREATE, true, StatusOK, true},
      {"no-overwrite on an existing node", 1u << SETDATANODE_FLAG_NO_OVERWRITE, true, AccessDenied,
       false},
      {"no-overwrite on a new node", 1u << SETDATANODE_FLAG_NO_OVERWRITE, false, StatusOK, true},
  };
  for (const FlagWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = Attach();
    if (c.nodeExists) { ASSERT_TRUE(session->SetDataNode("n", MakePayload(1)).IsOK()); }
    EXPECT_EQ(session->SetDataNode("n", MakePayload(2), SetDataNodeFlags::FromWord(c.flags)),
              c.expected);
    const DataNodeRef node = session->GetSessionNode()->GetChild("n");
    // True only if the node exists and holds the flagged write's value.
    EXPECT_EQ(node && node->GetData()->GetInt32("v") == 2, c.expectChanged);
    // Each case detaches its session so the next case starts with no "n".
    Detach(session);
  }
}

TEST_F(StorageReflectSessionTest, AddToIndexGeneratesNamesForAnEmptyLastClause) {
  Session session = Attach();
  const SetDataNodeFlags addToIndex = SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX);
  // An empty last clause makes the session generate a child name and add the child to "list"'s
  // index.
  ASSERT_TRUE(session->SetDataNode("list/", MakePayload(0), addToIndex).IsOK());
  ASSERT_TRUE(session->SetDataNode("list/", MakePayload(1), addToIndex).IsOK());
  const DataNodeRef list = session->GetSessionNode()->GetChild("list");
  ASSERT_TRUE(list && list->GetIndex());
  ASSERT_EQ(list->GetIndex()->GetNumItems(), 2u);
  // Generated names count up from the index position: "I0", then "I1".
  EXPECT_EQ((*list->GetIndex())[0]->GetNodeName(), "I0");
  EXPECT_EQ((*list->GetIndex())[1]->GetNodeName(), "I1");
  EXPECT_TRUE(session->IsIndexingPresent());
  // "list" plus its two indexed children.
  EXPECT_EQ(session->GetNodeCount(), 3u);

  // Naming an existing child with the flag does not overwrite it or index it a second time.
  ASSERT_TRUE(session->SetDataNode("list/I0", MakePayload(5), addToIndex).IsOK());
  EXPECT_EQ(list->GetChild("I0")->GetData()->GetInt32("v"), 0) << "an existing child is left alone";
  EXPECT_EQ(list->GetIndex()->GetNumItems(), 2u);

  const String before("I0");
  // The last argument names the sibling to insert before, so "first" takes position 0 ahead of
  // "I0".
  ASSERT_TRUE(session->SetDataNode("list/first", MakePayload(6), addToIndex, &before).IsOK());
  EXPECT_EQ((*list->GetIndex())[0]->GetNodeName(), "first");
}

// ---- "!SnQ4" ----

MessageRef RawFlagsRequest(uint32_t typeCode, std::vector<uint8_t> bytes) {
  // Builds a SETDATA request whose "!SnQ4" field holds the given bytes under the given type code,
  // for testing how raw forms of the flags are read.
  MessageRef request = GetMessageFromPool(STORAGE_COMMAND_SETDATA);
  EXPECT_TRUE(request->AddData("!SnQ4", typeCode, bytes.data(), static_cast<uint32_t>(bytes.size())).IsOK());
  return request;
}

struct FlagFormCase {
  const char* name;
  MessageRef request;
  uint32_t expected;
};

TEST_F(StorageReflectSessionTest, SetDataFlagsAreReadFromEveryFormOfTheRequest) {
  // An int32 value under "!SnQ4".
  const auto withInt32 = [](MessageRef msg, int32_t value) {
    EXPECT_TRUE(msg->AddInt32("!SnQ4", value).IsOK());
    return msg;
  };
  // A true bool under "!SnQ2", which on its own reads as 0x04.
  const auto withQuiet = [](MessageRef msg) {
    EXPECT_TRUE(msg->AddBool("!SnQ2", true).IsOK());
    return msg;
  };
  MessageRef chordRequest = GetMessageFromPool(STORAGE_COMMAND_SETDATA);
  // The flags stored as a flattened SetDataNodeFlags object.
  ASSERT_TRUE(chordRequest->AddFlat("!SnQ4", SetDataNodeFlags::FromWord(0x12)).IsOK());

  // Tracing the cases: an int32 of 0xFF is cut to 0x1F, its low five bits. In the byte forms the
  // first four bytes give a bit count and the next four a word, so a count of 3 keeps 0xFF's low
  // three bits (0x07), and a 64-bit set still yields the one word 0x01. Five bytes are too short
  // for a word, so that request falls back to its quiet bool (0x04). A string under the field
  // reads as no flags.
  const FlagFormCase cases[] = {
      {"int32 quiet and supersede", withInt32(GetMessageFromPool(), 0x14), 0x14},
      {"int32 bits above 4 ignored", withInt32(GetMessageFromPool(), 0xFF), 0x1F},
      {"bit set as raw data", RawFlagsRequest(TYPE_RAW_DATA, {5, 0, 0, 0, 0x14, 0, 0, 0}), 0x14},
      {"bit set as 'BTCH'", chordRequest, 0x12},
      {"bit set of 3 bits: higher bits clear", RawFlagsRequest(TYPE_BIT_CHORD, {3, 0, 0, 0, 0xFF, 0, 0, 0}), 0x07},
      {"bit set of 64 bits: one word read", RawFlagsRequest(TYPE_RAW_DATA, {64, 0, 0, 0, 0x01, 0, 0, 0}), 0x01},
      {"short bit set falls back to quiet", withQuiet(RawFlagsRequest(TYPE_RAW_DATA, {5, 0, 0, 0, 1})), 0x04},
      {"quiet alone", withQuiet(GetMessageFromPool()), 0x04},
      {"nothing", GetMessageFromPool(), 0},
      {"wrong type", [] { MessageRef m = GetMessageFromPool(); (void)m->AddString("!SnQ4", "x"); return m; }(), 0},
  };
  for (const FlagFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first word of the result is compared.
    EXPECT_EQ(StorageReflectSession::GetSetDataNodeFlagsFromRequest(*c.request).GetWord(0), c.expected);
  }
}

TEST_F(StorageReflectSessionTest, SetDataCommandWritesEveryMessageItemWithTheFlags) {
  Session session = Attach();
  MessageRef first = MakeCommand(STORAGE_COMMAND_SETDATA);
  // Each Message field of the command is a relative path to write.
  ASSERT_TRUE(first->AddMessage("n", MakePayload(1)).IsOK());
  ASSERT_TRUE(first->AddMessage("m/k", MakePayload(2)).IsOK());
  // The second "m/k" item is written after the first, so its value 3 is what remains.
  ASSERT_TRUE(first->AddMessage("m/k", MakePayload(3)).IsOK());
  // A field that is not a Message is not treated as a node, so "not" is never made.
  ASSERT_TRUE(first->AddString("not/a/node", "text").IsOK());
  session->Command(first);
  EXPECT_EQ(session->GetSessionNode()->GetDescendant("m/k")->GetData()->GetInt32("v"), 3)
      << "a later item overwrites an earlier one";
  EXPECT_FALSE(session->GetSessionNode()->HasChild("not"));

  MessageRef noOverwrite = MakeCommand(STORAGE_COMMAND_SETDATA);
  ASSERT_TRUE(noOverwrite->AddMessage("n", MakePayload(9)).IsOK());
  // The flags field makes the command's write of "n" refuse to overwrite, leaving value 1.
  ASSERT_TRUE(noOverwrite->AddFlat("!SnQ4", SetDataNodeFlags().WithBit(SETDATANODE_FLAG_NO_OVERWRITE)).IsOK());
  session->Command(noOverwrite);
  EXPECT_EQ(session->GetSessionNode()->GetChild("n")->GetData()->GetInt32("v"), 1);
  // The command queues nothing to send back to the session.
  EXPECT_TRUE(session->TakeSent().empty()) << "'!Pc4' has no reply";
}

// ---- Reading data ----

TEST_F(StorageReflectSessionTest, GetDataPagesResultsAtTheMaximumUpdateItems) {
  Session writer = Attach("10.0.0.1");
  Session reader = Attach("10.0.0.2");
  // 120 nodes named n000 to n119, so a reply split into pages of 50 gives 50, 50 and 20.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(writer->SetDataNode(String::Format("n%03d", i), MakePayload(i)).IsOK());
  }
  // A relative pattern searched from the reader's view, which reaches the writer's nodes as well.
  reader->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"*"}));
  const std::vector<MessageRef> sent = reader->TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  const uint32_t expectedSizes[] = {50, 50, 20};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]->what, STORAGE_RESULT_DATAITEMS);
    EXPECT_EQ(sent[i]->GetNumNames(), expectedSizes[i]) << "reply " << i;
  }
  const std::string prefix = writer->GetSessionRootPath().StdString();
  // Items come out in tree order, so the first page starts at n000 and the last page ends at n119.
  EXPECT_EQ(FieldNamesOf(*sent[0])[0], prefix + "/n000");
  EXPECT_EQ(FieldNamesOf(*sent[2]).back(), prefix + "/n119");
  MessageRef item;
  // The item under the full path carries the written payload.
  ASSERT_TRUE(sent[2]->FindMessage(String(prefix + "/n119"), 0, item).IsOK());
  EXPECT_EQ(item->GetInt32("v"), 119);
}

TEST_F(StorageReflectSessionTest, GetDataLeavesOutTheRequestersOwnNodesUnlessItIndexesOrReflects) {
  Session a = Attach("10.0.0.1");
  Session b = Attach("10.0.0.2");
  ASSERT_TRUE(a->SetDataNode("x", MakePayload(1)).IsOK());
  ASSERT_TRUE(b->SetDataNode("x", MakePayload(2)).IsOK());

  // By default a's own "x" is left out, so only b's node is returned.
  a->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"x"}));
  std::vector<MessageRef> sent = a->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FieldNamesOf(*sent[0]), std::vector<std::string>{b->GetSessionRootPath().StdString() + "/x"});

  // With kReflectToSelf set, a's own node is included, giving both "x" nodes.
  a->SetReflectFlags(a->GetReflectFlags() | DumbReflectSession::kReflectToSelf);
  a->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"x"}));
  sent = a->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetNumNames(), 2u);

  a->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"/*"}));
  sent = a->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FieldNamesOf(*sent[0]), (std::vector<std::string>{"/10.0.0.1", "/10.0.0.2"}));

  // No match means no DATAITEMS reply at all, not an empty one.
  a->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"nothing/here"}));
  EXPECT_TRUE(a->TakeSent().empty()) << "a request matching nothing sends nothing";
}

TEST_F(StorageReflectSessionTest, GetDataReportsOrderedIndexes) {
  Session writer = Attach("10.0.0.1");
  Session reader = Attach("10.0.0.2");
  const SetDataNodeFlags addToIndex = SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX);
  // Two indexed children, so the index report has two insert entries.
  ASSERT_TRUE(writer->SetDataNode("list/", MakePayload(0), addToIndex).IsOK());
  ASSERT_TRUE(writer->SetDataNode("list/", MakePayload(1), addToIndex).IsOK());
  reader->Command(MakeCommand(STORAGE_COMMAND_GETDATA, {"list"}));
  const std::vector<MessageRef> sent = reader->TakeSent();
  // The data items come first, then a separate index report.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->what, STORAGE_RESULT_DATAITEMS);
  EXPECT_EQ(sent[1]->what, STORAGE_RESULT_INDEXUPDATED);
  const std::string path = writer->GetSessionRootPath().StdString() + "/list";
  // The report for "list" is the string "c" followed by one "i<pos>:<name>" entry per indexed
  // child, in index order.
  EXPECT_EQ(StringsOf(*sent[1], path.c_str()), (std::vector<std::string>{"c", "i0:I0", "i1:I1"}));
}

TEST_F(StorageReflectSessionTest, GetDataTreesHonoursTheDepthLimit) {
  Session writer = Attach("10.0.0.1");
  Session reader = Attach("10.0.0.2");
  ASSERT_TRUE(writer->SetDataNode("tree", MakePayload(1)).IsOK());
  // Makes "tree/x" on the way to "tree/x/y", giving two levels below "tree".
  ASSERT_TRUE(writer->SetDataNode("tree/x/y", MakePayload(3)).IsOK());
  const std::string path = writer->GetSessionRootPath().StdString() + "/tree";

  struct DepthCase {
    const char* name;
    // The value -2 is a marker meaning the "!MDep" field is left out of the request.
    int32_t depth;  // -2: no "!MDep"
    bool expectKids;
    bool expectGrandKids;
  };
  const DepthCase cases[] = {
      {"depth 0: data only", 0, false, false},
      {"depth 1: children with their data only", 1, true, false},
      {"no depth: everything", -2, true, true},
      {"negative depth: everything", -5, true, true},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRef request = MakeCommand(STORAGE_COMMAND_GETDATATREES, {"tree"});
    // The "!TRid" string is copied back into the reply, as the check below shows.
    ASSERT_TRUE(request->AddString("!TRid", "r1").IsOK());
    // Depth 0 sends only "tree"'s data and depth 1 adds its children without grandchildren.
    // Leaving the field out or giving a negative value sends the whole subtree.
    if (c.depth != -2) { ASSERT_TRUE(request->AddInt32("!MDep", c.depth).IsOK()); }
    reader->Command(request);
    const std::vector<MessageRef> sent = reader->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->what, STORAGE_RESULT_DATATREES);
    EXPECT_EQ(StringsOf(*sent[0], "!TRid"), std::vector<std::string>{"r1"});
    MessageRef tree;
    ASSERT_TRUE(sent[0]->FindMessage(String(path), 0, tree).IsOK());
    MessageRef data;
    ASSERT_TRUE(tree->FindMessage("data", 0, data).IsOK());
    EXPECT_EQ(data->GetInt32("v"), 1);
    MessageRef kids;
    EXPECT_EQ(tree->FindMessage("kids", 0, kids).IsOK(), c.expectKids);
    // With no "kids" the deeper checks do not apply.
    if (!kids) continue;
    MessageRef x;
    ASSERT_TRUE(kids->FindMessage("x", 0, x).IsOK());
    EXPECT_TRUE(x->HasName("data"));
    // "x" has a "kids" entry only when the depth reaches "y".
    EXPECT_EQ(x->HasName("kids"), c.expectGrandKids);
  }

  // No keys and no "!TRid": the reply is still sent, with no fields.
  MessageRef withoutKeys = MakeCommand(STORAGE_COMMAND_GETDATATREES);
  reader->Command(withoutKeys);
  const std::vector<MessageRef> sent = reader->TakeSent();
  ASSERT_EQ(sent.size(), 1u) << "the reply goes out without keys too";
  EXPECT_EQ(sent[0]->GetNumNames(), 0u);
}

TEST_F(StorageReflectSessionTest, SavedTreesRestoreWithTheirOrder) {
  Session session = Attach();
  const SetDataNodeFlags addToIndex = SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX);
  ASSERT_TRUE(session->SetDataNode("src", MakePayload(1)).IsOK());
  ASSERT_TRUE(session->SetDataNode("src/plain/deep", MakePayload(2)).IsOK());
  // Two indexed children are added below "src" next to its plain child.
  ASSERT_TRUE(session->SetDataNode("src/", MakePayload(3), addToIndex).IsOK());
  ASSERT_TRUE(session->SetDataNode("src/", MakePayload(4), addToIndex).IsOK());
  // Moves "I1" before "I0", so the saved and copied trees must keep that reversed order.
  ASSERT_TRUE(session->ReorderDataNodes("src/I1", ConstQueryFilterRef(), "I0").IsOK());
  const DataNodeRef source = session->GetSessionNode()->GetChild("src");

  Message saved;
  // Saves "src"'s whole subtree, index order included, into a Message.
  ASSERT_TRUE(session->SaveNodeTree(saved, *source, StorageReflectSession::kUnlimitedDepth).IsOK());
  ASSERT_TRUE(session->RestoreNodeTree(saved, "restored", SetDataNodeFlags()).IsOK());
  ASSERT_TRUE(session->CopyNodeSubtree(*source, "copied", SetDataNodeFlags()).IsOK());

  for (const char* name : {"restored", "copied"}) {
    SCOPED_TRACE(name);
    const DataNodeRef copy = session->GetSessionNode()->GetChild(name);
    ASSERT_TRUE(copy);
    // The copies have different root names, so each side's own name hash is taken out of its
    // checksum before they are compared.
    EXPECT_EQ(copy->CalculateChecksum() - copy->GetNodeName().HashCode(),
              source->CalculateChecksum() - source->GetNodeName().HashCode());
    EXPECT_EQ(copy->GetDescendant("plain/deep")->GetData()->GetInt32("v"), 2);
    ASSERT_TRUE(copy->GetIndex());
    ASSERT_EQ(copy->GetIndex()->GetNumItems(), 2u);
    EXPECT_EQ((*copy->GetIndex())[0]->GetNodeName(), "I1");
    EXPECT_EQ((*copy->GetIndex())[1]->GetNodeName(), "I0");
  }

  // A target inside the source subtree is refused with BadArgument.
  EXPECT_EQ(session->CopyNodeSubtree(*source, "src/plain/again", SetDataNodeFlags()), BadArgument)
      << "a copy into its own source would never end";

  // The pruner leaves out any node whose path ends in "deep"; the rest of the tree is restored.
  const StorageReflectSession::NodePruner noDeepNodes = [](const String& path, const MessageRef&) {
    return !path.EndsWith("deep");
  };
  ASSERT_TRUE(session->RestoreNodeTree(saved, "pruned", SetDataNodeFlags(),
                                       StorageReflectSession::kUnlimitedDepth, &noDeepNodes)
                  .IsOK());
  EXPECT_TRUE(session->GetSessionNode()->GetDescendant("pruned/plain"));
  EXPECT_FALSE(session->GetSessionNode()->GetDescendant("pruned/plain/deep"));
}

// ---- Removing, inserting, reordering ----

TEST_F(StorageReflectSessionTest, RemoveDataWorksBelowTheSessionNodeOnly) {
  Session a = Attach("10.0.0.1");
  Session b = Attach("10.0.0.2");
  for (const char* path : {"k/one", "k/two", "keep"}) {
    // Both sessions get the same three paths, so a removal that crossed sessions would show up in
    // b.
    ASSERT_TRUE(a->SetDataNode(path, MakePayload(1)).IsOK());
    ASSERT_TRUE(b->SetDataNode(path, MakePayload(1)).IsOK());
  }
  // Even a pattern beginning with "/" removes only below a's session node: b's "k" keeps both
  // children.
  a->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"/k/*"}));
  EXPECT_EQ(a->GetSessionNode()->GetChild("k")->GetNumChildren(), 0u);
  // What is left of a is "k" and "keep".
  EXPECT_EQ(a->GetNodeCount(), 2u);
  EXPECT_EQ(b->GetSessionNode()->GetChild("k")->GetNumChildren(), 2u);

  ASSERT_TRUE(a->RemoveDataNodes("k").IsOK());
  EXPECT_EQ(a->GetSessionNode()->GetNumChildren(), 1u);
  // A malformed pattern is reported as an error rather than matching nothing.
  EXPECT_EQ(a->RemoveDataNodes("bad/[pattern").IsError(), true);
}

TEST_F(StorageReflectSessionTest, InsertOrderedDataInsertsBeforeTheNamedChildButNotTheFilters) {
  Session session = Attach();
  const SetDataNodeFlags addToIndex = SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX);
  // Gives "list" one indexed child, "I0", which the inserts are placed before.
  ASSERT_TRUE(session->SetDataNode("list/", MakePayload(0), addToIndex).IsOK());
  MessageRef request = MakeCommand(STORAGE_COMMAND_INSERTORDEREDDATA, {"list"});
  // Each Message field names the existing child to insert before; both new nodes go ahead of "I0",
  // in the order given.
  ASSERT_TRUE(request->AddMessage("I0", MakePayload(1)).IsOK());
  ASSERT_TRUE(request->AddMessage("I0", MakePayload(2)).IsOK());
  // An archive that builds no filter: the node is still matched, and the archive is no data.
  ASSERT_TRUE(request->AddMessage("!SnFl", GetMessageFromPool()).IsOK());
  session->Command(request);

  const DataNodeRef list = session->GetSessionNode()->GetChild("list");
  // Two inserts plus the original child.
  ASSERT_EQ(list->GetIndex()->GetNumItems(), 3u);
  EXPECT_EQ((*list->GetIndex())[0]->GetData()->GetInt32("v"), 1);
  EXPECT_EQ((*list->GetIndex())[1]->GetData()->GetInt32("v"), 2);
  EXPECT_EQ((*list->GetIndex())[2]->GetNodeName(), "I0");
  // "list" and its three children.
  EXPECT_EQ(session->GetNodeCount(), 4u);

  DataNodeRefTable created;
  // Run again, the same request makes two more children and lists them in "created"; the filter
  // archive is not counted among them.
  ASSERT_TRUE(session->InsertOrderedData(request, &created).IsOK());
  EXPECT_EQ(created.GetNumItems(), 2u);
}

TEST_F(StorageReflectSessionTest, ReorderDataMovesMatchingChildrenBeforeTheNamedSibling) {
  Session session = Attach();
  const SetDataNodeFlags addToIndex = SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->SetDataNode("list/", MakePayload(i), addToIndex).IsOK());
  MessageRef request = MakeCommand(STORAGE_COMMAND_REORDERDATA);
  // The field name selects the child to move and the string value names the sibling it goes
  // before.
  ASSERT_TRUE(request->AddString("list/I2", "I0").IsOK());
  session->Command(request);
  const Queue<DataNodeRef>& index = *session->GetSessionNode()->GetChild("list")->GetIndex();
  // Moving "I2" before "I0" gives the order I2, I0, I1.
  EXPECT_EQ(index[0]->GetNodeName(), "I2");
  EXPECT_EQ(index[1]->GetNodeName(), "I0");
  EXPECT_EQ(index[2]->GetNodeName(), "I1");
}

// ---- Dropping queued results ----

TEST_F(StorageReflectSessionTest, PurgeResultsDropsQueuedDataItemsOnly) {
  Session session = Attach();
  AbstractMessageIOGateway& gateway = *session->GetGateway();
  const Queue<MessageRef>& queue = gateway.GetOutgoingMessageQueue();
  // Queues one DATAITEMS Message, with two data items and two "!SnRd" strings, plus an
  // INDEXUPDATED Message that purging must not touch.
  const auto queueDataItems = [&] {
    MessageRef items = GetMessageFromPool(STORAGE_RESULT_DATAITEMS);
    EXPECT_TRUE(items->AddMessage("/h/1/a", MakePayload(1)).IsOK());
    EXPECT_TRUE(items->AddMessage("/h/1/b", MakePayload(2)).IsOK());
    EXPECT_TRUE(items->AddString("!SnRd", "/h/1/c").IsOK());
    EXPECT_TRUE(items->AddString("!SnRd", "/h/1/x/y").IsOK());
    EXPECT_TRUE(gateway.AddOutgoingMessage(items).IsOK());
    EXPECT_TRUE(gateway.AddOutgoingMessage(GetMessageFromPool(STORAGE_RESULT_INDEXUPDATED)).IsOK());
  };

  queueDataItems();
  // The keys "a,c" drop the "a" item and the "/h/1/c" string and leave the rest.
  session->Command(MakeCommand(STORAGE_COMMAND_PURGE_RESULTS, {"a,c"}));
  ASSERT_EQ(queue.GetNumItems(), 2u);
  EXPECT_EQ(FieldNamesOf(*queue[0]), (std::vector<std::string>{"/h/1/b", "!SnRd"}));
  EXPECT_EQ(StringsOf(*queue[0], "!SnRd"), std::vector<std::string>{"/h/1/x/y"});

  // With no keys every item goes, and a Message left with nothing is taken out of the queue.
  session->Command(MakeCommand(STORAGE_COMMAND_PURGE_RESULTS));
  ASSERT_EQ(queue.GetNumItems(), 1u) << "emptied messages leave the queue";
  EXPECT_EQ(queue[0]->what, STORAGE_RESULT_INDEXUPDATED);
  // Clears the leftovers so the filtered run starts from the same two queued Messages.
  gateway.ClearOutgoingMessages();

  // With a filter, only the items it accepts go.
  queueDataItems();
  MessageRef filtered = MakeCommand(STORAGE_COMMAND_PURGE_RESULTS, {"*"});
  // The filter accepts only the payload whose "v" is 2, so only item "b" is dropped.
  ASSERT_TRUE(filtered->AddMessage("!SnFl", Int32FilterArchive("v", query_filter_operators::OP_EQUAL, 2)).IsOK());
  session->Command(filtered);
  EXPECT_EQ(FieldNamesOf(*queue[0]), (std::vector<std::string>{"/h/1/a", "!SnRd"}));
}

TEST_F(StorageReflectSessionTest, PurgeDataTreesDropsQueuedTreesByRequestID) {
  Session session = Attach();
  AbstractMessageIOGateway& gateway = *session->GetGateway();
  const Queue<MessageRef>& queue = gateway.GetOutgoingMessageQueue();
  // Three trees: one without "!TRid", then "alpha" and "beta".
  for (const char* id : {"", "alpha", "beta"}) {
    MessageRef trees = GetMessageFromPool(STORAGE_RESULT_DATATREES);
    if (*id != '\0') { ASSERT_TRUE(trees->AddString("!TRid", id).IsOK()); }
    ASSERT_TRUE(gateway.AddOutgoingMessage(trees).IsOK());
  }
  // A DATAITEMS Message that the tree purges must leave in place.
  ASSERT_TRUE(gateway.AddOutgoingMessage(GetMessageFromPool(STORAGE_RESULT_DATAITEMS)).IsOK());

  // A purge without "!TRid" drops only the tree that has no ID.
  session->Command(MakeCommand(STORAGE_COMMAND_PURGE_DATATREES));
  ASSERT_EQ(queue.GetNumItems(), 3u) << "only the tree without an ID";
  MessageRef byID = MakeCommand(STORAGE_COMMAND_PURGE_DATATREES);
  // The pattern "a*" drops "alpha" and leaves "beta".
  ASSERT_TRUE(byID->AddString("!TRid", "a*").IsOK());
  session->Command(byID);
  ASSERT_EQ(queue.GetNumItems(), 2u);
  EXPECT_EQ(StringsOf(*queue[0], "!TRid"), std::vector<std::string>{"beta"});
}

// ---- The walk ----

struct VisitLog {
  std::vector<std::string> paths;
  // The marker -100 makes LogVisit return the visited node's depth; any other value is returned as
  // it is.
  int returnValue = -100;  // -100: the node's depth
};

// Records each visited path relative to the session node. Returning the node's own depth lets the
// walk continue as normal.
int LogVisit(StorageReflectSession&, DataNode& node, void* userData) {
  auto& log = *static_cast<VisitLog*>(userData);
  String path;
  (void)node.GetNodePath(path, 3);
  log.paths.push_back(path.StdString());
  // For example, "a/b" sits at depth 4 and so returns 4 by default.
  return log.returnValue == -100 ? static_cast<int>(node.GetDepth()) : log.returnValue;
}

struct WalkCase {
  const char* name;
  std::vector<const char*> patterns;
  std::vector<std::string> expected;
  // The value passed on to LogVisit for every visit.
  int returnValue;
};

TEST_F(StorageReflectSessionTest, TheWalkVisitsEachMatchingNodeOnceInTreeOrder) {
  Session session = Attach();
  // The last path creates a node literally named "e,f", to test escaped commas in patterns.
  for (const char* path : {"a/b", "a/c", "d/b", "e,f/b"}) {
    ASSERT_TRUE(session->SetDataNode(path, MakePayload(1)).IsOK());
  }
  // The session node is depth 2 and "a/b" depth 4. Returning -1 stops at once. Returning 3 still
  // lets the walk go on. Returning 2 skips the rest of "a"'s children, so "a/c" is missed.
  // Returning 1 skips everything else below the session node. A node matched by more than one
  // pattern is still visited once.
  const WalkCase cases[] = {
      {"one node by two patterns", {"a/*", "*/b"}, {"a/b", "a/c", "d/b", "e,f/b"}, -100},
      {"the same pattern twice over literals", {"a/b", "a,d/b"}, {"a/b", "d/b"}, -100},
      {"a literal list", {"d,a/b"}, {"d/b", "a/b"}, -100},
      {"an escaped comma is part of the name", {"e\\,f/b"}, {"e,f/b"}, -100},
      {"a node and its child", {"a", "a/b"}, {"a", "a/b"}, -100},
      {"-1 ends the walk", {"*/b"}, {"a/b"}, -1},
      {"the node's depth less one continues", {"*/b"}, {"a/b", "d/b", "e,f/b"}, 3},
      {"2 abandons the rest of the parent's children", {"*/*"}, {"a/b", "d/b", "e,f/b"}, 2},
      {"1 abandons the rest below the session node", {"*/*"}, {"a/b"}, 1},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    StorageReflectSession::NodePathMatcher matcher;
    // Every pattern of a case goes into one matcher, so overlapping patterns share a single walk.
    for (const char* pattern : c.patterns) ASSERT_TRUE(matcher.PutPathString(pattern, ConstQueryFilterRef()).IsOK());
    VisitLog log;
    log.returnValue = c.returnValue;
    // Walks from the session node with filters applied; the return value is the number of callback
    // calls.
    const uint32_t calls = matcher.DoTraversal(&LogVisit, *session, *session->GetSessionNode(), true, &log);
    EXPECT_EQ(log.paths, c.expected);
    EXPECT_EQ(calls, c.expected.size());
  }
}

TEST_F(StorageReflectSessionTest, TheWalkAppliesFiltersOnlyWhenAsked) {
  Session session = Attach();
  // Four nodes with "v" values 0 to 3.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(session->SetDataNode(String::Format("n%d", i), MakePayload(i)).IsOK());
  StorageReflectSession::NodePathMatcher matcher;
  const ConstQueryFilterRef belowTwo =
      GetGlobalQueryFilterFactory()->CreateQueryFilter(*Int32FilterArchive("v", query_filter_operators::OP_LESS, 2));
  ASSERT_TRUE(belowTwo);
  ASSERT_TRUE(matcher.PutPathString("*", belowTwo).IsOK());
  VisitLog filtered;
  // With filters applied, only n0 and n1 pass "v < 2".
  EXPECT_EQ(matcher.DoTraversal(&LogVisit, *session, *session->GetSessionNode(), true, &filtered), 2u);
  VisitLog unfiltered;
  // With filters ignored, all four nodes are visited.
  EXPECT_EQ(matcher.DoTraversal(&LogVisit, *session, *session->GetSessionNode(), false, &unfiltered), 4u);
}

// ---- Finding nodes and sessions ----

TEST_F(StorageReflectSessionTest, FindsNodesAndTheSessionsThatOwnThem) {
  Session a = Attach("10.0.0.1");
  Session b = Attach("10.0.0.2");
  Session c = Attach("10.0.0.3");
  ASSERT_TRUE(a->SetDataNode("ansbase/subs/s1", MakePayload(1)).IsOK());
  ASSERT_TRUE(b->SetDataNode("ansbase/subs/s1", MakePayload(2)).IsOK());
  ASSERT_TRUE(b->SetDataNode("ansbase/subs/s2", MakePayload(3)).IsOK());

  Queue<DataNodeRef> nodes;
  // The absolute pattern matches the "s" nodes under every session; c owns none, so three are
  // found, in tree order.
  ASSERT_TRUE(c->FindMatchingNodes("/*/*/ansbase/subs/*", ConstQueryFilterRef(), nodes).IsOK());
  ASSERT_EQ(nodes.GetNumItems(), 3u);
  EXPECT_EQ(PathOf(*nodes[0]), a->GetSessionRootPath().StdString() + "/ansbase/subs/s1");
  EXPECT_EQ(PathOf(*nodes[2]), b->GetSessionRootPath().StdString() + "/ansbase/subs/s2");
  nodes.Clear();
  // The relative pattern starts at b's own node, and the limit of 1 stops after the first match.
  ASSERT_TRUE(b->FindMatchingNodes("ansbase/subs/*", ConstQueryFilterRef(), nodes, 1).IsOK());
  EXPECT_EQ(nodes.GetNumItems(), 1u) << "relative patterns start at the own node; the limit holds";
  EXPECT_EQ(b->FindMatchingNode("ansbase/subs/s2", ConstQueryFilterRef())->GetData()->GetInt32("v"), 3);

  Hashtable<String, AbstractReflectSessionRef> owners;
  // Without the last flag, b's own session is left out, leaving a as the only owner.
  ASSERT_TRUE(b->FindMatchingSessions("ansbase/subs/*", ConstQueryFilterRef(), owners, false).IsOK());
  ASSERT_EQ(owners.GetNumItems(), 1u);
  EXPECT_EQ(*owners.GetFirstKey(), a->GetSessionIDString());
  owners.Clear();
  // With the flag, b is counted as an owner as well.
  ASSERT_TRUE(b->FindMatchingSessions("ansbase/subs/*", ConstQueryFilterRef(), owners, true).IsOK());
  EXPECT_EQ(owners.GetNumItems(), 2u);
  owners.Clear();
  // Both a and b are returned, and c itself is not.
  ASSERT_TRUE(c->FindMatchingSessions("", ConstQueryFilterRef(), owners, false).IsOK());
  EXPECT_EQ(owners.GetNumItems(), 2u) << "an empty pattern names every other session";
  // Of the sessions other than c, only a has an "ansbase" node.
  EXPECT_EQ(c->FindMatchingSession("ansbase", ConstQueryFilterRef(), false).get(), a.get());

  MessageRef note = GetMessageFromPool(0x6E6F7465);
  // The note goes to each owning session; the sender gets no copy.
  ASSERT_TRUE(c->SendMessageToMatchingSessions(note, "ansbase/subs/*", ConstQueryFilterRef(), false).IsOK());
  EXPECT_EQ(a->TakeSent().size(), 1u);
  // Delivery returns 2, which at depth 5 abandons the rest of the owner's "ansbase" subtree.
  EXPECT_EQ(b->TakeSent().size(), 1u) << "once per owner for nodes this deep";
  EXPECT_TRUE(c->TakeSent().empty());
  ASSERT_TRUE(c->SetDataNode("x", MakePayload(4)).IsOK());
  ASSERT_TRUE(c->SetDataNode("y", MakePayload(5)).IsOK());
  // c's "x" and "y" are each matched at depth 3, and each match delivers one copy.
  ASSERT_TRUE(a->SendMessageToMatchingSessions(note, "x,y", ConstQueryFilterRef(), false).IsOK());
  EXPECT_EQ(c->TakeSent().size(), 2u) << "once per matching node at depth 3";
  // A malformed pattern makes the send fail.
  EXPECT_EQ(c->SendMessageToMatchingSessions(note, "bad/[", ConstQueryFilterRef(), false).IsError(), true);
}

// ---- Statistics and the factory ----

TEST_F(StorageReflectSessionTest, StatisticsCountTheSessionsNodes) {
  Session session = Attach();
  ASSERT_TRUE(session->SetDataNode("a/b", MakePayload(1)).IsOK());
  uint32_t tables = 0;
  uint32_t nodes = 0;
  uint32_t bytes = 0;
  session->AccumulateStatistics(tables, nodes, bytes);
  // Three nodes are counted where two were written.
  EXPECT_EQ(nodes, 3u);
  EXPECT_GT(bytes, 0u);
  // The wildcard resolves to the first matching node under the session node, here "a/b".
  EXPECT_EQ(session->GetSessionSubtreeNode("a/*").get(),
            session->GetSessionNode()->GetDescendant("a/b").get());
}

// A storage session given a SignalMessageIOGateway in place of the standard one, so the factory's
// size limit can be tried on another kind of gateway.
class SignalGatewaySession : public StorageReflectSession {
 public:
  AbstractMessageIOGatewayRef CreateGateway() override {
    return AbstractMessageIOGatewayRef(new SignalMessageIOGateway());
  }
};

TEST_F(StorageReflectSessionTest, FactoryKeepsTheGatewayLimitUnlessOneIsSet) {
  StorageReflectSessionFactory factory;
  // The default 0xFFFFFFFF is the value read as "unlimited".
  EXPECT_EQ(factory.GetMaxIncomingMessageSize(), 0xFFFFFFFFu);
  const AbstractReflectSessionRef plain = factory.CreateSession("10.0.0.1", IPAddressAndPort());
  ASSERT_TRUE(plain);
  // The factory's sessions are storage sessions.
  EXPECT_TRUE(dynamic_cast<StorageReflectSession*>(plain.get()));
  EXPECT_FALSE(plain->GetGateway()) << "the server gives it the standard gateway later";

  // The "unlimited" value keeps the gateway's own 16 MiB.
  factory.SetMaxIncomingMessageSize(0xFFFFFFFF);
  SignalGatewaySession unaffected;
  // With the unlimited value nothing is applied, so even the signal gateway gives OK.
  EXPECT_TRUE(factory.ApplyMaxIncomingMessageSize(unaffected).IsOK());

  factory.SetMaxIncomingMessageSize(1000);
  const AbstractReflectSessionRef limited = factory.CreateSession("10.0.0.1", IPAddressAndPort());
  ASSERT_TRUE(limited);
  auto* gateway = dynamic_cast<MessageIOGateway*>(limited->GetGateway().get());
  ASSERT_NE(gateway, nullptr);
  // A real limit reaches the MessageIOGateway of sessions the factory creates.
  EXPECT_EQ(gateway->GetMaxIncomingMessageSize(), 1000u);

  SignalGatewaySession signalling;
  // The same limit cannot be applied to the signal gateway, so the factory answers BadObject.
  EXPECT_EQ(factory.ApplyMaxIncomingMessageSize(signalling), BadObject);
}

// ---- What a read is priced for ----

// Peer connections (dormant connect sessions: attached as peers, never connected), their flags
// and subscriptions as a case says; the writer is one of them.
class StorageReceiversTest : public StorageReflectSessionTest {
 protected:
  // Reflect flags are set before the session is added. Both times are TIME_NEVER, so the session
  // stays dormant while it counts as a peer connection. The subscription, when asked for, follows
  // the add.
  Session AttachPeer(uint32_t flags, bool subscribes) {
    Session session(new TestStorageSession("10.1.1.2"));
    session->SetReflectFlags(flags);
    EXPECT_TRUE(server_.AddNewDormantConnectSession(session, IPAddressAndPort(), TIME_NEVER,
                                                    TIME_NEVER).IsOK());
    EXPECT_TRUE(session->IsPeerConnection());
    if (subscribes) Subscribe(session);
    return session;
  }
  // Subscribes the way a client would, through a SETPARAMETERS command whose bool field name is
  // "SUBSCRIBE:" plus the pattern.
  static void Subscribe(const Session& session, const char* pattern = "*/*/levels") {
    const MessageRef params = GetMessageFromPool(STORAGE_COMMAND_SETPARAMETERS);
    ASSERT_TRUE(params->AddBool((std::string("SUBSCRIBE:") + pattern).c_str(), true).IsOK());
    session->Command(params);
  }
  static void Unsubscribe(const Session& session) {
    // Removes every parameter that matches "SUBSCRIBE:*", which ends all of the session's
    // subscriptions.
    session->Command(MakeCommand(STORAGE_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:*"}));
  }
};

// A node write reaches its subscribers, a user Message only the sessions that take others'
// Messages (or, broadcast, the peers that are no storage sessions): idle connections that do
// neither raise the most a Message may be priced for.
TEST_F(StorageReceiversTest, AMessageIsPricedForAtMostThePeersItsInputCanReach) {
  using D = DumbReflectSession;
  // Has the client-to-others bit only, so the peer sends to others but takes no Messages from
  // them.
  constexpr uint32_t kQuiet = D::kClientToOthers;  // sends to others, takes nothing from them
  struct Case {
    const char* name;
    uint32_t writerFlags;
    uint32_t numQuiet;        // other peers that neither subscribe nor take others' Messages
    uint32_t numSubscribers;  // other peers that subscribe, and take nothing else
    uint32_t numTaking;       // other peers that take others' Messages (the default flags)
    uint32_t numDumbPeers;    // peer connections that are no storage sessions
    uint32_t expected;
  };
  // Every count starts at 1 for the writer's own replies. Two subscribers give 1+2 = 3, one
  // subscriber and two taking peers give 1+1+2 = 4, and five default peers give 1+5 = 6. Two
  // non-storage peers give 1+2 = 3, but only while the writer has kClientToOthers; without it the
  // count stays at 1.
  const Case cases[] = {
      {"idle quiet peers: only the writer's own replies", kQuiet, 6, 0, 0, 0, 1},
      {"two subscribers among idle peers", kQuiet, 6, 2, 0, 0, 3},
      {"peers that take others' Messages are reachable", kQuiet, 3, 1, 2, 0, 4},
      {"default flags everywhere: every peer", D::kDefaultReflectFlags, 0, 0, 5, 0, 6},
      {"a broadcast reaches the peers that are no storage sessions", kQuiet, 4, 0, 0, 2, 3},
      {"without kClientToOthers no broadcast reaches them", D::kOthersToClient, 4, 0, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AbstractReflectSessionRef> peers;
    const Session writer = AttachPeer(c.writerFlags, false);
    for (uint32_t i = 0; i < c.numQuiet; ++i) peers.emplace_back(AttachPeer(kQuiet, false));
    for (uint32_t i = 0; i < c.numSubscribers; ++i) peers.emplace_back(AttachPeer(kQuiet, true));
    for (uint32_t i = 0; i < c.numTaking; ++i) {
      peers.emplace_back(AttachPeer(D::kDefaultReflectFlags, false));
    }
    for (uint32_t i = 0; i < c.numDumbPeers; ++i) {
      AbstractReflectSessionRef dumb(new DumbReflectSession());
      ASSERT_TRUE(server_.AddNewDormantConnectSession(dumb, IPAddressAndPort(), TIME_NEVER,
                                                      TIME_NEVER).IsOK());
      peers.push_back(dumb);
    }
    // The writer plus every other attached peer.
    const uint32_t numPeerConnections = 1 + static_cast<uint32_t>(peers.size());
    EXPECT_EQ(writer->GetMaxReceiversOfInput(numPeerConnections), c.expected);
    // Its gateway delivers what one copy fits: each Message is priced once parsed.
    EXPECT_EQ(writer->GetNumReceiversOfInput(numPeerConnections), 1u);
    // All of a case's peers are detached together so the next case starts with none.
    for (const AbstractReflectSessionRef& peer : peers) server_.AddLameDuckSession(peer);
    server_.AddLameDuckSession(writer);
    ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  }
}

// The counts follow subscriptions and flags as they come and go, and sessions as they leave.
TEST_F(StorageReceiversTest, TheReachablePeersFollowSubscriptionsFlagsAndDetaches) {
  constexpr uint32_t kQuiet = DumbReflectSession::kClientToOthers;
  const Session writer = AttachPeer(kQuiet, false);
  const Session subscriber = AttachPeer(kQuiet, false);
  const Session other = AttachPeer(kQuiet, false);
  // Two quiet peers that subscribe to nothing leave only the writer.
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 1u);

  Subscribe(subscriber);
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 2u);
  // A repeated identical subscription is counted once.
  Subscribe(subscriber);  // the same subscription again counts once
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 2u);
  Subscribe(writer);      // the writer's own subscription adds no other receiver
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 2u);

  // Letting "other" take others' Messages raises the count by one, and taking the flag away lowers
  // it again.
  other->SetReflectFlags(kQuiet | DumbReflectSession::kOthersToClient);
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 3u);
  other->SetReflectFlags(kQuiet);
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 2u);

  Unsubscribe(subscriber);
  // Without the subscription, only the writer counts.
  EXPECT_EQ(writer->GetMaxReceiversOfInput(3), 1u);

  Subscribe(subscriber);
  // A detached session drops out of the count at once, even while it is subscribed.
  Detach(subscriber);
  EXPECT_EQ(writer->GetMaxReceiversOfInput(2), 1u);
  // The writer itself is reachable by the others now: it subscribes.
  EXPECT_EQ(other->GetMaxReceiversOfInput(2), 2u);
}

// Once parsed, each Message is priced for the peer connections it really reaches, a node write
// or removal for one copy however many subscribe: a writer with default flags, two peers that
// subscribe to "/*/*/levels" (and take nothing else), two idle peers that take others'
// Messages and own a "mine" node each: five peer connections.
TEST_F(StorageReceiversTest, EachMessageIsPricedForThePeersItReallyReaches) {
  constexpr uint32_t kQuiet = DumbReflectSession::kClientToOthers;
  const Session writer = AttachPeer(DumbReflectSession::kDefaultReflectFlags, false);
  const Session subscribers[] = {AttachPeer(kQuiet, false), AttachPeer(kQuiet, false)};
  // Both subscribers watch "levels" under every session.
  for (const Session& subscriber : subscribers) Subscribe(subscriber, "/*/*/levels");
  const Session owners[] = {AttachPeer(DumbReflectSession::kDefaultReflectFlags, false),
                            AttachPeer(DumbReflectSession::kDefaultReflectFlags, false)};
  for (const Session& owner : owners) {
    // Each owner has a "mine" node for routed Messages to match.
    ASSERT_TRUE(owner->SetDataNode("mine", MakePayload(1)).IsOK());
  }
  constexpr uint32_t kNumPeerConnections = 5;
  // The writer, two subscribers and two owners, all five reachable.
  ASSERT_EQ(writer->GetMaxReceiversOfInput(kNumPeerConnections), 5u);

  // Builds a SETDATA command for one path, optionally with PR_NAME_SET_QUIETLY set.
  const auto write = [](const char* path, bool quiet) {
    MessageRef msg = MakeCommand(STORAGE_COMMAND_SETDATA);
    EXPECT_TRUE(msg->AddMessage(path, MakePayload(2)).IsOK());
    if (quiet) {
      EXPECT_TRUE(msg->AddBool(PR_NAME_SET_QUIETLY, true).IsOK());
    }
    return msg;
  };
  // Builds a user Message, optionally routed by PR_NAME_KEYS to the owners of matching nodes.
  const auto routed = [](const char* keys) {
    MessageRef msg = GetMessageFromPool(1234);
    if (keys != nullptr) {
      EXPECT_TRUE(msg->AddString(PR_NAME_KEYS, keys).IsOK());
    }
    return msg;
  };
  const MessageRef subscription = GetMessageFromPool(STORAGE_COMMAND_SETPARAMETERS);
  ASSERT_TRUE(subscription->AddBool("SUBSCRIBE:/*/*/levels", true).IsOK());
  struct Case {
    const char* name;
    bool levelsExists;  // the writer's "levels" node is there before the Message
    MessageRef msg;
    uint32_t expected;
  };
  // Writes, removals, pings, subscriptions and data requests are each priced at one copy however
  // many subscribe. A routed Message is priced for the owners its keys match, and one without
  // keys, like a batch, for all five.
  const Case cases[] = {
      {"a write nobody subscribes to", false, write("other", false), 1},
      {"a new node two peers subscribe to: one copy", false, write("levels", false), 1},
      {"a node two peers subscribe to: one copy", true, write("levels", false), 1},
      {"a node made on the way to the written one: one copy", false,
       write("levels/deeper", false), 1},
      {"below a subscribed node", true, write("levels/deeper", false), 1},
      {"a quiet write", true, write("levels", true), 1},
      {"a removal of a subscribed node: one copy", true,
       MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"levels"}), 1},
      {"a removal of an unsubscribed node", false,
       MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"other"}), 1},
      {"a ping", true, MakeCommand(STORAGE_COMMAND_PING), 1},
      {"a subscription", true, subscription, 1},
      {"a data request", true, MakeCommand(STORAGE_COMMAND_GETDATA, {"/*/*/*"}), 1},
      {"a user Message to the owners of matching nodes", false, routed("mine"), 2},
      {"a user Message to nodes nobody owns", false, routed("none"), 1},
      {"a user Message without a route: as many as may take it", false, routed(nullptr), 5},
      {"a batch: as many as may be reached", false, MakeCommand(STORAGE_COMMAND_BATCH), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer's "levels" node is made before the Message only where the case asks for it.
    if (c.levelsExists) {
      ASSERT_TRUE(writer->SetDataNode("levels", MakePayload(1)).IsOK());
    }
    ASSERT_TRUE(c.msg);
    EXPECT_EQ(writer->CountReceiversOf(*c.msg, kNumPeerConnections), c.expected);
    // "levels" is removed after every case so that the next one starts as its flag says.
    ASSERT_TRUE(writer->RemoveDataNodes("levels", ConstQueryFilterRef(), true).IsOK());
  }
}

// A writer pays, beyond the one copy, for the report it gets itself: of a node it subscribes to
// with kReflectToSelf, of the index it subscribes to (index reports reach the asker whatever its
// flags), of a removal in that index. Two other peers take others' Messages, so four could be
// reached.
TEST_F(StorageReceiversTest, AWriterIsPricedForTheReportsItGetsItself) {
  using D = DumbReflectSession;
  // Default flags plus reflecting to itself.
  constexpr uint32_t kSelf = D::kDefaultReflectFlags | D::kReflectToSelf;
  // Builds a SETDATA command, optionally with ADD_TO_INDEX set in the flags field.
  const auto write = [](const char* path, bool toIndex) {
    MessageRef msg = MakeCommand(STORAGE_COMMAND_SETDATA);
    EXPECT_TRUE(msg->AddMessage(path, MakePayload(2)).IsOK());
    if (toIndex) {
      const SetDataNodeFlags flags = SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX);
      EXPECT_TRUE(msg->AddFlat(PR_NAME_SETDATANODE_FLAGS, flags).IsOK());
    }
    return msg;
  };
  // An ordered insert of one child into the writer's "list".
  const auto insert = [] {
    MessageRef msg = MakeCommand(STORAGE_COMMAND_INSERTORDEREDDATA, {"list"});
    EXPECT_TRUE(msg->AddMessage("x", MakePayload(3)).IsOK());
    return msg;
  };
  struct Case {
    const char* name;
    uint32_t writerFlags;
    const char* writerSubscribes;  // nullptr: nothing
    MessageRef msg;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a write reflected to its writer on an existing node", kSelf, "/*/*/levels",
       write("levels", false), 2},
      {"the same write without kReflectToSelf", D::kDefaultReflectFlags, "/*/*/levels",
       write("levels", false), 1},
      {"a new node its writer subscribes to, reflected", kSelf, "/*/*/levels/new",
       write("levels/new", false), 2},
      {"a write its writer does not subscribe to", kSelf, "/*/*/other", write("levels", false), 1},
      {"an ordered insert in the index its writer subscribes to", D::kDefaultReflectFlags,
       "/*/*/list", insert(), 2},
      {"an ordered insert by a writer that subscribes to nothing", D::kDefaultReflectFlags, nullptr,
       insert(), 1},
      {"a write into the index its writer subscribes to", D::kDefaultReflectFlags, "/*/*/list",
       write("list/", true), 2},
      {"a write into a new index its writer subscribes to", D::kDefaultReflectFlags,
       "/*/*/levels/list", write("levels/list/", true), 2},
      {"a removal from the index its asker subscribes to", D::kDefaultReflectFlags, "/*/*/list",
       MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"list/*"}), 2},
      {"a removal from an index its asker does not subscribe to", D::kDefaultReflectFlags,
       "/*/*/levels", MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"list/*"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session writer = AttachPeer(c.writerFlags, false);
    const Session others[] = {AttachPeer(D::kDefaultReflectFlags, false),
                              AttachPeer(D::kDefaultReflectFlags, false)};
    // Every case starts with "levels", "list" and one indexed child under "list".
    ASSERT_TRUE(writer->SetDataNode("levels", MakePayload(1)).IsOK());
    ASSERT_TRUE(writer->SetDataNode("list", MakePayload(1)).IsOK());
    ASSERT_TRUE(writer
                    ->SetDataNode("list/", MakePayload(1),
                                  SetDataNodeFlags().WithBit(SETDATANODE_FLAG_ADD_TO_INDEX))
                    .IsOK());
    if (c.writerSubscribes != nullptr) Subscribe(writer, c.writerSubscribes);
    // The writer and the two other peers, all taking Messages.
    ASSERT_EQ(writer->GetMaxReceiversOfInput(3), 3u);
    ASSERT_TRUE(c.msg);
    // The pricing is 2 where the writer gets a report of its own on top of the one copy, and 1
    // otherwise.
    EXPECT_EQ(writer->CountReceiversOf(*c.msg, 3), c.expected);
    // All three sessions leave before the next case.
    for (const Session& other : others) server_.AddLameDuckSession(other);
    server_.AddLameDuckSession(writer);
    ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  }
}

// Pricing looks at a bounded number of nodes: a removal of more nodes than that, by an asker
// that subscribes to them with kReflectToSelf at the very last, is priced as though it got its
// report, without walking the rest.
TEST_F(StorageReceiversTest, APricingWalkEndsAtItsBoundAtTheMostTheMessageMayCost) {
  constexpr uint32_t kSelf = DumbReflectSession::kDefaultReflectFlags |
                             DumbReflectSession::kReflectToSelf;
  const Session writer = AttachPeer(kSelf, false);
  const Session other = AttachPeer(DumbReflectSession::kDefaultReflectFlags, false);
  // Eight nodes more than the pricing bound allows a walk to visit.
  constexpr uint32_t kNumNodes = StorageReflectSession::kMaxPricingSteps + 8;
  for (uint32_t i = 0; i < kNumNodes; ++i) {
    ASSERT_TRUE(writer->SetDataNode(String::Format("many/n%u", i), MakePayload(1)).IsOK());
  }
  // The writer subscribes, with kReflectToSelf, to a path the removal does not touch.
  Subscribe(writer, "/*/*/elsewhere");
  // Removing "many" would visit more nodes than the bound, so it is priced at 2, the writer plus
  // the other peer.
  EXPECT_EQ(writer->CountReceiversOf(*MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"many"}), 2), 2u)
      << "beyond the bound it is priced at the most";
  // A single-node removal stays within the bound and is priced at one copy.
  EXPECT_EQ(writer->CountReceiversOf(*MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"many/n1"}), 2),
            1u);
}

// The write and route pricing walks are bounded too, by the nodes (or path levels) they visit
// whether or not a pattern matches them, and one out of steps is priced at the most the Message
// may cost (here 3: the writer and two peers that take others' Messages), never below it. The
// writer subscribes, with kReflectToSelf, to nothing these Messages touch.
TEST_F(StorageReceiversTest, WriteAndRoutePricingWalksEndAtTheirBoundAtTheMost) {
  constexpr uint32_t kSelf = DumbReflectSession::kDefaultReflectFlags |
                             DumbReflectSession::kReflectToSelf;
  const Session writer = AttachPeer(kSelf, false);
  const Session owner = AttachPeer(DumbReflectSession::kDefaultReflectFlags, false);
  const Session other = AttachPeer(DumbReflectSession::kDefaultReflectFlags, false);
  // Levels wider and narrower than the bound, the few host and session nodes above included.
  constexpr uint32_t kWide = StorageReflectSession::kMaxPricingSteps + 8;
  // Sixteen fewer than the bound, so a walk over this level finishes.
  constexpr uint32_t kNarrow = StorageReflectSession::kMaxPricingSteps - 16;
  for (uint32_t i = 0; i < kWide; ++i) {
    ASSERT_TRUE(owner->SetDataNode(String::Format("wide/n%u", i), MakePayload(1)).IsOK());
  }
  for (uint32_t i = 0; i < kNarrow; ++i) {
    ASSERT_TRUE(owner->SetDataNode(String::Format("narrow/n%u", i), MakePayload(1)).IsOK());
  }
  // The writer subscribes, with kReflectToSelf, to a path none of these Messages touches.
  Subscribe(writer, "/*/*/elsewhere");
  // A user Message routed by a single key pattern.
  const auto route = [](const char* pattern) {
    MessageRef msg = GetMessageFromPool(1234);
    EXPECT_TRUE(msg->AddString(PR_NAME_KEYS, pattern).IsOK());
    return msg;
  };
  // A SETDATA command that writes the given number of distinct paths.
  const auto writeOf = [](uint32_t numPaths) {
    MessageRef msg = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (uint32_t i = 0; i < numPaths; ++i) {
      EXPECT_TRUE(msg->AddMessage(String::Format("p%u", i), MakePayload(1)).IsOK());
    }
    return msg;
  };
  struct Case {
    const char* name;
    MessageRef msg;
    uint32_t expected;
  };
  // Routing into "wide" runs out of steps before proving that nothing matches, so it is priced at
  // the most, 3. The same search of "narrow" completes and finds no owner, giving 1.
  const Case cases[] = {
      {"a route whose wildcard matches nothing in a level wider than the bound",
       route("/*/*/wide/none*"), 3},
      {"a route whose wildcard matches nothing in a narrower level", route("/*/*/narrow/none*"),
       1},
      {"a write of more paths than the bound", writeOf(kWide), 2},
      {"a write of fewer paths than the bound", writeOf(kNarrow), 1},
  };
  // The writer and the two peers that take others' Messages.
  ASSERT_EQ(writer->GetMaxReceiversOfInput(3), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.msg);
    EXPECT_EQ(writer->CountReceiversOf(*c.msg, 3), c.expected);
  }
}

}  // namespace
}  // namespace kit
