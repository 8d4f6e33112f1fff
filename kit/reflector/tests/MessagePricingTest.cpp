#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "kit/reflector/MessagePricing.h"
#include "kit/reflector/SessionSubscriptions.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

using storage_testing::MakeCommand;
using storage_testing::MakePayload;

constexpr uint32_t kOwnID = 7;
constexpr uint32_t kCeiling = 5;
constexpr uint32_t kUserWhat = 0x75736572;

// A session as pricing sees it: its node is h/7 of a tree without a server, the sessions 7, 8
// and 9 are peer connections (20 is not), and the rest is what each test sets.
class FakeOwner final : public MessagePricing::Owner {
 public:
  DataNode* GetPricedSessionNode() const override { return sessionNode; }
  DataNode* GetPricedTreeRoot() const override { return root; }
  const NodePathMatcher& GetPricedSubscriptions() const override { return subscriptions; }
  bool IsReflectedToSelf() const override { return reflectToSelf; }
  bool MayKick() const override { return mayKick; }
  const NodePathMatcher* FindDefaultRoute() const override {
    return hasDefaultRoute ? &defaultRoute : nullptr;
  }
  bool FindPeerOwnerOf(const DataNode& node, uint32_t& sessionID) const override {
    const String* idText = node.GetPathClause(2);
    if (idText == nullptr) return false;
    const auto id = static_cast<uint32_t>(std::strtoul(idText->Cstr(), nullptr, 10));
    if (peers.count(id) == 0) return false;
    sessionID = id;
    return true;
  }

  DataNode* sessionNode = nullptr;
  DataNode* root = nullptr;
  NodePathMatcher subscriptions;
  bool reflectToSelf = false;
  bool mayKick = false;
  bool hasDefaultRoute = false;
  NodePathMatcher defaultRoute;
  std::set<uint32_t> peers{7, 8, 9};
};

// The tree: host h with session nodes 7 (the priced one), 8, 9 and 20, each holding a; 7 holds
// a/x too. Pricing's walks are called for a session attached to nothing.
class MessagePricingTest : public ::testing::Test {
 protected:
  MessagePricingTest() {
    for (const char* path :
         {"h", "h/7", "h/7/a", "h/7/a/x", "h/8", "h/8/a", "h/9", "h/9/a", "h/20", "h/20/a"}) {
      Put(path);
    }
    owner_.root = root_.get();
    owner_.sessionNode = &Node("h/7");
  }

  // Puts a node at path (its parent there already).
  void Put(const std::string& path) {
    storage_testing::PutNode(root_, path, 1);
  }
  DataNode& Node(const char* path) { return *root_->GetDescendant(path); }

  // The priced session subscribes to pattern (relative to the whole tree) and, when given, is
  // in the subscriber table of the node at optSubscribedPath.
  void Subscribe(const char* pattern, const char* optSubscribedPath = nullptr) {
    ASSERT_TRUE(owner_.subscriptions.PutPathString(pattern, ConstQueryFilterRef()).IsOK());
    if (optSubscribedPath != nullptr) own_.ChangeCount(tables_, Node(optSubscribedPath), 1);
  }

  static MessageRef Write(std::initializer_list<const char*> paths, bool quiet = false) {
    MessageRef msg = MakeCommand(STORAGE_COMMAND_SETDATA);
    for (const char* path : paths) EXPECT_TRUE(msg->AddMessage(path, MakePayload(2)).IsOK());
    if (quiet) {
      EXPECT_TRUE(msg->AddBool(PR_NAME_SET_QUIETLY, true).IsOK());
    }
    return msg;
  }
  static MessageRef Routed(const char* optKey) {
    return optKey != nullptr ? MakeCommand(kUserWhat, {optKey}) : MakeCommand(kUserWhat);
  }

  uint32_t Count(const Message& msg, uint32_t ceiling = kCeiling) {
    return pricing_.Count(msg, ceiling, walker_);
  }

  CompleteSetupSystem setup_;
  StorageReflectSession walker_;
  DataNodeRef root_ = ObtainPooledDataNode(String(), MakePayload(0));
  SubscriberTablePool tables_;
  SessionSubscriptions own_{kOwnID};
  FakeOwner owner_;
  MessagePricing pricing_{owner_, kOwnID};
};

// Whatever the Message, a ceiling of one prices it at one, and commands that answer their asker
// alone reach 1 however many could be reached.
TEST_F(MessagePricingTest, RepliesToTheAskerAloneAndALowCeilingCostOne) {
  owner_.mayKick = true;
  for (const uint32_t what :
       {STORAGE_COMMAND_PING, STORAGE_COMMAND_GETDATA, STORAGE_COMMAND_SETPARAMETERS,
        STORAGE_COMMAND_PURGE_RESULTS, STORAGE_COMMAND_NOOP, STORAGE_COMMAND_LAST}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Count(*MakeCommand(what)), 1u);
  }
  EXPECT_EQ(Count(*MakeCommand(STORAGE_COMMAND_BATCH), 1), 1u);
  EXPECT_EQ(Count(*MakeCommand(STORAGE_COMMAND_KICK), 0), 1u);
}

// A write, removal or ordered insertion costs one copy however many subscribe, and a second
// when its writer gets its own report.
TEST_F(MessagePricingTest, ANodeChangeCostsOneCopyAndOneMoreForTheWritersOwnReport) {
  // Every other session subscribes to the nodes written.
  for (const char* path : {"h/7/a", "h/7/a/x", "h/7"}) {
    for (const uint32_t other : {8u, 9u}) {
      SessionSubscriptions(other).ChangeCount(tables_, Node(path), 1);
    }
  }
  struct Case {
    const char* name;
    const char* ownPattern;  // the writer's subscription, or none
    const char* ownTable;    // the node whose subscriber table has the writer, or none
    bool reflectToSelf;
    MessageRef msg;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a write reaching two subscribers", nullptr, nullptr, true, Write({"a"}), 1},
      {"a write to a node the writer subscribes to", "h/7/a", "h/7/a", true, Write({"a"}), 2},
      {"the same, not reflected to its writer", "h/7/a", "h/7/a", false, Write({"a"}), 1},
      {"a quiet write", "h/7/a", "h/7/a", true, Write({"a"}, true), 1},
      {"a write creating nodes the writer subscribes to", "h/7/new/*", nullptr, true,
       Write({"new/n"}), 2},
      {"a write creating nodes the writer does not subscribe to", "h/7/other", nullptr, true,
       Write({"new/n"}), 1},
      {"a write from the root is no write", "*/*/*", nullptr, true, Write({"/h/7/a"}), 1},
      {"a removal of a subtree the asker subscribes below", "h/7/a/x", "h/7/a/x", true,
       MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"a"}), 2},
      {"a removal of a node whose parent's index the asker watches", "h/7", "h/7", false,
       MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"a"}), 2},
      {"a removal the asker does not hear of", "h/7/a/x", "h/7/a/x", false,
       MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"a"}), 1},
      {"an ordered insertion by a subscriber", "h/8/a", nullptr, false,
       MakeCommand(STORAGE_COMMAND_INSERTORDEREDDATA, {"a"}), 2},
      {"an ordered insertion by a session that subscribes to nothing", nullptr, nullptr, true,
       MakeCommand(STORAGE_COMMAND_INSERTORDEREDDATA, {"a"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.subscriptions.Clear();
    if (c.ownPattern != nullptr) Subscribe(c.ownPattern, c.ownTable);
    owner_.reflectToSelf = c.reflectToSelf;
    EXPECT_EQ(Count(*c.msg), c.expected);
    EXPECT_EQ(Count(*c.msg, 1), 1u) << "never above the ceiling";
    if (c.ownTable != nullptr) own_.ChangeCount(tables_, Node(c.ownTable), -1);
  }
}

// A routed user Message reaches the peer connections owning matching nodes (the sender itself
// only when its Messages reflect to it), by its own keys, else by the default route; without
// either it may reach as many as the ceiling.
TEST_F(MessagePricingTest, ARoutedMessageReachesTheOwnersOfMatchingNodes) {
  ASSERT_TRUE(owner_.defaultRoute.PutPathString("h/*/a", ConstQueryFilterRef()).IsOK());
  struct Case {
    const char* name;
    bool reflectToSelf;
    bool hasDefaultRoute;
    MessageRef msg;
    uint32_t ceiling;
    uint32_t expected;
  };
  const Case cases[] = {
      {"to the peers owning a, not the sender", false, false, Routed("a"), kCeiling, 2},
      {"to the peers owning a, the sender too", true, false, Routed("a"), kCeiling, 3},
      {"to the peers owning a, up to the ceiling", true, false, Routed("a"), 2, 2},
      {"to nodes nobody owns", false, false, Routed("none"), kCeiling, 1},
      {"by the default route", false, true, Routed(nullptr), kCeiling, 2},
      {"by its own keys before the default route", false, true, Routed("none"), kCeiling, 1},
      {"without a route", false, false, Routed(nullptr), kCeiling, kCeiling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.reflectToSelf = c.reflectToSelf;
    owner_.hasDefaultRoute = c.hasDefaultRoute;
    EXPECT_EQ(Count(*c.msg, c.ceiling), c.expected);
  }
  owner_.root = nullptr;
  EXPECT_EQ(Count(*Routed("a")), 1u) << "no tree, no owners";
}

// Commands whose reach no walk bounds cost the ceiling; a kick without the privilege is bounced
// to its sender alone.
TEST_F(MessagePricingTest, CommandsOfUnboundedReachCostTheCeiling) {
  for (const uint32_t what :
       {STORAGE_COMMAND_BATCH, STORAGE_COMMAND_REORDERDATA, STORAGE_COMMAND_FACTORY_A1}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Count(*MakeCommand(what)), kCeiling);
  }
  EXPECT_EQ(Count(*MakeCommand(STORAGE_COMMAND_KICK, {"*"})), 1u);
  owner_.mayKick = true;
  EXPECT_EQ(Count(*MakeCommand(STORAGE_COMMAND_KICK, {"*"})), kCeiling);
}

// A pricing walk stops after kMaxPricingSteps steps and prices the Message at the most it may
// cost: a routed Message over a wide level the ceiling, a removal of a large subtree and a write
// of many paths 2, though none of them reaches anyone; just within the bound each costs 1.
TEST_F(MessagePricingTest, PricingBeyondTheStepBoundCostsTheMost) {
  constexpr uint32_t kWide = MessagePricing::kMaxPricingSteps + 8;
  constexpr uint32_t kNarrow = MessagePricing::kMaxPricingSteps - 64;
  Put("h/8/wide");
  Put("h/8/narrow");
  Put("h/7/many");
  Put("h/7/few");
  for (uint32_t i = 0; i < kWide; ++i) {
    Put("h/8/wide/n" + std::to_string(i));
    Put("h/7/many/n" + std::to_string(i));
    if (i < kNarrow) {
      Put("h/8/narrow/n" + std::to_string(i));
      Put("h/7/few/n" + std::to_string(i));
    }
  }
  Subscribe("h/7/elsewhere");
  owner_.reflectToSelf = true;
  const MessageRef wideWrite = Write({});
  const MessageRef narrowWrite = Write({});
  for (uint32_t i = 0; i < kWide; ++i) {
    const std::string path = "new" + std::to_string(i);
    ASSERT_TRUE(wideWrite->AddMessage(path.c_str(), MakePayload(1)).IsOK());
    if (i < kNarrow) {
      ASSERT_TRUE(narrowWrite->AddMessage(path.c_str(), MakePayload(1)).IsOK());
    }
  }
  struct Case {
    const char* name;
    MessageRef msg;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a routed Message over a wide level", Routed("wide/none*"), kCeiling},
      {"a routed Message over a narrow level", Routed("narrow/none*"), 1},
      {"a removal of a large subtree", MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"many"}), 2},
      {"a removal of a small subtree", MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"few"}), 1},
      {"a write of many paths", wideWrite, 2},
      {"a write of fewer paths", narrowWrite, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(*c.msg), c.expected);
  }
}

}  // namespace
}  // namespace kit
