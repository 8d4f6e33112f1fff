/*
 * Tests drive AudioNetDiscoveryServerSession's reply bookkeeping without any socket. Ping
 * datagrams are handed straight to HandleDatagram with a chosen source and clock value. The
 * fixture's TestController supplies the delay added to each reply's due time. Pulse moves due
 * replies from pending to ready, and only then does HasBytesToOutput turn true. GetPulseTime
 * reports the due time of the first queued reply, 0 when that reply is already due, and TIME_NEVER
 * when nothing is pending.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audionet/discovery/AudioNetDiscoveryServerSession.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/discovery/tests/DiscoveryTestSupport.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/CompleteSetupSystem.h"

// The session's reply bookkeeping, without sockets: datagrams handed in as a read would hand
// them, pulses at chosen times.
namespace audionet {
namespace {

using discovery_testing::TestController;
using kit::IPAddressAndPort;
using kit::MessageRef;

constexpr kit::GNIIFlags kIPv4Flags(0x1D);

// Every source is loopback, so only the port tells peers apart; tests use distinct ports to stand
// for distinct senders.
IPAddressAndPort Source(uint16_t port) {
  return IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port);
}

// EXPECT rather than ASSERT is used because the helper returns a value; the bytes are copied out
// so they outlive the pooled message.
std::vector<uint8_t> Flattened(const MessageRef& msg) {
  const kit::ByteBufferRef bytes = msg->FlattenToByteBuffer();
  EXPECT_TRUE(bytes);
  return std::vector<uint8_t>(bytes->GetBuffer(), bytes->GetBuffer() + bytes->GetNumBytes());
}

// Two pings with different tags from one source give different bytes, which lets tests tell a
// replacing ping from the first one.
std::vector<uint8_t> PingBytes(const char* tag) {
  MessageRef ping = kit::GetMessageFromPool(STORAGE_COMMAND_PING);
  EXPECT_TRUE(ping->AddString(DISCOVERY_NAME_TAG, tag).IsOK());
  return Flattened(ping);
}

class AudioNetDiscoveryServerSessionTest : public ::testing::Test {
 protected:
  // Stands in for a socket read: the session sees exactly these bytes, this source and this clock
  // value.
  void Deliver(const std::vector<uint8_t>& bytes, const IPAddressAndPort& source, uint64_t now) {
    session_->HandleDatagram(bytes.data(), static_cast<uint32_t>(bytes.size()), source, now);
  }
  // The second PulseArgs time is left at TIME_NEVER; only the first, the caller's clock, matters
  // to the expected results below.
  uint64_t PulseTime(uint64_t now) {
    return session_->GetPulseTime(kit::PulseArgs(now, kit::TIME_NEVER));
  }
  // Both times are set to now, so every reply whose due time is at or before now moves from
  // pending to ready.
  void PulseAt(uint64_t now) { session_->Pulse(kit::PulseArgs(now, now)); }

  // Declared first so it is constructed before, and destroyed after, the controller and the
  // session.
  kit::CompleteSetupSystem setup_;
  TestController controller_;
  // The session keeps a pointer to controller_, so a SetDelay call affects the replies scheduled
  // after it.
  AudioNetDiscoveryServerSessionRef session_{
      new AudioNetDiscoveryServerSession(&controller_, kIPv4Flags, DISCOVERY_PORT)};
};

TEST_F(AudioNetDiscoveryServerSessionTest, PingIsScheduledForItsSourceAtOnce) {
  Deliver(PingBytes("a"), Source(5000), 1000);
  EXPECT_EQ(session_->GetNumPendingReplies(), 1u);
  EXPECT_EQ(PulseTime(1000), 0u) << "a reply due at once asks for a pulse at once";
  EXPECT_FALSE(session_->HasBytesToOutput());
  PulseAt(1000);
  EXPECT_EQ(session_->GetNumPendingReplies(), 0u);
  EXPECT_EQ(session_->GetNumReadyReplies(), 1u);
  EXPECT_TRUE(session_->HasBytesToOutput());
  EXPECT_EQ(PulseTime(1000), kit::TIME_NEVER);
}

TEST_F(AudioNetDiscoveryServerSessionTest, WhatIsNotAnsweredIsNotScheduled) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each case must be dropped without scheduling anything; the cut ping loses its last three
  // bytes, so it no longer parses as a whole Message.
  const Case cases[] = {
      {"empty datagram", {}},
      {"bytes that are no Message", {'h', 'e', 'l', 'l', 'o'}},
      {"a Message of another what code", Flattened(kit::GetMessageFromPool(0x21506330))},
      {"a ping cut short",
       [] {
         std::vector<uint8_t> bytes = PingBytes("cut");
         bytes.resize(bytes.size() - 3);
         return bytes;
       }()},
  };
  // All cases share one source, and the count is checked after each one, so no case may leave a
  // reply behind.
  for (const Case& c : cases) {
    Deliver(c.bytes, Source(5000), 1000);
    EXPECT_EQ(session_->GetNumPendingReplies(), 0u) << c.name;
  }
}

// Replies are keyed by source address and port: the second ping from 5000 replaces the first, and
// port 5001 gets its own entry, giving 2.
TEST_F(AudioNetDiscoveryServerSessionTest, OneReplyPerSourceTheNewestWins) {
  Deliver(PingBytes("first"), Source(5000), 1000);
  Deliver(PingBytes("second"), Source(5000), 1000);
  Deliver(PingBytes("other port"), Source(5001), 1000);
  EXPECT_EQ(session_->GetNumPendingReplies(), 2u);
  PulseAt(1000);
  ASSERT_EQ(session_->GetNumReadyReplies(), 2u);
}

// With a delay of 500, the ping at 1000 is due at 1500; the replacing ping at 1200 would be due at
// 1700, but the entry keeps 1500.
TEST_F(AudioNetDiscoveryServerSessionTest, DelayedReplyKeepsTheEarlierTime) {
  controller_.SetDelay(500);
  Deliver(PingBytes("first"), Source(5000), 1000);
  EXPECT_EQ(PulseTime(1000), 1500u);
  Deliver(PingBytes("second"), Source(5000), 1200);  // would be due at 1700
  EXPECT_EQ(session_->GetNumPendingReplies(), 1u);
  EXPECT_EQ(PulseTime(1200), 1500u);

  // 1499 is one tick early, so nothing may move; at exactly 1500 the reply becomes ready.
  PulseAt(1499);
  EXPECT_EQ(session_->GetNumReadyReplies(), 0u) << "moved before its time";
  PulseAt(1500);
  EXPECT_EQ(session_->GetNumReadyReplies(), 1u);
  EXPECT_EQ(session_->GetNumPendingReplies(), 0u);
}

// The queue is not sorted by due time: the head is due at 2000, so at 1500 nothing moves even
// though "quick" was due at 1010, and at 2000 both move.
TEST_F(AudioNetDiscoveryServerSessionTest, LaterReplyDueEarlierWaitsForTheFirst) {
  controller_.SetDelay(1000);
  Deliver(PingBytes("slow"), Source(5000), 1000);  // due 2000
  controller_.SetDelay(10);
  Deliver(PingBytes("quick"), Source(5001), 1000);  // due 1010, but queued second
  EXPECT_EQ(PulseTime(1000), 2000u) << "the first entry's time is the session's";
  PulseAt(1500);
  EXPECT_EQ(session_->GetNumReadyReplies(), 0u);
  PulseAt(2000);
  EXPECT_EQ(session_->GetNumReadyReplies(), 2u);
}

TEST_F(AudioNetDiscoveryServerSessionTest, HugeDelayStaysAFiniteTime) {
  // A delay that would carry past the end of the clock is held just short of "never".
  const uint64_t now = kit::TIME_NEVER - 10;
  controller_.SetDelay(100);
  Deliver(PingBytes("late"), Source(5000), now);
  EXPECT_EQ(PulseTime(now), kit::TIME_NEVER - 1);
}

// A session built without a socket reports BadObject for both directions of I/O instead of
// attempting any.
TEST_F(AudioNetDiscoveryServerSessionTest, IOWithoutSocketIsABadObject) {
  EXPECT_EQ(session_->DoOutput(kit::AbstractReflectSession::kUnlimitedBytes).GetStatus(),
            kit::BadObject);
  EXPECT_EQ(session_->DoInput(*session_, kit::AbstractReflectSession::kUnlimitedBytes).GetStatus(),
            kit::BadObject);
}

TEST_F(AudioNetDiscoveryServerSessionTest, WithoutControllerNothingIsScheduled) {
  // A null controller is accepted: the ping is parsed, but no reply is scheduled, even at time 0.
  AudioNetDiscoveryServerSessionRef lonely(
      new AudioNetDiscoveryServerSession(nullptr, kIPv4Flags, DISCOVERY_PORT));
  const std::vector<uint8_t> bytes = PingBytes("x");
  lonely->HandleDatagram(bytes.data(), static_cast<uint32_t>(bytes.size()), Source(1), 0);
  EXPECT_EQ(lonely->GetNumPendingReplies(), 0u);
}

}  // namespace
}  // namespace audionet
