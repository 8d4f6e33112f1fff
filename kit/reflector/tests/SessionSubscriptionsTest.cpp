#include <gtest/gtest.h>

#include <string>

#include "kit/reflector/SessionSubscriptions.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

using storage_testing::MakePayload;

constexpr uint32_t kSessionID = 7;
constexpr uint32_t kOtherSessionID = 8;

// A tree without a server: h/1 holds a, a/x, a/x/deep and b; the subscriber tables come from a
// pool of their own, and the session whose counts they are is attached to nothing.
class SessionSubscriptionsTest : public ::testing::Test {
 protected:
  SessionSubscriptionsTest() {
    for (const char* path : {"h", "h/1", "h/1/a", "h/1/a/x", "h/1/a/x/deep", "h/1/b"}) Put(path);
  }

  DataNode& Put(const std::string& path) {
    const size_t slash = path.rfind('/');
    DataNode* parent = slash == std::string::npos
                           ? root_.get()
                           : root_->GetDescendant(path.substr(0, slash).c_str()).get();
    const DataNodeRef node = ObtainPooledDataNode(
        String(slash == std::string::npos ? path.c_str() : path.substr(slash + 1).c_str()),
        MakePayload(1));
    EXPECT_TRUE(parent->PutChild(node, nullptr, nullptr).IsOK());
    return *node;
  }

  DataNode& Node(const char* path) { return *root_->GetDescendant(path); }

  // Whether the node's table has an entry for the session at all.
  bool HasEntry(const char* path, uint32_t sessionID = kSessionID) {
    const ConstSubscriberTableRef table =
        DynamicCastRef<SubscriberTable>(Node(path).GetSubscriberTable());
    return table && table->Get(sessionID) != nullptr;
  }

  CompleteSetupSystem setup_;
  SubscriberTablePool tables_;
  DataNodeRef root_ = ObtainPooledDataNode(String(), MakePayload(0));
  SessionSubscriptions subscriptions_{kSessionID};
};

// A node's count is the number of patterns that match its path once it is recounted, another
// session's count in the same table stays as it is, and a count of 0 leaves the table.
TEST_F(SessionSubscriptionsTest, ARecountSetsTheNumberOfPatternsThatMatchTheNode) {
  for (const char* pattern : {"h/1/*", "h/*/a", "h/1/a/*"}) {
    ASSERT_TRUE(subscriptions_.Put(pattern, ConstQueryFilterRef()).IsOK());
  }
  const SessionSubscriptions other(kOtherSessionID);
  other.ChangeCount(tables_, Node("h/1/a"), 5);
  struct Case {
    const char* path;
    uint32_t count;
  };
  for (const Case& c : {Case{"h/1/a", 2}, Case{"h/1/b", 1}, Case{"h/1/a/x", 1}, Case{"h/1", 0}}) {
    SCOPED_TRACE(c.path);
    subscriptions_.ChangeCount(tables_, Node(c.path), 9);  // whatever it said before
    EXPECT_EQ(subscriptions_.Recount(tables_, Node(c.path)), 3u) << "patterns compared";
    EXPECT_EQ(subscriptions_.GetCount(Node(c.path)), c.count);
    EXPECT_EQ(HasEntry(c.path), c.count > 0);
  }
  EXPECT_EQ(other.GetCount(Node("h/1/a")), 5u);

  ASSERT_TRUE(subscriptions_.GetPatterns().RemovePathString("h/*/a").IsOK());
  ASSERT_TRUE(subscriptions_.GetPatterns().RemovePathString("h/1/*").IsOK());
  (void)subscriptions_.Recount(tables_, Node("h/1/a"));
  EXPECT_FALSE(HasEntry("h/1/a"));
  EXPECT_EQ(other.GetCount(Node("h/1/a")), 5u);
}

// A node attached later counts the patterns that match it as it is attached; nothing without
// patterns.
TEST_F(SessionSubscriptionsTest, ANodeAttachedLaterIsCountedAsItIsAttached) {
  DataNode& unwatched = Put("h/1/c");
  subscriptions_.CountOn(tables_, unwatched);
  EXPECT_FALSE(unwatched.GetSubscriberTable());
  ASSERT_TRUE(subscriptions_.Put("h/1/*", ConstQueryFilterRef()).IsOK());
  ASSERT_TRUE(subscriptions_.Put("h/*/d", ConstQueryFilterRef()).IsOK());
  DataNode& watched = Put("h/1/d");
  subscriptions_.CountOn(tables_, watched);
  EXPECT_EQ(subscriptions_.GetCount(watched), 2u);
}

// UpdateCounts changes the count of every node a matcher matches, and of no other, by delta.
TEST_F(SessionSubscriptionsTest, UpdateCountsChangesTheMatchedNodesByDelta) {
  StorageReflectSession session;
  NodePathMatcher matcher;
  ASSERT_TRUE(matcher.PutPathString("h/1/*", ConstQueryFilterRef()).IsOK());
  subscriptions_.UpdateCounts(tables_, session, *root_, matcher, 2);
  EXPECT_EQ(subscriptions_.GetCount(Node("h/1/a")), 2u);
  EXPECT_EQ(subscriptions_.GetCount(Node("h/1/b")), 2u);
  EXPECT_FALSE(HasEntry("h/1/a/x"));
  EXPECT_FALSE(HasEntry("h/1"));
  subscriptions_.UpdateCounts(tables_, session, *root_, matcher, -2);
  EXPECT_FALSE(HasEntry("h/1/a"));
  EXPECT_FALSE(HasEntry("h/1/b"));
}

// Taking the session out of every table looks at each node once down to the deepest pattern it
// ever held (also one removed since, whose recount had not reached its nodes), and no deeper.
TEST_F(SessionSubscriptionsTest, DroppingAllCountsLooksDownToTheDeepestPatternEverHeld) {
  ASSERT_TRUE(subscriptions_.Put("h/1/a/x", ConstQueryFilterRef()).IsOK());
  ASSERT_TRUE(subscriptions_.Put("h/1", ConstQueryFilterRef()).IsOK());
  EXPECT_EQ(subscriptions_.GetDeepest(), 4u);
  const SessionSubscriptions other(kOtherSessionID);
  for (const char* path : {"h/1", "h/1/a/x", "h/1/b"}) {
    subscriptions_.ChangeCount(tables_, Node(path), 3);
    other.ChangeCount(tables_, Node(path), 1);
  }
  ASSERT_TRUE(subscriptions_.GetPatterns().RemovePathString("h/1/a/x").IsOK());

  // The root, h, h/1, a, b and a/x: not a/x/deep, below every pattern.
  EXPECT_EQ(subscriptions_.DropAllCounts(tables_, *root_), 6u);
  for (const char* path : {"h/1", "h/1/a/x", "h/1/b"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(HasEntry(path));
    EXPECT_TRUE(HasEntry(path, kOtherSessionID));
  }
}

}  // namespace
}  // namespace kit
