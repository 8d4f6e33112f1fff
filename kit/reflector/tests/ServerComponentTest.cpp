/*
 * Tests for the component base that sessions and factories share: ID allocation, attachment to a
 * ReflectServer, lookups in the server's tables, typed session searches, and the aborts that guard
 * misuse. Most tests use the fixture, which builds a CompleteSetupSystem and a quiet server and
 * calls Cleanup on teardown. Death tests cover calls on detached components, a server destroyed
 * with sessions still attached, and creating a session without an active CompleteSetupSystem.
 */
#include "kit/reflector/ServerComponent.h"

#include <gtest/gtest.h>

#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Queue.h"
#include "testing/reflector/ReflectServerTestSupport.h"

namespace kit {
namespace {

// These two give a small hierarchy, so a DerivedSession also matches searches for OtherSession.
class OtherSession : public DumbReflectSession {};
class DerivedSession : public OtherSession {};

// Returns an empty ref and is used here only to draw factory IDs.
class NullFactory : public ReflectSessionFactory {
 public:
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef();
  }
};

class ServerComponentTest : public ::testing::Test {
 protected:
  ServerComponentTest() { server_.SetLoggingEnabled(false); }
  // Cleanup runs before the members are destroyed, because a server destroyed with sessions still
  // attached aborts, as the later death test shows.
  ~ServerComponentTest() override { server_.Cleanup(); }

  template <class T>
  Ref<T> Add() {
    Ref<T> session(new T);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    return session;
  }

  // Declared before server_ so it is built first, because creating a session without an active
  // setup system aborts.
  CompleteSetupSystem setup_;
  ReflectServer server_;
};

TEST_F(ServerComponentTest, SessionAndFactoryIDsCountSeparately) {
  Ref<DumbReflectSession> first(new DumbReflectSession);
  Ref<NullFactory> factory1(new NullFactory);
  Ref<NullFactory> factory2(new NullFactory);
  Ref<DumbReflectSession> second(new DumbReflectSession);
  // Two factories are built between the sessions, yet the session IDs stay consecutive, so the two
  // kinds draw from separate counters.
  EXPECT_EQ(second->GetSessionID(), first->GetSessionID() + 1) << "factories take no session IDs";
  EXPECT_EQ(factory2->GetFactoryID(), factory1->GetFactoryID() + 1);
}

TEST_F(ServerComponentTest, GlobalIDsComeFromTheCounterAndWrap) {
  // GetNextGlobalID returns the counter and then increments it: it yields 0xFFFFFFFE, then
  // 0xFFFFFFFF, then wraps to 0, leaving 1.
  uint32_t counter = 0xFFFFFFFE;
  EXPECT_EQ(GetNextGlobalID(counter), 0xFFFFFFFEu);
  EXPECT_EQ(GetNextGlobalID(counter), 0xFFFFFFFFu);
  EXPECT_EQ(GetNextGlobalID(counter), 0u);
  EXPECT_EQ(counter, 1u);
}

TEST_F(ServerComponentTest, AttachmentIsVisibleToTheComponent) {
  Ref<DumbReflectSession> session(new DumbReflectSession);
  EXPECT_FALSE(session->IsAttachedToServer());
  EXPECT_FALSE(session->IsFullyAttachedToServer());
  ASSERT_TRUE(server_.AddNewSession(session).IsOK());
  EXPECT_EQ(session->GetOwner(), &server_);
  EXPECT_TRUE(session->IsFullyAttachedToServer());
  // Same addresses, so the component reads the server's own tables rather than copies.
  EXPECT_EQ(&session->GetSessions(), &server_.GetSessions());
  EXPECT_EQ(&session->GetFactories(), &server_.GetFactories());
}

TEST_F(ServerComponentTest, LookUpsOfUnknownSessionsAndFactoriesFindNothingAndAddNothing) {
  Ref<DumbReflectSession> session = Add<DumbReflectSession>();
  EXPECT_FALSE(session->GetSession(String("no such session")));
  EXPECT_FALSE(session->GetSession(session->GetSessionID() + 1000));
  // Still one entry, so the failed lookups above inserted nothing.
  EXPECT_EQ(session->GetSessions().GetNumItems(), 1u);
  EXPECT_EQ(session->GetSession(session->GetSessionIDString()).get(), session.get());
  EXPECT_FALSE(session->GetFactory(1));
}

TEST_F(ServerComponentTest, TypedSearchesFollowTableOrderAndLimits) {
  Ref<DumbReflectSession> plain = Add<DumbReflectSession>();
  Ref<DerivedSession> derived = Add<DerivedSession>();
  Ref<OtherSession> other = Add<OtherSession>();

  // Search runs in table order: plain is no OtherSession, so derived matches before other.
  EXPECT_EQ(plain->FindFirstSessionOfType<OtherSession>().get(), derived.get());
  EXPECT_EQ(plain->FindFirstSessionOfType<DerivedSession>().get(), derived.get());
  EXPECT_FALSE(plain->FindFirstSessionOfType<ReflectServer>());

  struct Case {
    uint32_t maxCount;
    size_t expected;
  };
  // 0xFFFFFFFF finds both matches, 1 stops after derived, and 0 finds none.
  for (const Case& c : {Case{0xFFFFFFFF, 2}, Case{1, 1}, Case{0, 0}}) {
    Queue<AbstractReflectSessionRef> found;
    ASSERT_TRUE(plain->FindSessionsOfType<OtherSession>(found, c.maxCount).IsOK());
    ASSERT_EQ(found.GetNumItems(), c.expected) << "maximum " << c.maxCount;
    if (c.expected > 0) {
      EXPECT_EQ(found[0].get(), derived.get());
    }
    if (c.expected > 1) {
      EXPECT_EQ(found[1].get(), other.get());
    }
  }
}

TEST_F(ServerComponentTest, ServicesNeedAnAttachedComponent) {
  Ref<DumbReflectSession> detached(new DumbReflectSession);
  // The message is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH((void)detached->GetSessions(),
               "Can not call GetSessions\\(\\) while not attached to the server");
  EXPECT_DEATH(detached->EndServer(), "Can not call EndServer\\(\\) while not attached to the server");
  EXPECT_DEATH((void)detached->PutAcceptFactory(0, ReflectSessionFactoryRef()),
               "Can not call PutAcceptFactory\\(\\) while not attached to the server");
}

TEST_F(ServerComponentTest, DestroyingAnAttachedComponentIsAProgrammingError) {
  EXPECT_DEATH(
      {
        ReflectServer server;
        (void)server.AddNewSession(AbstractReflectSessionRef(new DumbReflectSession));
        // No Cleanup: the session goes with the server while still attached.
      },
      "ServerComponent deleted while still attached to its ReflectServer!");
}

TEST(ServerComponentSetupTest, SessionsNeedTheKitsSetUp) {
  // A plain TEST has no fixture, so no CompleteSetupSystem exists yet.
  ASSERT_FALSE(CompleteSetupSystem::IsActive());
  EXPECT_DEATH((void)Ref<DumbReflectSession>(new DumbReflectSession),
               "Please instantiate a CompleteSetupSystem object");
}

}  // namespace
}  // namespace kit
