#include "kit/reflector/NodePathWalk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

using storage_testing::MakePayload;
using storage_testing::TestStorageSession;

// One storage session whose node holds a, a/x, a/y, a/z, b, b/x and c, made in that order; walks
// start at the session node, so patterns name those paths.
class NodePathWalkTest : public ::testing::Test {
 protected:
  NodePathWalkTest() {
    server_.SetLoggingEnabled(false);
    EXPECT_TRUE(server_.AddNewSession(session_).IsOK());
    for (const char* path : {"a", "a/x", "a/y", "a/z", "b", "b/x", "c"}) {
      EXPECT_TRUE(session_->SetDataNode(path, MakePayload(1)).IsOK());
    }
  }
  ~NodePathWalkTest() override { server_.Cleanup(); }

  // The matcher's entries, in the order given.
  using Matcher = StorageReflectSession::NodePathMatcher;
  static Matcher MatcherOf(std::initializer_list<const char*> paths) {
    Matcher matcher;
    for (const char* path : paths) {
      EXPECT_TRUE(matcher.PutPathString(path, ConstQueryFilterRef()).IsOK());
    }
    return matcher;
  }

  // Records each node reported, by its path below the session node.
  static int Record(StorageReflectSession& session, DataNode& node, void* userData) {
    String path;
    EXPECT_TRUE(node.GetNodePath(path, session.GetSessionNode()->GetDepth() + 1).IsOK());
    static_cast<std::vector<std::string>*>(userData)->push_back(path.StdString());
    return static_cast<int>(node.GetDepth());
  }

  CompleteSetupSystem setup_;
  ReflectServer server_;
  Ref<TestStorageSession> session_{new TestStorageSession("10.1.1.1")};
};

// A walk let run a few visits at a time reports what one run to its end reports, in the same
// order: a node that an entry ends on before one that goes deeper is reported before its
// children, otherwise after them.
TEST_F(NodePathWalkTest, AWalkInSlicesReportsWhatAWholeWalkReportsInItsOrder) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> patterns;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a scanned level", {"a/*"}, {"a/x", "a/y", "a/z"}},
      {"a wildcard above a name", {"*/x"}, {"a/x", "b/x"}},
      {"a list of names looked up", {"c,a"}, {"c", "a"}},
      {"a node before its children", {"a", "a/*"}, {"a", "a/x", "a/y", "a/z"}},
      {"a node after its children", {"a/*", "a"}, {"a/x", "a/y", "a/z", "a"}},
      {"nothing matched", {"*/none*"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matcher matcher = MatcherOf(c.patterns);
    for (const uint64_t slice : {NodePathWalk::kUnlimitedSteps, uint64_t{1}, uint64_t{2},
                                 uint64_t{5}}) {
      SCOPED_TRACE(slice);
      std::vector<std::string> reported;
      NodePathWalk walk(matcher, &Record, *session_, *session_->GetSessionNode(), false,
                        &reported);
      int turns = 0;
      while (!walk.Continue(slice) && turns < 100) ++turns;
      EXPECT_TRUE(walk.IsDone());
      EXPECT_EQ(reported, c.expected);
    }
  }
}

// Every child looked at is a visit, matched or not; a turn stops at its visits and the next
// goes on from there.
TEST_F(NodePathWalkTest, AWalkStopsAtItsVisitsWhetherOrNotTheyMatch) {
  const Matcher matcher = MatcherOf({"*/none*"});
  std::vector<std::string> reported;
  NodePathWalk walk(matcher, &Record, *session_, *session_->GetSessionNode(), false, &reported);
  EXPECT_FALSE(walk.Continue(4));
  EXPECT_EQ(walk.GetNumVisits(), 4u) << "a, a/x, a/y, a/z";
  EXPECT_TRUE(walk.Continue(3));
  EXPECT_EQ(walk.GetNumVisits(), 7u) << "then b, b/x, c";
  EXPECT_TRUE(reported.empty());
}

// A step is one comparison: a visit takes one per pattern that judges the child, and a
// callback's own work counts as the steps it adds, so a turn stops once they are used up (after
// at least one visit) however many patterns there are or whatever the callback does.
TEST_F(NodePathWalkTest, AWalkCountsEveryComparisonAndTheCallbacksWorkAsItsSteps) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> patterns;
    uint64_t callbackSteps;
    uint64_t maxSteps;
    uint64_t expectedVisits;
  };
  const Case cases[] = {
      {"one pattern, a step a visit", {"*/none*"}, 0, 4, 4},
      {"three patterns, three steps a visit", {"*/none*", "*/q*", "*/r*"}, 0, 6, 2},
      {"at least one visit", {"*/none*", "*/q*", "*/r*"}, 0, 1, 1},
      {"a callback's work", {"*"}, 100, 150, 2},
  };
  struct Counted {
    NodePathWalk* walk = nullptr;
    uint64_t steps = 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matcher matcher = MatcherOf(c.patterns);
    Counted counted;
    counted.steps = c.callbackSteps;
    NodePathWalk walk(
        matcher,
        [](StorageReflectSession& /*session*/, DataNode& node, void* userData) {
          auto& work = *static_cast<Counted*>(userData);
          work.walk->AddSteps(work.steps);
          return static_cast<int>(node.GetDepth());
        },
        *session_, *session_->GetSessionNode(), false, &counted);
    counted.walk = &walk;
    EXPECT_FALSE(walk.Continue(c.maxSteps));
    EXPECT_EQ(walk.GetNumVisits(), c.expectedVisits);
  }
}

// Between turns the tree may change: a child made ahead of the walk is visited, a subtree
// removed before the walk reached it is not.
TEST_F(NodePathWalkTest, AWalkGoesOnOverWhatChangedBetweenItsTurns) {
  const Matcher matcher = MatcherOf({"*/*"});
  std::vector<std::string> reported;
  NodePathWalk walk(matcher, &Record, *session_, *session_->GetSessionNode(), false, &reported);
  EXPECT_FALSE(walk.Continue(2));
  EXPECT_EQ(reported, std::vector<std::string>{"a/x"});
  ASSERT_TRUE(session_->SetDataNode("a/w", MakePayload(2)).IsOK());
  ASSERT_TRUE(session_->RemoveDataNodes("b").IsOK());
  EXPECT_TRUE(walk.Continue(NodePathWalk::kUnlimitedSteps));
  EXPECT_EQ(reported, (std::vector<std::string>{"a/x", "a/y", "a/z", "a/w"}));
}

// A subtree taken out of the tree while the walk is inside it ends that part of the walk only:
// the nodes after it are still reported.
TEST_F(NodePathWalkTest, ASubtreeRemovedUnderTheWalkEndsOnlyThatPartOfIt) {
  const Matcher matcher = MatcherOf({"*/*"});
  std::vector<std::string> reported;
  NodePathWalk walk(matcher, &Record, *session_, *session_->GetSessionNode(), false, &reported);
  EXPECT_FALSE(walk.Continue(2));
  ASSERT_EQ(reported, std::vector<std::string>{"a/x"}) << "the walk is inside a";
  ASSERT_TRUE(session_->RemoveDataNodes("a").IsOK());
  EXPECT_TRUE(walk.Continue(NodePathWalk::kUnlimitedSteps));
  EXPECT_EQ(reported, (std::vector<std::string>{"a/x", "b/x"}));
}

}  // namespace
}  // namespace kit
