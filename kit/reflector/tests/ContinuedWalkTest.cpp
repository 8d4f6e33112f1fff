#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/reflector/ContinuedWalk.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/QueryFilterOperators.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

using storage_testing::Int32FilterArchive;
using storage_testing::MakePayload;

constexpr uint64_t kWhole = NodePathWalk::kUnlimitedSteps;

// What a session is to its walks: each recount compares a node with kSubscriptions
// subscriptions, and replies leave out the nodes of its own session node "mine".
class FakeOwner : public ContinuedWalk::Owner {
 public:
  static constexpr uint64_t kSubscriptions = 3;
  virtual ~FakeOwner() = default;
  uint64_t RecountNode(DataNode& node) override {
    String path;
    EXPECT_TRUE(node.GetNodePath(path).IsOK());
    recounted.push_back(path.StdString());
    return subscriptions;
  }
  bool IsLeftOutOfReplies(const DataNode& node) const override {
    const String* sessionName = node.GetPathClause(2);
    return sessionName != nullptr && *sessionName == "mine";
  }
  std::vector<std::string> recounted;
  uint64_t subscriptions = kSubscriptions;
};

// A tree without a server: host h with session nodes 1 and mine; h/1 holds a (v = 1), a/x (2),
// a/y (3) and b (4), h/mine holds c (5) and c/z (6), made in that order. The walks are called
// for a session that is attached to nothing.
class ContinuedWalkTest : public ::testing::Test {
 protected:
  ContinuedWalkTest() {
    const std::pair<const char*, int32_t> nodes[] = {
        {"h", 0},     {"h/1", 0},    {"h/1/a", 1},    {"h/1/a/x", 2},   {"h/1/a/y", 3},
        {"h/1/b", 4}, {"h/mine", 0}, {"h/mine/c", 5}, {"h/mine/c/z", 6}};
    for (const auto& [path, value] : nodes) Put(path, value);
  }

  // Puts a node holding v = value at path (its parent there already).
  void Put(const std::string& path, int32_t value) {
    storage_testing::PutNode(root_, path, value);
  }

  static NodePathMatcher MatcherOf(std::initializer_list<const char*> patterns) {
    NodePathMatcher matcher;
    for (const char* pattern : patterns) {
      EXPECT_TRUE(matcher.PutPathString(pattern, ConstQueryFilterRef()).IsOK());
    }
    return matcher;
  }

  static std::vector<std::string> PathsOf(const Queue<DataNodeRef>& nodes) {
    std::vector<std::string> paths;
    for (const DataNodeRef& node : nodes) {
      String path;
      EXPECT_TRUE(node->GetNodePath(path).IsOK());
      paths.push_back(path.StdString());
    }
    return paths;
  }

  // Runs walk to its end slice steps at a time; the number of turns it took.
  uint32_t RunInSlices(ContinuedWalk& walk, uint64_t slice, Queue<DataNodeRef>& nodes,
                       Queue<NodeReport>& reports) {
    uint32_t turns = 0;
    for (bool ended = false; !ended && turns < 10000; ++turns) {
      uint64_t stepsLeft = slice;
      ended = walk.Continue(session_, root_.get(), stepsLeft, nodes, reports);
    }
    EXPECT_TRUE(walk.HasEnded());
    return turns;
  }

  CompleteSetupSystem setup_;
  StorageReflectSession session_;
  DataNodeRef root_ = ObtainPooledDataNode(String(), MakePayload(0));
};

// A walk let run a few steps a turn recounts and finds what one run to its end does, in the same
// order, and recounts before it finds; the nodes replies leave out are not found.
TEST_F(ContinuedWalkTest, AWalkInSlicesCountsThenFindsWhatAWholeWalkDoesInItsOrder) {
  const NodePathMatcher counting = MatcherOf({"h/*/*", "h/*/*/*"});
  const NodePathMatcher finding = MatcherOf({"h/*/*", "h/1/a/*", "h/mine/c/*"});
  std::vector<std::string> wholeFound;
  std::vector<std::string> wholeRecounted;
  for (const uint64_t slice : {kWhole, uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{7}}) {
    SCOPED_TRACE(slice);
    FakeOwner owner;
    ContinuedWalk walk(owner);
    ASSERT_TRUE(walk.SetCounting(counting).IsOK());
    ASSERT_TRUE(walk.GetFinding().PutPathsFromMatcher(finding).IsOK());
    Queue<DataNodeRef> nodes;
    Queue<NodeReport> reports;
    const uint32_t turns = RunInSlices(walk, slice, nodes, reports);
    if (slice == kWhole) {
      EXPECT_EQ(turns, 1u);
      wholeFound = PathsOf(nodes);
      wholeRecounted = owner.recounted;
      EXPECT_EQ(wholeFound, (std::vector<std::string>{"/h/1/a", "/h/1/a/x", "/h/1/a/y", "/h/1/b"}));
      EXPECT_EQ(wholeRecounted.size(), 6u) << "every node below the session nodes";
    } else {
      EXPECT_GT(turns, 2u) << "the walk went on at later turns";
      EXPECT_EQ(PathsOf(nodes), wholeFound);
      EXPECT_EQ(owner.recounted, wholeRecounted);
    }
    EXPECT_TRUE(reports.IsEmpty());
  }
}

// A turn takes no more steps than it is given beyond one visit's (a recount's comparisons are
// steps of its own), and what it has found is handed over at once, never twice.
TEST_F(ContinuedWalkTest, ATurnTakesTheStepsItIsGivenAndHandsOverWhatItFound) {
  FakeOwner owner;
  ContinuedWalk walk(owner);
  ASSERT_TRUE(walk.SetCounting(MatcherOf({"h/1/a"})).IsOK());
  ASSERT_TRUE(walk.GetFinding().PutPathsFromMatcher(MatcherOf({"h/1/*"})).IsOK());
  Queue<DataNodeRef> nodes;
  Queue<NodeReport> reports;

  uint64_t stepsLeft = 0;
  EXPECT_FALSE(walk.Continue(session_, root_.get(), stepsLeft, nodes, reports));
  EXPECT_TRUE(owner.recounted.empty()) << "no steps, no work";

  // Visiting h, h/1 and a (one pattern), then a's recount against 3 subscriptions.
  stepsLeft = 3;
  EXPECT_FALSE(walk.Continue(session_, root_.get(), stepsLeft, nodes, reports));
  EXPECT_EQ(stepsLeft, 0u);
  EXPECT_EQ(owner.recounted, std::vector<std::string>{"/h/1/a"});

  uint64_t total = 0;
  while (!walk.HasEnded()) {
    stepsLeft = 2;
    const uint32_t before = nodes.GetNumItems();
    (void)walk.Continue(session_, root_.get(), stepsLeft, nodes, reports);
    EXPECT_LE(nodes.GetNumItems() - before, 2u);
    total += 2 - stepsLeft;
  }
  EXPECT_EQ(PathsOf(nodes), (std::vector<std::string>{"/h/1/a", "/h/1/b"}));
  EXPECT_GT(total, 0u);
}

// Each subscription a recount compares a node with is a step of the walk, beside its visits.
TEST_F(ContinuedWalkTest, ARecountsComparisonsAreStepsOfTheWalk) {
  const NodePathMatcher counting = MatcherOf({"h/*/*"});
  uint64_t stepsTaken[2] = {0, 0};
  for (const uint64_t subscriptions : {uint64_t{0}, uint64_t{10}}) {
    FakeOwner owner;
    owner.subscriptions = subscriptions;
    ContinuedWalk walk(owner);
    ASSERT_TRUE(walk.SetCounting(counting).IsOK());
    Queue<DataNodeRef> nodes;
    Queue<NodeReport> reports;
    uint64_t stepsLeft = 1000;
    ASSERT_TRUE(walk.Continue(session_, root_.get(), stepsLeft, nodes, reports));
    ASSERT_EQ(owner.recounted.size(), 3u);
    stepsTaken[subscriptions == 0 ? 0 : 1] = 1000 - stepsLeft;
  }
  EXPECT_EQ(stepsTaken[1] - stepsTaken[0], 3u * 10u);
}

// Without a tree (the session detached) a walk ends at once and finds nothing.
TEST_F(ContinuedWalkTest, WithoutATreeAWalkEndsAtOnce) {
  FakeOwner owner;
  ContinuedWalk walk(owner);
  ASSERT_TRUE(walk.SetCounting(MatcherOf({"h/1/*"})).IsOK());
  ASSERT_TRUE(walk.GetFinding().PutPathsFromMatcher(MatcherOf({"h/1/*"})).IsOK());
  Queue<DataNodeRef> nodes;
  Queue<NodeReport> reports;
  uint64_t stepsLeft = 10;
  EXPECT_TRUE(walk.Continue(session_, nullptr, stepsLeft, nodes, reports));
  EXPECT_EQ(stepsLeft, 10u);
  EXPECT_TRUE(nodes.IsEmpty());
  EXPECT_TRUE(owner.recounted.empty());
}

// A filter change reports each node it lets through now (with its payload) or no longer does
// (a removal), and nothing of the nodes it changes nothing for, however it is sliced.
TEST_F(ContinuedWalkTest, AFilterChangeReportsTheNodesItLetsThroughOrNoLongerDoes) {
  const ConstQueryFilterRef lessThan3 = GetGlobalQueryFilterFactory()->CreateQueryFilter(
      *Int32FilterArchive("v", query_filter_operators::OP_LESS, 3));
  const ConstQueryFilterRef lessThan5 = GetGlobalQueryFilterFactory()->CreateQueryFilter(
      *Int32FilterArchive("v", query_filter_operators::OP_LESS, 5));
  ASSERT_TRUE(lessThan3);
  ASSERT_TRUE(lessThan5);
  struct Case {
    const char* name;
    ConstQueryFilterRef before;
    ConstQueryFilterRef after;
    std::vector<std::pair<std::string, int32_t>> reports;  // -1: a removal
  };
  const Case cases[] = {
      {"a filter put on", ConstQueryFilterRef(), lessThan3, {{"/h/1/b", -1}, {"/h/mine/c", -1}}},
      {"a filter taken off", lessThan3, ConstQueryFilterRef(), {{"/h/1/b", 4}, {"/h/mine/c", 5}}},
      {"a wider filter", lessThan3, lessThan5, {{"/h/1/b", 4}}},
  };
  for (const Case& c : cases) {
    for (const uint64_t slice : {kWhole, uint64_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " in slices of " + std::to_string(slice));
      FakeOwner owner;
      ContinuedWalk walk(owner);
      ASSERT_TRUE(walk.SetFilterChange("h/*/*", c.before, c.after).IsOK());
      Queue<DataNodeRef> nodes;
      Queue<NodeReport> reports;
      (void)RunInSlices(walk, slice, nodes, reports);
      std::vector<std::pair<std::string, int32_t>> told;
      for (const NodeReport& report : reports) {
        int32_t value = -1;
        if (report.payload) {
          EXPECT_TRUE(report.payload->FindInt32("v", 0, value).IsOK());
        }
        told.emplace_back(report.path.StdString(), value);
      }
      EXPECT_EQ(told, c.reports);
      EXPECT_TRUE(nodes.IsEmpty());
      EXPECT_TRUE(owner.recounted.empty());
    }
  }
}

// A subtree built a few steps at a time is the one SaveNodeTree saves, to every depth limit; a
// node removed after its parent listed it is built as it was listed.
TEST_F(ContinuedWalkTest, ASubtreeBuiltInSlicesIsWhatSaveNodeTreeSaves) {
  const DataNodeRef top = root_->GetDescendant("h/1");
  ASSERT_TRUE(top);
  for (const int32_t maxDepth : {PendingReply::kAllLevels, 0, 1, 2}) {
    Message whole;
    ASSERT_TRUE(session_.SaveNodeTree(whole, *top, maxDepth).IsOK());
    for (const uint64_t slice : {kWhole, uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
      SCOPED_TRACE(std::to_string(maxDepth) + " levels, slices of " + std::to_string(slice));
      SubtreeBuild build(top, maxDepth);
      uint32_t turns = 0;
      for (bool done = false; !done && turns < 1000; ++turns) {
        uint64_t stepsLeft = slice;
        done = build.Continue(session_, stepsLeft);
      }
      ASSERT_TRUE(build.GetResult());
      EXPECT_TRUE(*build.GetResult() == whole);
      if (maxDepth == PendingReply::kAllLevels) {
        EXPECT_EQ(build.GetNumNodesSaved(), 5u);
      }
      if (slice == 1 && maxDepth != 0) {
        EXPECT_GT(turns, 2u);
      }
    }
  }

  Message before;
  ASSERT_TRUE(session_.SaveNodeTree(before, *top, PendingReply::kAllLevels).IsOK());
  SubtreeBuild build(top, PendingReply::kAllLevels);
  uint64_t stepsLeft = 1;
  ASSERT_FALSE(build.Continue(session_, stepsLeft)) << "h/1 saved, its children listed";
  ASSERT_TRUE(top->RemoveChild("b", nullptr, true, nullptr).IsOK());
  stepsLeft = kWhole;
  ASSERT_TRUE(build.Continue(session_, stepsLeft));
  ASSERT_TRUE(build.GetResult());
  EXPECT_TRUE(*build.GetResult() == before);
}

}  // namespace
}  // namespace kit
