/*
 * Tests AnswerDiscoveryPing on messages built in memory: which reply replaces a ping, which fields
 * the pong holds and in what order, which what codes get no answer, and how a filter archive in
 * the ping decides between answering (0) and staying silent (-1). Each test owns a
 * CompleteSetupSystem through the fixture, so the kit's setup is in place before any message comes
 * from the pool.
 */
#include <gtest/gtest.h>

#include "audionet/discovery/DiscoveryPingAnswer.h"
#include "audionet/discovery/tests/DiscoveryTestSupport.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/support/CompleteSetupSystem.h"

namespace audionet {
namespace {

using kit::Message;
using kit::MessageRef;

using discovery_testing::ServerNameFilterArchive;

MessageRef Ping() { return kit::GetMessageFromPool(STORAGE_COMMAND_PING); }

class DiscoveryPingAnswerTest : public ::testing::Test {
 protected:
  kit::CompleteSetupSystem setup_;
};

TEST_F(DiscoveryPingAnswerTest, PongCarriesNamePortAndTheCopiedFieldsInOrder) {
  MessageRef msg = Ping();
  ASSERT_TRUE(msg->AddString(DISCOVERY_NAME_TAG, "listener 7").IsOK());
  ASSERT_TRUE(msg->AddInt64(DISCOVERY_NAME_TIME, 1234567890123LL).IsOK());
  ASSERT_TRUE(msg->AddInt64(DISCOVERY_NAME_TIME, -5).IsOK());
  const MessageRef query = msg;

  // 0 means answer: msg now points at a new pong message, while query keeps the original alive so
  // that the two pointers can be compared.
  ASSERT_EQ(AnswerDiscoveryPing(msg, "com.quenlow.orvane.x", 50123), 0);
  ASSERT_NE(msg.get(), query.get()) << "the reply replaces the query";
  EXPECT_EQ(msg->what, STORAGE_RESULT_PONG);
  // Server name, compatibility version and port come from the answerer, and tag and both time
  // values are copied from the ping: five names in all.
  EXPECT_EQ(msg->GetNumNames(), 5u);
  kit::String name;
  ASSERT_TRUE(msg->FindString(DISCOVERY_NAME_SERVER_NAME, 0, name).IsOK());
  EXPECT_STREQ(name.Cstr(), "com.quenlow.orvane.x");
  EXPECT_EQ(msg->GetInt32(DISCOVERY_NAME_COMPATIBILITY_VERSION), 1);
  // The port is read back as an int16, so 50123 comes back negative and is cast to uint16 before
  // the comparison.
  EXPECT_EQ(static_cast<uint16_t>(msg->GetInt16(DISCOVERY_NAME_TCP_PORT)), 50123);
  ASSERT_TRUE(msg->FindString(DISCOVERY_NAME_TAG, 0, name).IsOK());
  EXPECT_STREQ(name.Cstr(), "listener 7");
  EXPECT_EQ(msg->GetInt64(DISCOVERY_NAME_TIME, 0, 0), 1234567890123LL);
  EXPECT_EQ(msg->GetInt64(DISCOVERY_NAME_TIME, 0, 1), -5);

  // Field order on the wire: sn, cv, tcpp, tag, time.
  const char* expectedOrder[] = {"sn", "cv", "tcpp", "tag", "time"};
  uint32_t i = 0;
  // Walks the names in the order the message keeps them; the ASSERT stops the loop before
  // expectedOrder is read past its fifth entry.
  for (kit::MessageFieldNameIterator it(*msg); it.HasData(); ++it, ++i) {
    ASSERT_LT(i, 5u);
    EXPECT_STREQ(it.GetFieldName().Cstr(), expectedOrder[i]);
  }
}

TEST_F(DiscoveryPingAnswerTest, NoTcpPortWhileTheServerKnowsNone) {
  MessageRef msg = Ping();
  // Port 0 leaves tcpp out, and a ping without tag or time has nothing to copy, so only sn and cv
  // remain.
  ASSERT_EQ(AnswerDiscoveryPing(msg, "server", 0), 0);
  EXPECT_FALSE(msg->HasName(DISCOVERY_NAME_TCP_PORT));
  EXPECT_FALSE(msg->HasName(DISCOVERY_NAME_TAG));
  EXPECT_EQ(msg->GetNumNames(), 2u);
}

TEST_F(DiscoveryPingAnswerTest, OtherWhatCodesGetNoAnswer) {
  // Neither a pong nor a what code of 0 is a ping: each gets -1, and msg still points at the same
  // message.
  for (const uint32_t what : {0x21506330u /* '!Pc0' */, uint32_t{STORAGE_RESULT_PONG}, 0u}) {
    MessageRef msg = kit::GetMessageFromPool(what);
    const MessageRef query = msg;
    EXPECT_EQ(AnswerDiscoveryPing(msg, "server", 1), -1) << what;
    EXPECT_EQ(msg.get(), query.get());
  }
}

TEST_F(DiscoveryPingAnswerTest, FilterDecidesWhetherToAnswer) {
  struct Case {
    const char* name;
    MessageRef archive;
    int64_t expected;
  };
  MessageRef unknownType = kit::GetMessageFromPool(0x7A7A7A7A);
  MessageRef badFields = kit::GetMessageFromPool(kit::QUERY_FILTER_TYPE_STRING);
  ASSERT_TRUE(badFields->AddInt32("val", 3).IsOK());
  // Nested beyond the factory's bound: an 'and' of an 'and' of ... of a matching filter.
  MessageRef deep = ServerNameFilterArchive("me");
  // Puts kMaxArchiveNestingDepth MINMATCH layers over the leaf, each holding the one below under
  // "kid". The leaf matches "me", so an answer of 0 for this case shows that the archive was
  // dropped, not evaluated.
  for (uint32_t depth = 1; depth <= kit::QueryFilterFactory::kMaxArchiveNestingDepth; ++depth) {
    MessageRef outer = kit::GetMessageFromPool(kit::QUERY_FILTER_TYPE_MINMATCH);
    ASSERT_TRUE(outer->AddMessage("kid", deep).IsOK());
    deep = outer;
  }
  // One wrapper over a filter on "other": it loads and is evaluated, rejects this server, and the
  // expected answer is -1.
  MessageRef shallow = kit::GetMessageFromPool(kit::QUERY_FILTER_TYPE_MINMATCH);
  ASSERT_TRUE(shallow->AddMessage("kid", ServerNameFilterArchive("other")).IsOK());
  const Case cases[] = {
      {"a filter on another server's name suppresses the pong", ServerNameFilterArchive("other"),
       -1},
      {"a filter on this server's name lets it through", ServerNameFilterArchive("me"), 0},
      {"a nested filter within the bound still decides", shallow, -1},
      {"an unknown filter type counts as no filter", unknownType, 0},
      {"an archive that does not load counts as no filter", badFields, 0},
      {"an archive nested beyond the bound counts as no filter", deep, 0},
  };
  for (const Case& c : cases) {
    MessageRef msg = Ping();
    ASSERT_TRUE(msg->AddMessage(DISCOVERY_NAME_FILTER, c.archive).IsOK());
    EXPECT_EQ(AnswerDiscoveryPing(msg, "me", 80), c.expected) << c.name;
  }
}

TEST_F(DiscoveryPingAnswerTest, FilterFieldOfAnotherTypeIsIgnored) {
  MessageRef msg = Ping();
  // The filter field holds a string, not a message, so the ping counts as unfiltered and is
  // answered.
  ASSERT_TRUE(msg->AddString(DISCOVERY_NAME_FILTER, "not an archive").IsOK());
  EXPECT_EQ(AnswerDiscoveryPing(msg, "me", 80), 0);
}

}  // namespace
}  // namespace audionet
