/*
 * Tests for DataNode, the named tree node that holds a payload Message, a children table in
 * insertion order and an optional ordered index of child names. RecordingListener turns every hook
 * and report into one text line, so each test can compare the exact order of attach hooks, index
 * changes and change reports with a Journal. Nodes come from the object pool through NewNode and
 * AddChild. Payloads are told apart only by their what codes. Cases cover attaching and the depth
 * limit, replacement and removal, the ordered index, checksums, paths and pattern lookups, and the
 * text dump.
 */
#include "kit/reflector/DataNode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/reflector/IDataNodeListener.h"
#include "kit/support/Hash.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "testing/support/LogCapture.h"

namespace kit {

// Readable failure messages (found by argument-dependent lookup).
static void PrintTo(const String& text, std::ostream* out) {
  *out << '\'' << text.StdString() << '\'';
}
// Lets gtest print a Status by its text when an expectation on a status fails.
static void PrintTo(const Status& status, std::ostream* out) { *out << status.GetText(); }

namespace {

using orvane::testing::LogCapture;
using Journal = std::vector<std::string>;

// The node's full path from its root; a detached node yields "/". Any failure of GetNodePath fails
// the calling test rather than being returned.
std::string PathOf(const DataNode& node) {
  String path;
  EXPECT_EQ(node.GetNodePath(path), StatusOK);
  return path.StdString();
}

// Records every report in the order it arrives, with the reported node's path at that moment.
// Payloads are told apart by their what codes.
class RecordingListener : public IDataNodeListener {
 public:
  // Journal line format: "changed <path> old=<what or null>", with " removed" and " supersede"
  // appended for the flags that are set. The path is taken at report time, so it reflects where
  // the node sat when it was reported.
  void NotifySubscribersThatNodeChanged(DataNode& node, const MessageRef& oldData,
                                        NodeChangeFlags flags) override {
    std::string line = "changed " + PathOf(node) + " old=";
    line += oldData ? std::to_string(oldData->what) : "null";
    if (flags.test(NODE_CHANGE_FLAG_REMOVED)) line += " removed";
    if (flags.test(NODE_CHANGE_FLAG_SUPERSEDE)) line += " supersede";
    journal.push_back(line);
  }

  // Journal line format: "index <path of the parent> <operation><position>:<child name>". The
  // tests show 'i' for an insertion and 'r' for a removal, with the position the entry had or now
  // has in the index.
  void NotifySubscribersThatNodeIndexChanged(DataNode& node, char operation, uint32_t position,
                                             const String& childName) override {
    journal.push_back("index " + PathOf(node) + " " + operation + std::to_string(position) + ":" +
                      childName.StdString());
  }

  // Records the attach hook, which the tests expect before any change report for the same node.
  void NodeAttachedToParent(DataNode& node) override { journal.push_back("hook " + PathOf(node)); }

  // Swaps the journal out and leaves it empty, so each case checks only the reports made since the
  // last take.
  Journal TakeJournal() {
    Journal taken;
    taken.swap(journal);
    return taken;
  }

  Journal journal;
};

// A pooled Message whose what code identifies the payload in journal lines and checks; a failed
// allocation fails the test.
MessageRef Payload(uint32_t what) {
  MessageRef message = GetMessageFromPool(what);
  EXPECT_TRUE(message);
  return message;
}

// A what code of 0 means no payload at all, so 0 is never used as a payload marker in these tests.
DataNodeRef NewNode(const char* name, uint32_t what = 0) {
  DataNodeRef node = ObtainPooledDataNode(name, what != 0 ? Payload(what) : MessageRef());
  EXPECT_TRUE(node);
  return node;
}

// Puts a new child named name under parent quietly and returns it.
DataNodeRef AddChild(const DataNodeRef& parent, const char* name, uint32_t what = 0) {
  DataNodeRef child = NewNode(name, what);
  // Both listeners are null, so the insertion runs no hook and makes no report; tests that record
  // reports attach their listener only afterwards.
  EXPECT_EQ(parent->PutChild(child, nullptr, nullptr), StatusOK);
  return child;
}

// The names in the node's ordered index, in order.
std::vector<std::string> IndexNames(const DataNode& node) {
  std::vector<std::string> names;
  // A node that has never had index entries has no index object, and that case yields an empty
  // list.
  if (node.GetIndex() != nullptr) {
    for (const DataNodeRef& entry : *node.GetIndex()) {
      names.push_back(entry->GetNodeName().StdString());
    }
  }
  return names;
}

// The names in the node's children table, in table order.
std::vector<std::string> ChildNames(const DataNode& node) {
  std::vector<std::string> names;
  if (node.GetChildren() != nullptr) {
    // Iterates the children table, which keeps insertion order; the generated-name test relies on
    // this to show I4 sitting before I3.
    for (auto it = node.GetChildren()->GetIterator(); it.HasData(); ++it) {
      names.push_back(it.GetKey().StdString());
    }
  }
  return names;
}

// ---- Construction and pool ----

TEST(DataNodeTest, PooledNodeStartsDetachedWithNameAndPayload) {
  const DataNodeRef node = NewNode("n", 7);
  EXPECT_EQ(node->GetNodeName(), "n");
  ASSERT_TRUE(node->GetData());
  EXPECT_EQ(node->GetData()->what, 7u);
  EXPECT_EQ(node->GetParent(), nullptr);
  EXPECT_EQ(node->GetDepth(), 0u);
  EXPECT_EQ(node->GetNumChildren(), 0u);
  EXPECT_EQ(node->GetChildren(), nullptr);
  EXPECT_EQ(node->GetIndex(), nullptr);
  EXPECT_FALSE(node->GetSubscriberTable());
}

// The injection scope makes the next pool allocation fail. The returned ref is then null and
// carries OutOfMemory, and a critical error is logged before it returns.
TEST(DataNodeTest, PoolShortageGivesOutOfMemoryAfterTheWarning) {
  LogCapture log;
  log.SilenceConsole();
  ObjectPoolFailureInjection::Scope failNext(1);
  const DataNodeRef node = ObtainPooledDataNode("n", MessageRef());
  EXPECT_FALSE(node);
  EXPECT_EQ(node.GetStatus(), OutOfMemory);
  EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"));
}

// The failing allocation is the new child node itself, so the insertion must leave no child, no
// index entry and no report behind.
TEST(DataNodeTest, FailedOrderedInsertionAddsNothing) {
  LogCapture log;
  log.SilenceConsole();
  const DataNodeRef parent = NewNode("p");
  const MessageRef payload = Payload(1);
  RecordingListener listener;
  ObjectPoolFailureInjection::Scope failNext(1);
  EXPECT_EQ(parent->InsertOrderedChild(payload, nullptr, nullptr, &listener, &listener, nullptr),
            OutOfMemory);
  EXPECT_EQ(parent->GetNumChildren(), 0u);
  EXPECT_TRUE(IndexNames(*parent).empty());
  EXPECT_TRUE(listener.journal.empty());
}

// The first node is released at the end of the inner scope while it still holds two ordered
// children.
TEST(DataNodeTest, RecycledNodeBehavesAsNew) {
  DataNode* first = nullptr;
  {
    const DataNodeRef node = NewNode("p", 3);
    first = node.get();
    ASSERT_EQ(node->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
              StatusOK);
    ASSERT_EQ(node->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
              StatusOK);
  }
  // With the pool handing back the node it received last, this should be the same object; every
  // check after it shows no state of its earlier use carried over.
  const DataNodeRef again = NewNode("q");
  // The pool hands out the node returned last; whichever it is, it must look new.
  EXPECT_EQ(again.get(), first) << "the pool did not reuse the node; the test proves less";
  EXPECT_EQ(again->GetNodeName(), "q");
  EXPECT_FALSE(again->GetData());
  EXPECT_EQ(again->GetNumChildren(), 0u);
  EXPECT_EQ(again->GetIndex(), nullptr);
  ASSERT_EQ(again->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
            StatusOK);
  // The generated name starts again at I0, so the name counter was reset along with the children
  // and the index.
  EXPECT_EQ(IndexNames(*again), std::vector<std::string>({"I0"}));
}

// ---- Attaching and the depth limit ----

TEST(DataNodeTest, PutChildRunsTheHookThenReportsTheNewNode) {
  // The hook listener gets NodeAttachedToParent and the report listener gets a change with a null
  // old payload; they may be different objects.
  const DataNodeRef root = NewNode("");
  const DataNodeRef child = NewNode("c", 5);
  RecordingListener hook;
  RecordingListener report;
  ASSERT_EQ(root->PutChild(child, &hook, &report), StatusOK);
  EXPECT_EQ(hook.journal, Journal({"hook /c"}));
  EXPECT_EQ(report.journal, Journal({"changed /c old=null"}));
  EXPECT_EQ(child->GetParent(), root.get());
  EXPECT_EQ(child->GetDepth(), 1u);
  EXPECT_EQ(root->GetChild("c").get(), child.get());

  RecordingListener both;
  const DataNodeRef other = NewNode("d");
  ASSERT_EQ(root->PutChild(other, &both, &both), StatusOK);
  // When one listener plays both roles, the hook comes before the change report.
  EXPECT_EQ(both.journal, Journal({"hook /d", "changed /d old=null"}));
  EXPECT_EQ(ChildNames(*root), std::vector<std::string>({"c", "d"}));
}

// A null child, the node itself or one of its ancestors are each refused with BadArgument. All
// parent links stay as they were.
TEST(DataNodeTest, PutChildRefusesNullAndCycles) {
  const DataNodeRef root = NewNode("");
  const DataNodeRef a = AddChild(root, "a");
  const DataNodeRef b = AddChild(a, "b");
  EXPECT_EQ(root->PutChild(DataNodeRef(), nullptr, nullptr), BadArgument);
  EXPECT_EQ(b->PutChild(b, nullptr, nullptr), BadArgument);
  EXPECT_EQ(b->PutChild(root, nullptr, nullptr), BadArgument);
  EXPECT_EQ(b->GetNumChildren(), 0u);
  EXPECT_EQ(root->GetParent(), nullptr);
  EXPECT_EQ(b->GetParent(), a.get());
}

// The depth limit is 100: a node of depth 99 may take a child, but a node of depth 100 may not.
TEST(DataNodeTest, DepthLimitAllowsParentOfDepth99AndRefusesDepth100) {
  LogCapture log;
  log.SilenceConsole();
  // A chain from the root (depth 0) down to a node of depth 99.
  const DataNodeRef root = NewNode("");
  DataNodeRef deepest = root;
  // Each pass adds one level under the previous node, so after 99 passes the deepest node has
  // depth 99.
  for (uint32_t depth = 1; depth <= 99; ++depth) deepest = AddChild(deepest, "n");
  ASSERT_EQ(deepest->GetDepth(), 99u);

  RecordingListener listener;
  const DataNodeRef atLimit = NewNode("limit");
  ASSERT_EQ(deepest->PutChild(atLimit, &listener, &listener), StatusOK);
  EXPECT_EQ(atLimit->GetDepth(), 100u);
  // One hook and one change report for the accepted child.
  EXPECT_EQ(listener.TakeJournal().size(), 2u);

  const DataNodeRef beyond = NewNode("beyond");
  // The refused child stays detached at depth 0, and no hook or report is made for it.
  EXPECT_EQ(atLimit->PutChild(beyond, &listener, &listener), AccessDenied);
  EXPECT_EQ(atLimit->GetNumChildren(), 0u);
  EXPECT_EQ(beyond->GetParent(), nullptr);
  EXPECT_EQ(beyond->GetDepth(), 0u);
  EXPECT_TRUE(listener.journal.empty());

  std::string limitPath;
  // The path of the depth-100 node is 99 "/n" clauses followed by "/limit", as it appears in the
  // logged error.
  for (uint32_t i = 0; i < 99; ++i) limitPath += "/n";
  limitPath += "/limit";
  EXPECT_TRUE(
      log.ContainsExactly(LogLevel::Error, "DataNode::SetParent():  Can't set node [" + limitPath +
                                               "] as parent of [beyond], maximum node depth (100) "
                                               "exceeded!\n"))
      << log.Dump();

  // The same limit through SetParent directly.
  EXPECT_EQ(beyond->SetParent(atLimit.get(), nullptr), AccessDenied);
  // SetParent works out the depth from the new parent, 99 + 1, and applies the same limit as
  // PutChild.
  EXPECT_EQ(beyond->SetParent(deepest.get(), nullptr), StatusOK);
  EXPECT_EQ(beyond->GetDepth(), 100u);
}

// SetParent on a node that already has a parent logs a warning but succeeds. The hook runs on each
// attach and never on a detach.
TEST(DataNodeTest, SetParentWarnsWhenOverwritingAndDetachingDropsTheSubscriberTable) {
  LogCapture log;
  const DataNodeRef first = NewNode("first");
  const DataNodeRef second = NewNode("second");
  const DataNodeRef node = NewNode("x");
  RecordingListener listener;
  ASSERT_EQ(node->SetParent(first.get(), &listener), StatusOK);
  EXPECT_FALSE(log.Contains("overwriting"));
  ASSERT_EQ(node->SetParent(second.get(), &listener), StatusOK);
  EXPECT_TRUE(
      log.ContainsExactly(LogLevel::Warning, "Warning, overwriting previous parent of node [x]\n"));
  EXPECT_EQ(listener.journal, Journal({"hook /x", "hook /x"}));

  // Gives the node a subscriber table so the test can see that detaching drops it.
  node->SetSubscriberTable(SubscriberTableRef(NewNode("stand-in table")));
  ASSERT_EQ(node->SetParent(nullptr, &listener), StatusOK);
  EXPECT_FALSE(node->GetSubscriberTable());
  EXPECT_EQ(node->GetDepth(), 0u);
  EXPECT_EQ(listener.journal.size(), 2u) << "detaching runs no hook";
}

// ---- Replacing a child (the old one must leave no trace) ----

TEST(DataNodeTest, ReplacedChildIsDetachedCompletely) {
  // The parent gets three ordered children, the middle one named "dup", so the replaced node sits
  // at index position 1.
  const DataNodeRef parent = NewNode("");
  RecordingListener listener;
  ASSERT_EQ(parent->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
            StatusOK);  // I0
  const String dupName("dup");
  ASSERT_EQ(parent->InsertOrderedChild(Payload(2), nullptr, &dupName, nullptr, nullptr, nullptr),
            StatusOK);
  ASSERT_EQ(parent->InsertOrderedChild(Payload(3), nullptr, nullptr, nullptr, nullptr, nullptr),
            StatusOK);  // I1
  const DataNodeRef old = parent->GetChild("dup");
  old->SetSubscriberTable(SubscriberTableRef(NewNode("stand-in table")));
  ASSERT_EQ(IndexNames(*parent), std::vector<std::string>({"I0", "dup", "I1"}));

  const DataNodeRef replacement = NewNode("dup", 9);
  ASSERT_EQ(parent->PutChild(replacement, &listener, &listener), StatusOK);
  // Replacing a child runs the new node's hook, then removes the old node's index entry (r1), then
  // reports a change carrying the old node's payload (what 2). The replacement itself is not put
  // into the index.
  EXPECT_EQ(listener.journal, Journal({"hook /dup", "index / r1:dup", "changed /dup old=2"}));
  EXPECT_EQ(parent->GetChild("dup").get(), replacement.get());
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"I0", "I1"}));
  // The old node keeps no parent, depth or subscriber table, so nothing links it to the tree any
  // more.
  EXPECT_EQ(old->GetParent(), nullptr);
  EXPECT_EQ(old->GetDepth(), 0u);
  EXPECT_FALSE(old->GetSubscriberTable());
  EXPECT_EQ(replacement->GetParent(), parent.get());

  // Removing the name now concerns the replacement only.
  listener.journal.clear();
  ASSERT_EQ(parent->RemoveChild("dup", &listener, true, nullptr), StatusOK);
  // The old payload reported is the replacement's (9), which shows the name now refers only to the
  // new node.
  EXPECT_EQ(listener.journal, Journal({"changed /dup old=9 removed"}));
}

// An ordered insertion under the taken name "a", placed before "b", replaces the existing "a". The
// journal shows the hook, the old entry's index removal, the change with the old payload (1) and
// then the new index entry at 0.
TEST(DataNodeTest, OrderedInsertionUnderATakenNameReplacesTheIndexedNamesake) {
  const DataNodeRef parent = NewNode("");
  const String a("a");
  const String b("b");
  ASSERT_EQ(parent->InsertOrderedChild(Payload(1), nullptr, &a, nullptr, nullptr, nullptr),
            StatusOK);
  ASSERT_EQ(parent->InsertOrderedChild(Payload(2), nullptr, &b, nullptr, nullptr, nullptr),
            StatusOK);
  RecordingListener listener;
  ASSERT_EQ(parent->InsertOrderedChild(Payload(3), &b, &a, &listener, &listener, nullptr),
            StatusOK);
  EXPECT_EQ(listener.journal,
            Journal({"hook /a", "index / r0:a", "changed /a old=1", "index / i0:a"}));
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"a", "b"}));
  EXPECT_EQ(parent->GetChild("a")->GetData()->what, 3u);
}

// Putting a node that is already the child under that name runs the hook again and reports a
// change whose old payload is its own (4). The index keeps its single entry, with no removal or
// insertion reported.
TEST(DataNodeTest, PuttingTheSameChildAgainKeepsIt) {
  LogCapture log;
  const DataNodeRef parent = NewNode("");
  const String name("c");
  ASSERT_EQ(parent->InsertOrderedChild(Payload(4), nullptr, &name, nullptr, nullptr, nullptr),
            StatusOK);
  const DataNodeRef child = parent->GetChild("c");
  RecordingListener listener;
  ASSERT_EQ(parent->PutChild(child, &listener, &listener), StatusOK);
  EXPECT_EQ(listener.journal, Journal({"hook /c", "changed /c old=4"}));
  EXPECT_EQ(child->GetParent(), parent.get());
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"c"}));
}

// Removing "c" without recursion leaves g attached to c, as the first check shows. Once the last
// reference to c goes away at the end of the scope, g has no parent, depth 0 and the path "/".
TEST(DataNodeTest, ReleasedParentLeavesNoLinkInChildrenHeldElsewhere) {
  DataNodeRef grandchild;
  {
    const DataNodeRef parent = NewNode("p");
    const DataNodeRef child = AddChild(parent, "c");
    grandchild = AddChild(child, "g");
    ASSERT_EQ(parent->RemoveChild("c", nullptr, false, nullptr), StatusOK);
    EXPECT_EQ(grandchild->GetParent(), child.get()) << "without recursion the child keeps its own";
  }
  EXPECT_EQ(grandchild->GetParent(), nullptr);
  EXPECT_EQ(grandchild->GetDepth(), 0u);
  EXPECT_EQ(PathOf(*grandchild), "/");
}

// ---- Removal ----

TEST(DataNodeTest, RecursiveRemovalReportsDeepestFirstWithIndexEntriesBeforeEachNode) {
  // a holds b (which holds c, an ordered child) and d; a itself is ordered under the root.
  const DataNodeRef root = NewNode("");
  // Tree for the removal: root holds ordered "a" and plain "z"; a holds b (which holds ordered c)
  // and d. Payload what codes 1 to 5 identify each node in the journal.
  const String aName("a");
  ASSERT_EQ(root->InsertOrderedChild(Payload(1), nullptr, &aName, nullptr, nullptr, nullptr),
            StatusOK);
  const DataNodeRef a = root->GetChild("a");
  const DataNodeRef b = AddChild(a, "b", 2);
  const String cName("c");
  ASSERT_EQ(b->InsertOrderedChild(Payload(3), nullptr, &cName, nullptr, nullptr, nullptr),
            StatusOK);
  const DataNodeRef c = b->GetChild("c");
  const DataNodeRef d = AddChild(a, "d", 4);
  AddChild(root, "z", 5);

  RecordingListener listener;
  uint32_t nodeCount = 10;
  ASSERT_EQ(root->RemoveChild("a", &listener, true, &nodeCount), StatusOK);
  // Reports come deepest first. Before each node's own change report, its index entry is removed
  // from its parent's index; paths are still full because each report is made before that node is
  // detached.
  EXPECT_EQ(listener.journal, Journal({
                                  "index /a/b r0:c",
                                  "changed /a/b/c old=3 removed",
                                  "changed /a/b old=2 removed",
                                  "changed /a/d old=4 removed",
                                  "index / r0:a",
                                  "changed /a old=1 removed",
                              }));
  // The counter is lowered once per removed node: a, b, c and d take it from 10 to 6.
  EXPECT_EQ(nodeCount, 6u);
  EXPECT_EQ(ChildNames(*root), std::vector<std::string>({"z"}));
  EXPECT_TRUE(IndexNames(*root).empty());
  for (const DataNodeRef& gone : {a, b, c, d}) {
    EXPECT_EQ(gone->GetParent(), nullptr) << gone->GetNodeName().StdString();
    EXPECT_EQ(gone->GetNumChildren(), 0u) << gone->GetNodeName().StdString();
  }
}

// Without recursion only "a" is reported and a keeps its child b. The node counter, already 0, is
// not lowered past zero.
TEST(DataNodeTest, RemovalWithoutRecursionKeepsTheSubtreeAndTheCounterStopsAtZero) {
  const DataNodeRef root = NewNode("");
  const DataNodeRef a = AddChild(root, "a", 1);
  AddChild(a, "b", 2);
  RecordingListener listener;
  uint32_t nodeCount = 0;
  ASSERT_EQ(root->RemoveChild("a", &listener, false, &nodeCount), StatusOK);
  EXPECT_EQ(listener.journal, Journal({"changed /a old=1 removed"}));
  EXPECT_EQ(nodeCount, 0u);
  EXPECT_EQ(ChildNames(*a), std::vector<std::string>({"b"}));

  // A name that is not (or no longer) a child gives DataNotFound, also on a node that has no
  // children table at all.
  EXPECT_EQ(root->RemoveChild("a", &listener, true, nullptr), DataNotFound);
  EXPECT_EQ(a->RemoveChild("nothing", &listener, true, nullptr), DataNotFound);
  const DataNodeRef leaf = NewNode("leaf");
  EXPECT_EQ(leaf->RemoveChild("x", &listener, true, nullptr), DataNotFound);
}

// ---- Ordered index ----

TEST(DataNodeTest, GeneratedNamesCountUpAndNeverReuseAName) {
  // Generated names take the form "I" followed by a per-parent counter.
  const DataNodeRef parent = NewNode("list");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(parent->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
              StatusOK);
  }
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"I0", "I1", "I2"}));

  ASSERT_EQ(parent->RemoveChild("I1", nullptr, true, nullptr), StatusOK);
  // After I1 is removed and a plain child takes "I4", the next two insertions get I3 and I5. The
  // counter never goes back to the freed I1 and skips a name that is already taken.
  AddChild(parent, "I4");  // a plain child that takes a name the counter has not reached
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(parent->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
              StatusOK);
  }
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"I0", "I2", "I3", "I5"}));
  EXPECT_EQ(ChildNames(*parent), std::vector<std::string>({"I0", "I2", "I4", "I3", "I5"}));
}

// On the first insertion only a hook listener is given, so the journal shows the hook and the
// index entry but no change report. newNodes records every node the insertions create.
TEST(DataNodeTest, OrderedInsertionReportsPutThenIndexAndRecordsNewNodes) {
  const DataNodeRef root = NewNode("");
  const DataNodeRef list = AddChild(root, "list");
  RecordingListener listener;
  DataNodeRefTable newNodes;
  ASSERT_EQ(list->InsertOrderedChild(Payload(1), nullptr, nullptr, &listener, nullptr, &newNodes),
            StatusOK);
  EXPECT_EQ(listener.TakeJournal(), Journal({"hook /list/I0", "index /list i0:I0"}));

  struct Case {
    const char* insertBefore;  // null: none given
    Journal expected;
    std::vector<std::string> indexAfter;
  };
  // Insertion positions: no name appends; a name already in the index puts the new entry just
  // before it (I1 is at 2 once I2 is at 0); a name not in the index appends at the end (position
  // 4).
  const Case cases[] = {
      {nullptr, {"hook /list/I1", "changed /list/I1 old=null", "index /list i1:I1"}, {"I0", "I1"}},
      {"I0",
       {"hook /list/I2", "changed /list/I2 old=null", "index /list i0:I2"},
       {"I2", "I0", "I1"}},
      {"I1",
       {"hook /list/I3", "changed /list/I3 old=null", "index /list i2:I3"},
       {"I2", "I0", "I3", "I1"}},
      {"missing",
       {"hook /list/I4", "changed /list/I4 old=null", "index /list i4:I4"},
       {"I2", "I0", "I3", "I1", "I4"}},
  };
  for (const Case& c : cases) {
    const String before(c.insertBefore);
    ASSERT_EQ(list->InsertOrderedChild(Payload(1), c.insertBefore != nullptr ? &before : nullptr,
                                       nullptr, &listener, &listener, &newNodes),
              StatusOK);
    EXPECT_EQ(listener.TakeJournal(), c.expected)
        << "before " << (c.insertBefore ? c.insertBefore : "(none)");
    EXPECT_EQ(IndexNames(*list), c.indexAfter)
        << "before " << (c.insertBefore ? c.insertBefore : "(none)");
  }

  // newNodes is keyed by each new node's full path, and each entry is the node now held under that
  // name.
  ASSERT_EQ(newNodes.GetNumItems(), 5u);
  for (const char* name : {"I0", "I1", "I2", "I3", "I4"}) {
    const DataNodeRef* recorded = newNodes.Get(String("/list/") + name);
    ASSERT_NE(recorded, nullptr) << name;
    EXPECT_EQ(recorded->get(), list->GetChild(name).get()) << name;
  }
}

// ReorderChild reports the removal first and then the insertion. The insertion position is counted
// after the removal: moving I0 before I3 takes it from 0, which leaves I3 at 2, so the report is
// i2.
TEST(DataNodeTest, ReorderReportsRemovalThenInsertion) {
  struct Case {
    const char* child;
    const char* moveBefore;  // null: none given
    Status expected;
    Journal reports;
    std::vector<std::string> indexAfter;
  };
  const Case cases[] = {
      {"I2", "I0", StatusOK, {"index /p r2:I2", "index /p i0:I2"}, {"I2", "I0", "I1", "I3"}},
      {"I0", nullptr, StatusOK, {"index /p r0:I0", "index /p i3:I0"}, {"I1", "I2", "I3", "I0"}},
      {"I0", "I3", StatusOK, {"index /p r0:I0", "index /p i2:I0"}, {"I1", "I2", "I0", "I3"}},
      {"I1", "nobody", StatusOK, {"index /p r1:I1", "index /p i3:I1"}, {"I0", "I2", "I3", "I1"}},
      {"I1", "plain", StatusOK, {"index /p r1:I1", "index /p i3:I1"}, {"I0", "I2", "I3", "I1"}},
      {"I1", "I1", StatusOK, {}, {"I0", "I1", "I2", "I3"}},
      {"plain", "I0", DataNotFound, {}, {"I0", "I1", "I2", "I3"}},
  };
  for (const Case& c : cases) {
    const DataNodeRef root = NewNode("");
    const DataNodeRef parent = AddChild(root, "p");
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(parent->InsertOrderedChild(Payload(1), nullptr, nullptr, nullptr, nullptr, nullptr),
                StatusOK);
    }
    AddChild(parent, "plain");
    RecordingListener listener;
    const String moveBefore(c.moveBefore);
    EXPECT_EQ(parent->ReorderChild(parent->GetChild(c.child),
                                   c.moveBefore != nullptr ? &moveBefore : nullptr, &listener),
              c.expected)
        << c.child;
    EXPECT_EQ(listener.journal, c.reports) << c.child;
    EXPECT_EQ(IndexNames(*parent), c.indexAfter) << c.child;
  }

  // A parent with no index gives DataNotFound, and a null child gives BadArgument.
  const DataNodeRef noIndex = NewNode("n");
  const DataNodeRef child = AddChild(noIndex, "c");
  EXPECT_EQ(noIndex->ReorderChild(child, nullptr, nullptr), DataNotFound);
  EXPECT_EQ(noIndex->ReorderChild(DataNodeRef(), nullptr, nullptr), BadArgument);
}

TEST(DataNodeTest, IndexEntriesByPositionAndName) {
  const DataNodeRef root = NewNode("");
  const DataNodeRef parent = AddChild(root, "p");
  RecordingListener listener;
  // With no children at all, InsertIndexEntryAt gives BadObject; once children exist, a name that
  // is not one of them gives DataNotFound.
  EXPECT_EQ(parent->InsertIndexEntryAt(0, &listener, "a"), BadObject);
  AddChild(parent, "a");
  AddChild(parent, "b");
  AddChild(parent, "c");
  EXPECT_EQ(parent->InsertIndexEntryAt(0, &listener, "missing"), DataNotFound);
  EXPECT_EQ(parent->RemoveIndexEntry("a", &listener), DataNotFound);
  EXPECT_EQ(parent->RemoveIndexEntryAt(0, &listener), DataNotFound);
  EXPECT_TRUE(listener.TakeJournal().empty());

  ASSERT_EQ(parent->InsertIndexEntryAt(0, &listener, "a"), StatusOK);
  ASSERT_EQ(parent->InsertIndexEntryAt(0, &listener, "b"), StatusOK);
  // Past the end appends, and the report says where the entry went.
  ASSERT_EQ(parent->InsertIndexEntryAt(50, &listener, "c"), StatusOK);
  // Inserting at 0 twice puts b before a. Position 50 is past the end, so c is appended and
  // reported at its real position, 2.
  EXPECT_EQ(listener.TakeJournal(), Journal({"index /p i0:a", "index /p i0:b", "index /p i2:c"}));
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"b", "a", "c"}));

  ASSERT_EQ(parent->RemoveIndexEntry("a", &listener), StatusOK);
  ASSERT_EQ(parent->RemoveIndexEntryAt(1, &listener), StatusOK);
  EXPECT_EQ(parent->RemoveIndexEntryAt(1, &listener), DataNotFound);
  ASSERT_EQ(parent->RemoveIndexEntry("b", nullptr), StatusOK);
  // Index b, a, c: removing "a" reports r1. Removing position 1 then takes c (r1:c), and position
  // 1 is then out of range. "b" goes with a null listener, so it is not journaled.
  EXPECT_EQ(listener.TakeJournal(), Journal({"index /p r1:a", "index /p r1:c"}));
  EXPECT_TRUE(IndexNames(*parent).empty());
  EXPECT_EQ(parent->GetNumChildren(), 3u) << "index changes leave the children table alone";
}

// "a" is in the index twice, at 0 and 2. Removing the child removes both entries, the higher
// position first, before its change report.
TEST(DataNodeTest, RemovingAChildTakesEveryIndexEntryOfIt) {
  const DataNodeRef parent = NewNode("");
  AddChild(parent, "a");
  AddChild(parent, "b");
  ASSERT_EQ(parent->InsertIndexEntryAt(0, nullptr, "a"), StatusOK);
  ASSERT_EQ(parent->InsertIndexEntryAt(1, nullptr, "b"), StatusOK);
  ASSERT_EQ(parent->InsertIndexEntryAt(2, nullptr, "a"), StatusOK);
  RecordingListener listener;
  ASSERT_EQ(parent->RemoveChild("a", &listener, true, nullptr), StatusOK);
  EXPECT_EQ(listener.journal,
            Journal({"index / r2:a", "index / r0:a", "changed /a old=null removed"}));
  EXPECT_EQ(IndexNames(*parent), std::vector<std::string>({"b"}));
}

// ---- Payload and checksum ----

TEST(DataNodeTest, SetDataReportsTheOldPayloadAndTheSupersedeBit) {
  // SET_DATA_FLAG_NODE_CREATED makes the report give a null old payload even though the node held
  // payload 1; SET_DATA_FLAG_SUPERSEDE adds the supersede bit.
  struct Case {
    bool created;
    bool supersede;
    const char* expected;
  };
  const Case cases[] = {
      {false, false, "changed /n old=1"},
      {true, false, "changed /n old=null"},
      {false, true, "changed /n old=1 supersede"},
      {true, true, "changed /n old=null supersede"},
  };
  for (const Case& c : cases) {
    const DataNodeRef root = NewNode("");
    const DataNodeRef node = AddChild(root, "n", 1);
    DataNode::SetDataFlags flags;
    flags.set(DataNode::SET_DATA_FLAG_NODE_CREATED, c.created);
    flags.set(DataNode::SET_DATA_FLAG_SUPERSEDE, c.supersede);
    RecordingListener listener;
    node->SetData(Payload(2), &listener, flags);
    EXPECT_EQ(listener.journal, Journal({c.expected}));
    EXPECT_EQ(node->GetData()->what, 2u);
    // With a null listener, SetData still replaces the payload but reports nothing.
    node->SetData(Payload(3), nullptr, DataNode::SetDataFlags());
    EXPECT_EQ(node->GetData()->what, 3u);
  }
}

// A node's own checksum is the 32-bit hash of its name plus its payload's checksum; with no
// payload it is the name hash alone.
TEST(DataNodeTest, ChecksumIsCachedUntilSetData) {
  const DataNodeRef node = NewNode("node");
  const MessageRef payload = Payload(42);
  ASSERT_EQ(payload->AddString("k", "v"), StatusOK);
  node->SetData(payload, nullptr, DataNode::SetDataFlags());

  const uint32_t nameHash = HashBytes32("node", 4);
  const uint32_t first = node->CalculateChecksum(0);
  EXPECT_EQ(first, nameHash + payload->CalculateChecksum(false));

  // Changing the payload in place is not seen: the node's own part is cached.
  ASSERT_EQ(payload->AddInt32("n", 5), StatusOK);
  // The node caches its own part, so an in-place change to the payload Message is not seen until
  // SetData is called.
  EXPECT_EQ(node->CalculateChecksum(0), first);

  // SetData forgets the cache, even when it sets the same Message again.
  node->SetData(payload, nullptr, DataNode::SetDataFlags());
  const uint32_t second = node->CalculateChecksum(0);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, nameHash + payload->CalculateChecksum(false));

  node->SetData(MessageRef(), nullptr, DataNode::SetDataFlags());
  EXPECT_EQ(node->CalculateChecksum(0), nameHash);
}

// CalculateChecksum(n) adds, to the node's own part, the name hash of each index entry and the
// checksums of its children taken n - 1 levels deep.
TEST(DataNodeTest, ChecksumAddsIndexNamesAndChildrenToTheRecursionLimit) {
  const DataNodeRef root = NewNode("r", 1);
  ASSERT_EQ(root->InsertOrderedChild(Payload(2), nullptr, nullptr, nullptr, nullptr, nullptr),
            StatusOK);
  const DataNodeRef plain = AddChild(root, "plain", 3);
  const DataNodeRef grandchild = AddChild(plain, "g", 4);
  const DataNodeRef ordered = root->GetChild("I0");

  const uint32_t own = root->CalculateChecksum(0);
  // One level: root's own part + hash("I0") for the single index entry + I0's own part + plain's
  // own part. The grandchild is added only from level 2 on.
  const uint32_t oneLevel =
      own + HashBytes32("I0", 2) + ordered->CalculateChecksum(0) + plain->CalculateChecksum(0);
  EXPECT_EQ(root->CalculateChecksum(1), oneLevel);
  EXPECT_EQ(root->CalculateChecksum(2), oneLevel + grandchild->CalculateChecksum(0));
  // The tree is only two levels deep, so an unlimited depth gives the same sum as depth 2.
  EXPECT_EQ(root->CalculateChecksum(~0u), root->CalculateChecksum(2));

  const uint32_t before = root->CalculateChecksum(2);
  grandchild->SetData(Payload(5), nullptr, DataNode::SetDataFlags());
  EXPECT_NE(root->CalculateChecksum(2), before);
  // The grandchild's new payload changes only the sums that reach its level, so the one-level sum
  // stays the same.
  EXPECT_EQ(root->CalculateChecksum(1), oneLevel);
}

// ---- Paths and lookups ----

TEST(DataNodeTest, PathsAndClauses) {
  // GetNodePath(path, startDepth) leaves out the first startDepth clauses together with the
  // leading slash. Asking past the node's own depth gives an empty path, and an empty node name
  // leaves a trailing slash.
  const DataNodeRef root = NewNode("");
  const DataNodeRef h = AddChild(root, "h");
  const DataNodeRef a = AddChild(root, "a");
  const DataNodeRef b = AddChild(a, "b");
  const DataNodeRef c = AddChild(b, "c");
  const DataNodeRef empty = AddChild(c, "");
  const DataNodeRef detached = NewNode("loose");

  struct Case {
    const DataNodeRef* node;
    uint32_t startDepth;
    const char* expected;
  };
  const Case cases[] = {
      {&root, 0, "/"},   {&root, 1, ""},      {&h, 0, "/h"},          {&h, 1, "h"},
      {&h, 2, ""},       {&c, 0, "/a/b/c"},   {&c, 1, "a/b/c"},       {&c, 2, "b/c"},
      {&c, 3, "c"},      {&c, 4, ""},         {&empty, 0, "/a/b/c/"}, {&empty, 4, ""},
      {&empty, 3, "c/"}, {&detached, 0, "/"}, {&detached, 1, ""},
  };
  for (const Case& k : cases) {
    // Starting from "stale" shows that GetNodePath overwrites the string rather than appending to
    // it.
    String path("stale");
    EXPECT_EQ((*k.node)->GetNodePath(path, k.startDepth), StatusOK);
    EXPECT_EQ(path, k.expected) << (*k.node)->GetNodeName().StdString() << " from " << k.startDepth;
  }

  struct ClauseCase {
    uint32_t depth;
    const char* expected;  // null: no clause
  };
  // GetPathClause(depth) is the name of the node's ancestor (or the node itself) at that depth.
  // Depth 0 is the root's empty name, and a depth beyond c's own (3) gives null.
  const ClauseCase clauses[] = {{0, ""}, {1, "a"}, {2, "b"}, {3, "c"}, {4, nullptr}};
  for (const ClauseCase& k : clauses) {
    const String* clause = c->GetPathClause(k.depth);
    if (k.expected == nullptr) {
      EXPECT_EQ(clause, nullptr) << k.depth;
    } else {
      ASSERT_NE(clause, nullptr) << k.depth;
      EXPECT_EQ(*clause, k.expected) << k.depth;
    }
  }
}

TEST(DataNodeTest, ChildAndDescendantLookups) {
  const DataNodeRef root = NewNode("");
  const DataNodeRef a = AddChild(root, "a");
  const DataNodeRef b = AddChild(a, "b");
  const DataNodeRef unnamed = AddChild(root, "");
  const DataNodeRef under = AddChild(unnamed, "x");

  EXPECT_TRUE(root->HasChild("a"));
  EXPECT_FALSE(root->HasChild("b"));
  EXPECT_FALSE(b->HasChild("a"));
  EXPECT_EQ(root->GetChild("a").get(), a.get());
  EXPECT_FALSE(b->GetChild("a"));

  struct Case {
    const char* path;
    const DataNode* expected;
  };
  // GetDescendant follows literal names only, so "a*" matches nothing. "" finds the unnamed child,
  // and "/x" reaches x under it; "a/" fails because a has no unnamed child.
  const Case cases[] = {
      {"a", a.get()},      {"a/b", b.get()},    {"a/b/c", nullptr}, {"b", nullptr},
      {"/x", under.get()}, {"", unnamed.get()}, {"a/", nullptr},    {"a*", nullptr},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(root->GetDescendant(k.path).get(), k.expected) << k.path;
  }
}

TEST(DataNodeTest, FirstMatchingNodeFollowsPatternsInTableOrderWithinTheDepthLimit) {
  const DataNodeRef root = NewNode("");
  AddChild(root, "b");
  AddChild(root, "a1");  // no x below
  const DataNodeRef a2 = AddChild(root, "a2");
  const DataNodeRef x2 = AddChild(a2, "x");
  const DataNodeRef y2 = AddChild(x2, "y");
  const DataNodeRef a3 = AddChild(root, "a3");
  const DataNodeRef x3 = AddChild(a3, "x");
  const DataNodeRef star = AddChild(root, "s*");
  const DataNodeRef deep = AddChild(y2, "deep");

  struct Case {
    const DataNodeRef* start;
    const char* path;
    int32_t maxDepth;
    const DataNode* expected;
  };
  const Case cases[] = {
      {&root, "a*/x", -1, x2.get()},    {&root, "a*/x", 1, nullptr},
      {&root, "a*/x", 2, x2.get()},     {&root, "", -1, root.get()},
      {&a3, "", 0, a3.get()},           {&root, "a2", 0, nullptr},
      {&root, "a3/x", -1, x3.get()},    {&root, "a[3]/x", -1, x3.get()},
      {&root, "a?/x/y", -1, y2.get()},  {&root, "*/*/*", -1, y2.get()},
      {&root, "*/*/*/*", 3, nullptr},   {&root, "*/*/*/*", 4, deep.get()},
      {&root, "a1,a3/x", -1, x3.get()}, {&root, "~a2/x", -1, x3.get()},
      {&root, "a*/z", -1, nullptr},     {&root, "c*", -1, nullptr},
      {&root, "a2/", -1, a2.get()},     {&x3, "/a2/x", -1, x2.get()},
      {&x3, "/", -1, root.get()},       {&root, "a3//a2/x", -1, x2.get()},
      {&root, "s\\*", -1, nullptr},  // no pattern tokens left, and no child named "s\*"
      {&root, "s*", -1, star.get()},    {&root, "a2/x/y/deep/none", -1, nullptr},
      {&x3, "y", -1, nullptr},  // x3 has no children table at all
  };
  for (const Case& k : cases) {
    EXPECT_EQ((*k.start)->FindFirstMatchingNode(k.path, k.maxDepth), k.expected)
        << "'" << k.path << "' from " << PathOf(**k.start) << " maxDepth " << k.maxDepth;
  }
}

// ---- Dump ----

std::string DumpOf(const DataNode& node, uint32_t maxRecursion, int indent) {
  // PrintToStream writes to a FILE, so the dump goes to a temporary file and is rewound and read
  // back whole.
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return std::string();
  node.PrintToStream(file, maxRecursion, indent);
  std::rewind(file);
  std::string text;
  char buffer[512];
  size_t numRead = 0;
  while ((numRead = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, numRead);
  std::fclose(file);
  return text;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on newlines; any text after the last newline is not returned.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Root has payload what 1, one ordered child I0 with no payload and one plain child "leaf".
TEST(DataNodeTest, DumpShowsHeaderPayloadIndexAndChildren) {
  const DataNodeRef root = NewNode("", 1);
  ASSERT_EQ(root->InsertOrderedChild(MessageRef(), nullptr, nullptr, nullptr, nullptr, nullptr),
            StatusOK);
  AddChild(root, "leaf");

  const std::string full = DumpOf(*root, ~0u, 1);
  // Header format: indent spaces, then "DataNode [path]", the number of children, orderedIndex as
  // the number of index entries (-1 with none), the checksum to the dump's recursion depth, and
  // msgChecksum (0 with no payload).
  const std::string rootHeader = " DataNode [/] numChildren=2 orderedIndex=1 checksum=" +
                                 std::to_string(root->CalculateChecksum(~0u)) + " msgChecksum=" +
                                 std::to_string(root->GetData()->CalculateChecksum(false));
  const std::string payloadDump = root->GetData()->ToString(~0u, 2).StdString();
  // Below the header come the payload's own text at indent + 1, each index slot at indent + 3, a
  // "Children for node" line at the node's own indent, and then each child's dump at indent + 2 in
  // table order.
  const std::string expected = rootHeader + "\n" + payloadDump +
                               "    Index slot 0 = I0\n"
                               " Children for node [/] follow:\n"
                               "   DataNode [/I0] numChildren=0 orderedIndex=-1 checksum=" +
                               std::to_string(root->GetChild("I0")->CalculateChecksum(0)) +
                               " msgChecksum=0\n"
                               "   DataNode [/leaf] numChildren=0 orderedIndex=-1 checksum=" +
                               std::to_string(root->GetChild("leaf")->CalculateChecksum(0)) +
                               " msgChecksum=0\n";
  EXPECT_EQ(full, expected);

  // With a recursion limit of 0 the checksum covers the node's own part only, and neither the
  // index slots nor the children are dumped.
  const std::vector<std::string> shallow = LinesOf(DumpOf(*root, 0, 0));
  ASSERT_FALSE(shallow.empty());
  EXPECT_EQ(shallow.front(), "DataNode [/] numChildren=2 orderedIndex=1 checksum=" +
                                 std::to_string(root->CalculateChecksum(0)) + " msgChecksum=" +
                                 std::to_string(root->GetData()->CalculateChecksum(false)));
  for (const std::string& line : shallow) {
    EXPECT_EQ(line.find("Index slot"), std::string::npos) << line;
    EXPECT_EQ(line.find("Children for node"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kit
