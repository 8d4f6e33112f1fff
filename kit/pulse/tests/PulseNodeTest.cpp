/*
 * Drives PulseNode trees through the driving loop's two phases and checks, call by call, what each
 * node was asked and when it was pulsed. TestNode returns a time the test sets, or runs a hook,
 * and logs each call both in its own vectors and in a Journal shared by all nodes, so expectations
 * can check order across nodes. Register starts each cycle's wake-up time at TIME_NEVER and lowers
 * it per root. Service stamps each root with the given time and pulses it if due. Cycle runs both
 * with the same time, so an answer already due is served at once.
 */
#include "kit/pulse/PulseNode.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/pulse/PulseArgs.h"
#include "kit/support/Clock.h"
#include "kit/support/Status.h"

namespace kit {
namespace {

// Journal of what every test node was asked and when it was pulsed, in call order.
using Journal = std::vector<std::string>;

// A node whose answer and pulse behaviour a test sets; it records each call.
class TestNode : public PulseNode {
 public:
  // The journal is held by reference; each test declares its Journal before its nodes, so the
  // journal outlives them. Without firstTime the node answers TIME_NEVER and lands in its parent's
  // unscheduled list.
  TestNode(std::string name, Journal& journal, uint64_t firstTime = TIME_NEVER)
      : nextTime(firstTime), name_(std::move(name)), journal_(journal) {}

  // The call is logged before the hook runs, so asks in which the hook invalidates the node still
  // count. A set hook replaces nextTime as the answer.
  uint64_t GetPulseTime(const PulseArgs& args) override {
    asked.push_back(args);
    journal_.push_back("ask " + name_);
    return onGetPulseTime ? onGetPulseTime(args) : nextTime;
  }

  // The journal entry comes before onPulse, so a hook that unlinks nodes still appears as pulsed.
  void Pulse(const PulseArgs& args) override {
    pulsed.push_back(args);
    journal_.push_back("pulse " + name_);
    if (onPulse) onPulse(args);
  }

  // Public so a test can change the answer between cycles; the new value counts only at the next
  // ask.
  uint64_t nextTime;
  std::function<uint64_t(const PulseArgs&)> onGetPulseTime;
  std::function<void(const PulseArgs&)> onPulse;
  std::vector<PulseArgs> asked;
  std::vector<PulseArgs> pulsed;

 private:
  std::string name_;
  Journal& journal_;
};

// The driving loop's two phases over top-level nodes, as the server runs them.
uint64_t Register(const std::vector<PulseNode*>& roots, uint64_t now) {
  // With no roots, or only roots that never want a pulse, this stays TIME_NEVER.
  uint64_t earliest = TIME_NEVER;
  for (PulseNode* root : roots) root->GetPulseTimeAux(now, earliest);
  return earliest;
}

void Service(const std::vector<PulseNode*>& roots, uint64_t now) {
  for (PulseNode* root : roots) {
    // Uses the given time rather than the monotonic clock, unlike PulseNodeManager::PulseIfDue, so
    // results do not depend on real time.
    root->SetCycleStartTime(now);
    const uint64_t t = root->GetCycleStartTime();
    if (t >= root->GetAggregatePulseTime()) root->PulseAux(t);
  }
}

// One cycle: registration, then (the wait having ended at `now`) service. Returns the wake-up
// time the registration asked for.
uint64_t Cycle(const std::vector<PulseNode*>& roots, uint64_t now) {
  // Because service reuses registration's time, an answer at or before `now` is pulsed within the
  // same cycle.
  const uint64_t earliest = Register(roots, now);
  Service(roots, now);
  return earliest;
}

// With now = TIME_NEVER - 1, the check t >= TIME_NEVER fails, so PulseAux is not even entered.
TEST(PulseNodeTest, NodeWithoutOverrideIsNeverPulsed) {
  PulseNode plain;
  PulseNode child;
  ASSERT_EQ(plain.PutPulseChild(&child), StatusOK);
  EXPECT_EQ(Cycle({&plain}, 5), TIME_NEVER);
  EXPECT_EQ(plain.GetAggregatePulseTime(), TIME_NEVER);
  EXPECT_EQ(Cycle({&plain}, TIME_NEVER - 1), TIME_NEVER);
}

// At 130 the valid 100 is served without asking, so nextTime 250 is first seen at 140. After the
// pulse ownScheduledTime_ still holds 100, which is passed as the previous answer.
TEST(PulseNodeTest, AnswerIsCachedUntilServed) {
  Journal journal;
  TestNode node("n", journal, 100);
  EXPECT_EQ(Cycle({&node}, 10), 100u);
  EXPECT_EQ(Cycle({&node}, 50), 100u);
  EXPECT_EQ(Cycle({&node}, 99), 100u);
  ASSERT_EQ(node.asked.size(), 1u) << "a valid answer must not be asked again";
  EXPECT_EQ(node.asked[0].GetCallbackTime(), 10u);
  EXPECT_EQ(node.asked[0].GetScheduledTime(), TIME_NEVER) << "no previous answer yet";
  EXPECT_TRUE(node.pulsed.empty());

  node.nextTime = 250;
  Cycle({&node}, 130);
  ASSERT_EQ(node.pulsed.size(), 1u);
  EXPECT_EQ(node.pulsed[0].GetCallbackTime(), 130u);
  EXPECT_EQ(node.pulsed[0].GetScheduledTime(), 100u);

  EXPECT_EQ(Register({&node}, 140), 250u);
  ASSERT_EQ(node.asked.size(), 2u);
  EXPECT_EQ(node.asked[1].GetCallbackTime(), 140u);
  EXPECT_EQ(node.asked[1].GetScheduledTime(), 100u) << "the served time is the previous answer";
}

TEST(PulseNodeTest, PastTimeIsPulsedInTheSameCycle) {
  Journal journal;
  TestNode node("n", journal, 0);
  EXPECT_EQ(Cycle({&node}, 1000), 0u);
  EXPECT_EQ(journal, (Journal{"ask n", "pulse n"}));
  EXPECT_EQ(node.pulsed[0].GetScheduledTime(), 0u);
}

// Each pulse leaves the answer stale, so every cycle asks again, gets 20 again and, since 20 <=
// now, pulses again: 3 asks, 3 pulses.
TEST(PulseNodeTest, UnchangedAnswerAfterAPulseIsPulsedAgain) {
  Journal journal;
  TestNode node("n", journal, 20);
  Cycle({&node}, 25);
  Cycle({&node}, 26);
  Cycle({&node}, 27);
  EXPECT_EQ(node.pulsed.size(), 3u);
  EXPECT_EQ(node.asked.size(), 3u);
}

TEST(PulseNodeTest, InvalidationDecidesThePreviousAnswerPassedOn) {
  const struct {
    const char* name;
    int numCalls;
    bool clearPrevious;
    uint64_t expectedPrevious;
  } cases[] = {
      {"clear", 1, true, TIME_NEVER},
      {"clear twice", 2, true, TIME_NEVER},
      {"keep", 1, false, 500},
      {"keep twice", 2, false, 500},
  };
  // The second InvalidatePulseTime returns early because the answer is already stale, so "keep
  // twice" still passes 500. The Register at 3 asks nothing because the answer from 2 is valid.
  for (const auto& c : cases) {
    Journal journal;
    TestNode node("n", journal, 500);
    Register({&node}, 1);
    for (int i = 0; i < c.numCalls; ++i) node.InvalidatePulseTime(c.clearPrevious);
    Register({&node}, 2);
    Register({&node}, 3);
    ASSERT_EQ(node.asked.size(), 2u) << c.name << ": asked once again, whatever the number of calls";
    EXPECT_EQ(node.asked[1].GetScheduledTime(), c.expectedPrevious) << c.name;
  }
}

TEST(PulseNodeTest, StaleTimeIsAskedBeforeItIsPulsed) {
  Journal journal;
  TestNode node("n", journal, 50);
  Register({&node}, 10);
  // The aggregate is only recomputed during registration, so it stays 50. Service at 60 therefore
  // enters PulseAux, but the stale own time blocks the pulse.
  node.InvalidatePulseTime(false);  // the stored 50 stays the aggregate until asked again
  Service({&node}, 60);
  EXPECT_TRUE(node.pulsed.empty()) << "a stale answer must not be served";
  node.nextTime = 70;
  // Asked at 65 with previous answer 50, the node answers 70. That is not yet due, and it is
  // served only in the cycle at 70.
  Cycle({&node}, 65);
  EXPECT_TRUE(node.pulsed.empty());
  Cycle({&node}, 70);
  EXPECT_EQ(node.pulsed.size(), 1u);
}

// Children filed one registration at a time, so that each insertion into the scheduled list
// happens in the given order; then one service pulses them in list order.
TEST(PulseNodeTest, ScheduledChildrenArePulsedInTimeOrder) {
  // InsertScheduled appends when the time is >= the last entry's. Otherwise it walks from the
  // front past strictly smaller times. Example: list a10, b20, c30 and d20; 20 < 30, the walk
  // stops at b20, giving a10, d20, b20, c30.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> children;
    Journal expected;
  } cases[] = {
      {"ties keep their insertion order at the end",
       {{"a10", 10}, {"b20", 20}, {"c20", 20}},
       {"pulse a10", "pulse b20", "pulse c20"}},
      {"an earlier time goes between",
       {{"a10", 10}, {"b20", 20}, {"c20", 20}, {"d15", 15}},
       {"pulse a10", "pulse d15", "pulse b20", "pulse c20"}},
      {"a tie short of the last entry goes before its equal",
       {{"a10", 10}, {"b20", 20}, {"c30", 30}, {"d20", 20}},
       {"pulse a10", "pulse d20", "pulse b20", "pulse c30"}},
      {"earliest first",
       {{"a30", 30}, {"b20", 20}, {"c10", 10}},
       {"pulse c10", "pulse b20", "pulse a30"}},
  };
  for (const auto& c : cases) {
    Journal journal;
    PulseNode parent;
    std::vector<std::unique_ptr<TestNode>> children;
    uint64_t now = 1;
    for (const auto& [name, time] : c.children) {
      children.push_back(std::make_unique<TestNode>(name, journal, time));
      ASSERT_EQ(parent.PutPulseChild(children.back().get()), StatusOK);
      // Times 1, 2, ... stay below every child's time, so no child is pulsed while the list is
      // being built.
      Register({&parent}, now++);
    }
    EXPECT_EQ(parent.GetAggregatePulseTime(), 10u) << c.name;
    journal.clear();
    // At 100 every child is due. Each pulsed child is moved to the to-recompute list, so the
    // scheduled list is consumed front to back in list order.
    Service({&parent}, 100);
    EXPECT_EQ(journal, c.expected) << c.name;
  }
}

TEST(PulseNodeTest, OnlyDueChildrenArePulsed) {
  Journal journal;
  PulseNode parent;
  TestNode early("early", journal, 10);
  TestNode late("late", journal, 30);
  TestNode never("never", journal);
  for (TestNode* child : {&early, &late, &never}) ASSERT_EQ(parent.PutPulseChild(child), StatusOK);
  EXPECT_EQ(Register({&parent}, 0), 10u);
  EXPECT_EQ(parent.GetAggregatePulseTime(), 10u);
  journal.clear();
  // late (30) heads the list after early is pulsed; 30 > 20 ends the loop, and never sits in the
  // unscheduled list, which PulseAux does not visit.
  Service({&parent}, 20);
  EXPECT_EQ(journal, (Journal{"pulse early"}));

  // Only the pulsed child is asked again; the others keep their answers.
  journal.clear();
  early.nextTime = 40;
  // Only early is in the to-recompute list. Its 40 lowers earliest first; then the parent's
  // aggregate, min(late 30, own TIME_NEVER) = 30, lowers it further.
  EXPECT_EQ(Register({&parent}, 21), 30u);
  EXPECT_EQ(journal, (Journal{"ask early"}));
  journal.clear();
  Service({&parent}, 45);
  EXPECT_EQ(journal, (Journal{"pulse late", "pulse early"}));
}

TEST(PulseNodeTest, ChangedTimeResortsAScheduledChild) {
  Journal journal;
  PulseNode parent;
  TestNode a("a", journal, 10);
  TestNode b("b", journal, 20);
  ASSERT_EQ(parent.PutPulseChild(&a), StatusOK);
  ASSERT_EQ(parent.PutPulseChild(&b), StatusOK);
  Register({&parent}, 0);
  a.nextTime = 30;
  // Invalidation moves a to the to-recompute list. Asked again, a says 30, which is >= b's 20, so
  // it is appended after b.
  a.InvalidatePulseTime();
  EXPECT_EQ(Register({&parent}, 1), 20u) << "a's new time must count, not its old one";
  journal.clear();
  Service({&parent}, 30);
  EXPECT_EQ(journal, (Journal{"pulse b", "pulse a"}));
}

TEST(PulseNodeTest, InvalidationReachesTheRootAndOnlyTheStaleNodeIsAsked) {
  Journal journal;
  TestNode root("root", journal, 1000);
  TestNode middle("middle", journal, 900);
  TestNode leaf("leaf", journal, 800);
  TestNode other("other", journal, 700);
  ASSERT_EQ(root.PutPulseChild(&middle), StatusOK);
  ASSERT_EQ(middle.PutPulseChild(&leaf), StatusOK);
  ASSERT_EQ(root.PutPulseChild(&other), StatusOK);
  // The root's aggregate is min(1000, middle 800, other 700) = 700; middle's is min(900, leaf 800)
  // = 800.
  EXPECT_EQ(Register({&root}, 0), 700u);
  EXPECT_EQ(root.GetAggregatePulseTime(), 700u);
  EXPECT_EQ(middle.GetAggregatePulseTime(), 800u);

  journal.clear();
  EXPECT_EQ(Register({&root}, 1), 700u);
  EXPECT_TRUE(journal.empty()) << "nothing is stale, nobody is asked";

  leaf.nextTime = 5;
  // ReorderChild moves leaf into middle's to-recompute list and, recursively, middle into root's.
  // Registration thus descends without asking root or middle.
  leaf.InvalidatePulseTime();
  EXPECT_EQ(Register({&root}, 2), 5u);
  EXPECT_EQ(journal, (Journal{"ask leaf"}));
  EXPECT_EQ(middle.GetAggregatePulseTime(), 5u);
  EXPECT_EQ(root.GetAggregatePulseTime(), 5u);

  journal.clear();
  // At 6, middle's aggregate 5 is due but its own 900 is not, so only leaf is pulsed; other (700)
  // stops the loop.
  Service({&root}, 6);
  EXPECT_EQ(journal, (Journal{"pulse leaf"}));
  EXPECT_EQ(leaf.pulsed[0].GetCallbackTime(), 6u);

  // The pulsed leaf is asked again, through its ancestors, and answers never.
  journal.clear();
  leaf.nextTime = TIME_NEVER;
  // leaf answers TIME_NEVER and is filed unscheduled. Middle falls back to its own 900, and the
  // root to other's 700.
  EXPECT_EQ(Register({&root}, 7), 700u);
  EXPECT_EQ(journal, (Journal{"ask leaf"}));
  EXPECT_EQ(middle.GetAggregatePulseTime(), 900u);
}

TEST(PulseNodeTest, UnscheduledChildBecomesScheduledWhenItAsksForATime) {
  Journal journal;
  PulseNode parent;
  TestNode child("child", journal);
  ASSERT_EQ(parent.PutPulseChild(&child), StatusOK);
  EXPECT_EQ(Register({&parent}, 0), TIME_NEVER);
  child.nextTime = 15;
  child.InvalidatePulseTime();
  EXPECT_EQ(Register({&parent}, 1), 15u);
  Service({&parent}, 15);
  EXPECT_EQ(child.pulsed.size(), 1u);
}

TEST(PulseNodeTest, CycleStartTimeIsTheRootsStamp) {
  PulseNode root;
  PulseNode middle;
  PulseNode leaf;
  ASSERT_EQ(root.PutPulseChild(&middle), StatusOK);
  ASSERT_EQ(middle.PutPulseChild(&leaf), StatusOK);
  root.SetCycleStartTime(1234);
  // While leaf has a parent, GetCycleStartTime defers to the root and its own 99 is ignored.
  leaf.SetCycleStartTime(99);
  EXPECT_EQ(leaf.GetCycleStartTime(), 1234u);
  EXPECT_EQ(middle.GetCycleStartTime(), 1234u);
  ASSERT_EQ(middle.RemovePulseChild(&leaf), StatusOK);
  EXPECT_EQ(leaf.GetCycleStartTime(), 99u) << "a top-level node has its own stamp";
}

TEST(PulseNodeTest, ChildLinkingRules) {
  PulseNode first;
  PulseNode second;
  PulseNode child;
  PulseNode grandchild;
  ASSERT_EQ(first.PutPulseChild(&child), StatusOK);
  ASSERT_EQ(child.PutPulseChild(&grandchild), StatusOK);

  EXPECT_EQ(second.RemovePulseChild(&child), BadArgument) << "not second's child";
  EXPECT_EQ(second.RemovePulseChild(nullptr), BadArgument);
  EXPECT_EQ(first.RemovePulseChild(&grandchild), BadArgument) << "a grandchild is no child";
  EXPECT_EQ(child.GetCycleStartTime(), first.GetCycleStartTime()) << "still first's child";

  EXPECT_EQ(first.PutPulseChild(nullptr), BadArgument);
  EXPECT_EQ(first.PutPulseChild(&first), BadArgument) << "a node cannot be its own child";
  // PutPulseChild walks the parents of grandchild (child, then first), finds first and refuses the
  // link.
  EXPECT_EQ(grandchild.PutPulseChild(&first), BadArgument) << "the tree must not loop";

  // Moving a child to another parent takes it from the first.
  ASSERT_EQ(second.PutPulseChild(&child), StatusOK);
  EXPECT_EQ(first.RemovePulseChild(&child), BadArgument);
  second.SetCycleStartTime(77);
  // grandchild reads second's stamp through child, showing the whole subtree moved.
  EXPECT_EQ(grandchild.GetCycleStartTime(), 77u);
  EXPECT_EQ(second.RemovePulseChild(&child), StatusOK);
  EXPECT_EQ(second.RemovePulseChild(&child), BadArgument);
}

TEST(PulseNodeTest, RemovedChildIsNoLongerPulsedAndIsAskedAfresh) {
  Journal journal;
  PulseNode parent;
  TestNode a("a", journal, 10);
  TestNode b("b", journal, 20);
  ASSERT_EQ(parent.PutPulseChild(&a), StatusOK);
  ASSERT_EQ(parent.PutPulseChild(&b), StatusOK);
  Register({&parent}, 0);
  ASSERT_EQ(parent.RemovePulseChild(&a), StatusOK);
  // The root's aggregate is recomputed on every registration from its earliest scheduled child,
  // now b.
  EXPECT_EQ(Register({&parent}, 1), 20u) << "the removed earliest child no longer counts";
  journal.clear();
  Service({&parent}, 30);
  EXPECT_EQ(journal, (Journal{"pulse b"}));

  // Put back, it is asked again although its earlier answer was never served.
  journal.clear();
  ASSERT_EQ(parent.PutPulseChild(&a), StatusOK);
  Register({&parent}, 31);
  // Removal marked a stale, so it is asked again. PushFront puts the most recently staled child
  // first: a, then b (pulsed at 30).
  EXPECT_EQ(journal, (Journal{"ask a", "ask b"}));
}

TEST(PulseNodeTest, RemovingTheEarliestGrandchildUpdatesTheRoot) {
  Journal journal;
  TestNode root("root", journal, 500);
  PulseNode middle;
  TestNode leaf("leaf", journal, 10);
  ASSERT_EQ(root.PutPulseChild(&middle), StatusOK);
  ASSERT_EQ(middle.PutPulseChild(&leaf), StatusOK);
  EXPECT_EQ(Register({&root}, 0), 10u);
  // leaf was middle's earliest child, so RemovePulseChild files middle into root's to-recompute
  // list. The next registration recomputes middle's aggregate as TIME_NEVER, and the root falls
  // back to its own 500.
  ASSERT_EQ(middle.RemovePulseChild(&leaf), StatusOK);
  EXPECT_EQ(Register({&root}, 1), 500u);
  EXPECT_EQ(middle.GetAggregatePulseTime(), TIME_NEVER);
  Service({&root}, 100);
  EXPECT_TRUE(leaf.pulsed.empty());
}

TEST(PulseNodeTest, ClearAndDestructionUnlinkEverything) {
  Journal journal;
  PulseNode parent;
  TestNode a("a", journal, 10);
  TestNode b("b", journal);
  auto c = std::make_unique<TestNode>("c", journal, 10);
  for (TestNode* child : {&a, &b, c.get()}) ASSERT_EQ(parent.PutPulseChild(child), StatusOK);
  Register({&parent}, 0);
  c.reset();  // a child that goes away leaves its parent
  journal.clear();
  Service({&parent}, 10);
  EXPECT_EQ(journal, (Journal{"pulse a"}));

  parent.ClearPulseChildren();
  EXPECT_EQ(parent.RemovePulseChild(&a), BadArgument);
  EXPECT_EQ(parent.RemovePulseChild(&b), BadArgument);
  // With every list empty, the aggregate recomputes to TIME_NEVER.
  EXPECT_EQ(Register({&parent}, 11), TIME_NEVER) << "the parent's aggregate is worked out again";
  EXPECT_EQ(parent.GetAggregatePulseTime(), TIME_NEVER);

  // A parent that goes away releases its children, which then run on their own.
  auto owner = std::make_unique<PulseNode>();
  ASSERT_EQ(owner->PutPulseChild(&a), StatusOK);
  owner.reset();
  journal.clear();
  a.nextTime = 12;
  // a was pulsed at 10 and so is stale; now a top-level node, it is asked and pulsed on its own.
  Cycle({&a}, 12);
  EXPECT_EQ(journal, (Journal{"ask a", "pulse a"}));
}

TEST(PulseNodeTest, InvalidatingInsideGetPulseTimeAsksAgainNextCycle) {
  Journal journal;
  TestNode node("n", journal, 5);
  // GetPulseTimeAux marks the answer valid before calling, so this invalidation survives. The
  // returned 5 is still stored, but Service at 10 finds the own time stale and does not pulse.
  node.onGetPulseTime = [&node](const PulseArgs&) {
    node.InvalidatePulseTime();
    return uint64_t{5};
  };
  EXPECT_EQ(Cycle({&node}, 10), 5u);
  EXPECT_TRUE(node.pulsed.empty()) << "the answer was stale at once, so it is not served";
  Cycle({&node}, 11);
  EXPECT_EQ(node.asked.size(), 2u);

  node.onGetPulseTime = nullptr;
  Cycle({&node}, 12);
  EXPECT_EQ(node.asked.size(), 3u);
  EXPECT_EQ(node.pulsed.size(), 1u);
}

// The same for a child: asked once per cycle (no spinning), again in every following cycle,
// and served once it gives a valid answer.
TEST(PulseNodeTest, ChildInvalidatingInsideGetPulseTimeAsksAgainNextCycle) {
  Journal journal;
  TestNode root("root", journal);
  PulseNode middle;
  TestNode restless("restless", journal);
  TestNode calm("calm", journal, 50);
  ASSERT_EQ(root.PutPulseChild(&middle), StatusOK);
  ASSERT_EQ(middle.PutPulseChild(&restless), StatusOK);
  ASSERT_EQ(middle.PutPulseChild(&calm), StatusOK);
  // The counter gives two invalidating answers, in cycles 1 and 2, then a valid one in cycle 3.
  int restlessAnswers = 3;
  restless.onGetPulseTime = [&](const PulseArgs&) {
    if (--restlessAnswers > 0) restless.InvalidatePulseTime();
    return uint64_t{20};
  };

  // calm is asked first (PushFront order). restless invalidates itself and is deferred to the back
  // with its flag set, which ends the loop. middle, still holding a stale child, is deferred in
  // root. restless's 20 still lowers the wake-up time.
  EXPECT_EQ(Cycle({&root}, 1), 20u);
  EXPECT_EQ(restless.asked.size(), 1u);
  EXPECT_EQ(calm.asked.size(), 1u);
  EXPECT_EQ(Cycle({&root}, 2), 20u);
  EXPECT_EQ(restless.asked.size(), 2u) << "the invalidation made while asked was lost";
  EXPECT_EQ(Cycle({&root}, 3), 20u);
  EXPECT_EQ(restless.asked.size(), 3u);
  EXPECT_EQ(Cycle({&root}, 4), 20u);
  EXPECT_EQ(restless.asked.size(), 3u) << "a valid answer is cached again";
  EXPECT_EQ(calm.asked.size(), 1u);

  journal.clear();
  Service({&root}, 60);
  EXPECT_EQ(journal, (Journal{"pulse restless", "pulse calm"}));
}

TEST(PulseNodeTest, PulseMayChangeTheTreeItIsPulsedFrom) {
  Journal journal;
  PulseNode parent;
  TestNode leaver("leaver", journal, 10);
  TestNode victim("victim", journal, 10);
  TestNode survivor("survivor", journal, 10);
  TestNode refresher("refresher", journal, 5);
  for (TestNode* child : {&refresher, &leaver, &victim, &survivor}) {
    ASSERT_EQ(parent.PutPulseChild(child), StatusOK);
    // Each child is filed at once: refresher 5, then leaver, victim, survivor (all 10) appended in
    // turn.
    Register({&parent}, 0);  // one at a time: list order refresher, leaver, victim, survivor
  }
  leaver.onPulse = [&](const PulseArgs&) {
    EXPECT_EQ(parent.RemovePulseChild(&leaver), StatusOK);
    EXPECT_EQ(parent.RemovePulseChild(&victim), StatusOK);
  };
  // This runs while the own time is still valid, so the invalidation takes effect and clears the
  // stored previous answer to TIME_NEVER.
  refresher.onPulse = [&](const PulseArgs&) { refresher.InvalidatePulseTime(true); };
  journal.clear();
  // After leaver unlinks itself and victim, the loop rereads the list head and reaches survivor.
  // leaver, now without a parent, is not refiled.
  Service({&parent}, 10);
  EXPECT_EQ(journal, (Journal{"pulse refresher", "pulse leaver", "pulse survivor"}));

  journal.clear();
  Register({&parent}, 11);
  // Both were pushed to the front of the to-recompute list, survivor last, so survivor is asked
  // first.
  EXPECT_EQ(journal, (Journal{"ask survivor", "ask refresher"}));
  EXPECT_EQ(refresher.asked.back().GetScheduledTime(), TIME_NEVER)
      << "an invalidation inside Pulse clears the previous answer";
  EXPECT_EQ(survivor.asked.back().GetScheduledTime(), 10u);
}

TEST(PulseNodeTest, OwnTimeAndChildTimesMakeTheAggregate) {
  Journal journal;
  TestNode parent("parent", journal, 30);
  TestNode child("child", journal, 40);
  ASSERT_EQ(parent.PutPulseChild(&child), StatusOK);
  EXPECT_EQ(Register({&parent}, 0), 30u);
  journal.clear();
  Service({&parent}, 35);
  EXPECT_EQ(journal, (Journal{"pulse parent"}));

  journal.clear();
  parent.nextTime = 60;
  // The parent's new 60 is later than the child's 40, so the aggregate and the wake-up time are
  // 40.
  EXPECT_EQ(Register({&parent}, 36), 40u);
  Service({&parent}, 60);
  EXPECT_EQ(journal, (Journal{"ask parent", "pulse parent", "pulse child"}))
      << "the node itself first, then its due children";
}

}  // namespace
}  // namespace kit
