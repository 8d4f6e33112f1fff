/*
 * Tests SocketWaitSet, which collects per-socket registrations for reading, writing, exceptions or
 * hang-ups. It waits until an absolute monotonic wake-up time and then answers per socket what was
 * seen. Registrations are used up by each wait, while the answers last until the next wait or
 * until DropAnswers, and a registered socket is held by reference for the length of its wait. Most
 * cases use a connected stream pair from CreateSocketPair and one byte sent across it. The
 * 30-second safety bound serves as the wake-up time, so a broken platform fails instead of
 * hanging.
 */
#include "kit/net/SocketWaitSet.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/net/TCPSockets.h"
#include "kit/net/tests/NetTestSupport.h"

namespace kit {
namespace {

class SocketWaitSetTest : public testing::NetTest {
 protected:
  struct Pair {
    ConstSocketRef writer;
    ConstSocketRef reader;
  };

  // This uses EXPECT rather than ASSERT because gtest allows ASSERT only in functions that return
  // void. On failure the test goes on with whatever references the pair holds.
  static Pair MakePair() {
    Pair pair;
    const Status status = CreateSocketPair(pair.writer, pair.reader);
    EXPECT_TRUE(status.IsOK()) << status.GetText();
    return pair;
  }

  static void SendOneByte(const ConstSocketRef& socket) {
    const char byte = 'S';
    const IoResult sent = SendStreamData(socket, &byte, 1);
    // A failed ASSERT here only leaves this helper, so the calling test continues after the
    // failure is recorded.
    ASSERT_EQ(sent.GetByteCount(), 1) << sent.GetStatus().GetText();
  }

  // This is an absolute time, the form WaitForEvents takes, 30 seconds from now.
  static uint64_t SafetyDeadline() { return GetMonotonicMicros() + testing::kSafetyBoundMicros; }
};

TEST_F(SocketWaitSetTest, SocketPairByteWakesTheWait) {
  Pair pair = MakePair();
  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  SendOneByte(pair.writer);
  // TIME_NEVER cannot hang here, because the byte was sent before the wait began.
  ASSERT_TRUE(waitSet.WaitForEvents(TIME_NEVER).IsOK());
  EXPECT_TRUE(waitSet.IsReadable(pair.reader));
  EXPECT_FALSE(waitSet.IsWritable(pair.reader)) << "writability was not asked for";
  EXPECT_FALSE(waitSet.IsReadable(pair.writer)) << "not registered, yet reported";
}

// A server that leaves a peer's input unread on purpose still learns of the peer's close.
TEST_F(SocketWaitSetTest, APeersCloseShowsAsAHangUpWhileItsInputWaitsUnread) {
  struct Case {
    const char* name;
    bool sendFirst;
    bool close;
    bool seen;
  };
  // Whether a close behind an unread byte is seen is the platform's own answer, so that case asks
  // SocketWaitSet instead of fixing true or false.
  const Case cases[] = {
      {"closed after sending", true, true, SocketWaitSet::SeesCloseBehindUnreadInput()},
      {"closed without sending", false, true, true},
      {"open with input waiting", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = MakePair();
    if (c.sendFirst) SendOneByte(pair.writer);
    // Resetting the writer reference is how a case closes the peer.
    if (c.close) pair.writer.Reset();
    SocketWaitSet waitSet;
    ASSERT_TRUE(waitSet.WatchForHangUp(pair.reader).IsOK());
    // Without a close that shows nothing wakes the wait: it ends at the wake-up time.
    ASSERT_TRUE(waitSet.WaitForEvents(c.seen ? SafetyDeadline() : GetMonotonicMicros()).IsOK());
    EXPECT_EQ(waitSet.HasHungUp(pair.reader), c.seen);
    EXPECT_FALSE(waitSet.IsReadable(pair.reader)) << "readability was not asked for";
  }
}

TEST_F(SocketWaitSetTest, WatchesFarMoreThanSixtyFourSockets) {
  constexpr int kNumPairs = 100;
  std::vector<Pair> pairs;
  for (int i = 0; i < kNumPairs; ++i) pairs.push_back(MakePair());

  SocketWaitSet waitSet;
  for (const Pair& pair : pairs) {
    ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
    ASSERT_TRUE(waitSet.WatchForRead(pair.writer).IsOK());
  }
  // That makes 200 sockets, and GetNumRegisteredSockets counts each one once, even though readers
  // and writers alike are watched for reading.
  EXPECT_EQ(waitSet.GetNumRegisteredSockets(), 2u * kNumPairs);

  // Only the socket registered last has something to read.
  SendOneByte(pairs.back().writer);
  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());
  ASSERT_TRUE(waitSet.IsReadable(pairs.back().reader)) << "the 200th socket was not watched";
  for (int i = 0; i + 1 < kNumPairs; ++i) {
    EXPECT_FALSE(waitSet.IsReadable(pairs[static_cast<size_t>(i)].reader)) << "pair " << i;
  }

  // And every one of them is watched for writing.
  for (const Pair& pair : pairs) ASSERT_TRUE(waitSet.WatchForWrite(pair.writer).IsOK());
  // The first wait used up every read registration, so only the write registrations made just
  // above take part here. Each writer of an idle pair should be writable at once.
  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());
  int numWritable = 0;
  for (const Pair& pair : pairs) numWritable += waitSet.IsWritable(pair.writer) ? 1 : 0;
  EXPECT_EQ(numWritable, kNumPairs);
}

TEST_F(SocketWaitSetTest, PassedWakeUpTimeReturnsAtOnceWithoutEvents) {
  Pair pair = MakePair();
  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  // A wake-up time of 0 has already passed, so the wait returns at once. Nothing was sent, so the
  // reader is not readable.
  ASSERT_TRUE(waitSet.WaitForEvents(0).IsOK());
  EXPECT_FALSE(waitSet.IsReadable(pair.reader));

  // Without any socket the wait is a sleep until the (passed) wake-up time.
  ASSERT_TRUE(waitSet.WaitForEvents(0).IsOK());
}

TEST_F(SocketWaitSetTest, RegistrationsAreUsedUpAndAnswersLastUntilTheNextWait) {
  Pair pair = MakePair();
  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());  // twice: still one socket
  ASSERT_TRUE(waitSet.WatchForException(pair.reader).IsOK());
  // Read and exception on the same socket still make one registration, so the count stays 1.
  EXPECT_EQ(waitSet.GetNumRegisteredSockets(), 1u);

  SendOneByte(pair.writer);
  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());
  // The wait consumed the registration, leaving zero, yet its answer still reads as readable and
  // stays the same when asked again.
  EXPECT_EQ(waitSet.GetNumRegisteredSockets(), 0u);
  EXPECT_TRUE(waitSet.IsReadable(pair.reader));
  EXPECT_TRUE(waitSet.IsReadable(pair.reader)) << "asking twice changed the answer";

  // The next wait has no registrations, so nothing is reported readable any more.
  ASSERT_TRUE(waitSet.WaitForEvents(0).IsOK());
  EXPECT_FALSE(waitSet.IsReadable(pair.reader));
}

TEST_F(SocketWaitSetTest, ClearedRegistrationsAreNotWatched) {
  Pair pair = MakePair();
  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  waitSet.ClearRegistrations();
  SendOneByte(pair.writer);
  // WaitUntilReady uses its own wait set to make sure the byte has arrived. A false answer below
  // therefore comes from the cleared registration, not from timing.
  ASSERT_TRUE(testing::WaitUntilReady(pair.reader, testing::WaitFor::Read));
  ASSERT_TRUE(waitSet.WaitForEvents(0).IsOK());
  EXPECT_FALSE(waitSet.IsReadable(pair.reader));
}

TEST_F(SocketWaitSetTest, EmptyAndInvalidSocketsAreRefused) {
  SocketWaitSet waitSet;
  const ConstSocketRef empty;
  // A Socket object holding INVALID_SOCKET_DESCRIPTOR is refused just like an empty reference, and
  // neither adds to the count.
  const ConstSocketRef invalid(new Socket(INVALID_SOCKET_DESCRIPTOR, SocketFamily::IPv6));
  for (const ConstSocketRef* socket : {&empty, &invalid}) {
    EXPECT_EQ(waitSet.WatchForRead(*socket), BadArgument);
    EXPECT_EQ(waitSet.WatchForWrite(*socket), BadArgument);
    EXPECT_EQ(waitSet.WatchForException(*socket), BadArgument);
    EXPECT_FALSE(waitSet.IsReadable(*socket));
  }
  EXPECT_EQ(waitSet.GetNumRegisteredSockets(), 0u);
}

TEST_F(SocketWaitSetTest, RegistrationHoldsTheSocketUntilTheWaitIsOver) {
  Pair pair = MakePair();
  SocketWaitSet waitSet;
  ASSERT_EQ(pair.reader->GetRefCount(), 1u);
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  // The count rises from 1 to 2 while the socket is registered, and falls back once the wait is
  // over, even a wait that returns at once.
  EXPECT_EQ(pair.reader->GetRefCount(), 2u) << "a registered socket could close mid-wait";
  ASSERT_TRUE(waitSet.WaitForEvents(0).IsOK());
  EXPECT_EQ(pair.reader->GetRefCount(), 1u) << "the wait set kept a socket after its wait";
}

TEST_F(SocketWaitSetTest, KeptSocketsStayWithTheAnswersUntilTheyAreDropped) {
  Pair pair = MakePair();
  SocketWaitSet waitSet;
  // With this switch on, the reference moves from the registration to the answers, and it is
  // released by DropAnswers or by the next wait.
  waitSet.KeepSocketsWithAnswers(true);
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  SendOneByte(pair.writer);
  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());
  EXPECT_EQ(pair.reader->GetRefCount(), 2u) << "a socket with answers about it could close";
  EXPECT_TRUE(waitSet.IsReadable(pair.reader));

  waitSet.DropAnswers();
  EXPECT_EQ(pair.reader->GetRefCount(), 1u);
  EXPECT_FALSE(waitSet.IsReadable(pair.reader)) << "a dropped answer still stood";

  // The next wait lets the previous wait's sockets go as well.
  ASSERT_TRUE(waitSet.WatchForRead(pair.reader).IsOK());
  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());
  // After this wait the reader is held again for its answers, and the following wait, with no
  // registrations, lets it go.
  EXPECT_EQ(pair.reader->GetRefCount(), 2u);
  ASSERT_TRUE(waitSet.WaitForEvents(0).IsOK());
  EXPECT_EQ(pair.reader->GetRefCount(), 1u);
}

TEST_F(SocketWaitSetTest, RegistrationsForTheNextWaitLeaveTheLastAnswersStanding) {
  Pair first = MakePair();
  Pair second = MakePair();
  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(first.reader).IsOK());
  SendOneByte(first.writer);
  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());

  // Registering for the next wait (the same socket among others) changes no answer.
  ASSERT_TRUE(waitSet.WatchForWrite(second.writer).IsOK());
  // Registering first.reader again, this time for writing, must leave its readable answer from the
  // previous wait in place.
  ASSERT_TRUE(waitSet.WatchForWrite(first.reader).IsOK());
  EXPECT_TRUE(waitSet.IsReadable(first.reader));
  EXPECT_FALSE(waitSet.IsWritable(first.reader)) << "a registration answered before its wait";
  EXPECT_FALSE(waitSet.IsWritable(second.writer));

  ASSERT_TRUE(waitSet.WaitForEvents(SafetyDeadline()).IsOK());
  EXPECT_TRUE(waitSet.IsWritable(second.writer));
  EXPECT_TRUE(waitSet.IsWritable(first.reader));
  // The new wait answers only what was asked of it, so the readability from the earlier wait is
  // gone.
  EXPECT_FALSE(waitSet.IsReadable(first.reader)) << "reading was not asked for in this wait";
}

TEST_F(SocketWaitSetTest, DescriptorsFarApartOrCloseTogetherAreEachRegisteredOnce) {
  // Socket objects that do not own their (made-up) descriptors: only registered, never waited
  // for. Handle-like values four apart and values that differ only above 32 bits.
  std::vector<ConstSocketRef> sockets;
  for (SocketDescriptor i = 0; i < 500; ++i) {
    sockets.emplace_back(new Socket(1000 + 4 * i, SocketFamily::IPv6, false));
    sockets.emplace_back(new Socket((i + 1) << 32, SocketFamily::IPv6, false));
  }
  SocketWaitSet waitSet;
  // Two rounds check that ClearRegistrations leaves nothing behind that would make the second
  // round count a socket twice or fail to add one.
  for (int round = 0; round < 2; ++round) {
    for (const ConstSocketRef& socket : sockets) {
      ASSERT_TRUE(waitSet.WatchForRead(socket).IsOK());
      ASSERT_TRUE(waitSet.WatchForWrite(socket).IsOK());
    }
    // 1000 sockets, each watched for read and write, must count 1000, one per socket.
    EXPECT_EQ(waitSet.GetNumRegisteredSockets(), sockets.size()) << "round " << round;
    waitSet.ClearRegistrations();
    EXPECT_EQ(waitSet.GetNumRegisteredSockets(), 0u);
  }
}

}  // namespace
}  // namespace kit
