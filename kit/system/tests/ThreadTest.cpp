/*
 * Tests Thread from both sides: the owner queues commands with SendMessageToThread and takes
 * replies with GetNextReplyFromInternalThread, while subclasses answer in MessageReceivedFromOwner
 * through SendMessageToOwner. Each fixture keeps a CompleteSetupSystem alive for the whole test.
 * Subclasses stop the internal thread in their own destructors so that it ends while their
 * overrides and members still exist. The death tests show that destroying a Thread whose started
 * internal thread was never joined dies with a message. One test routes replies through a manual
 * callback mechanism, so that dispatch happens on the test's own thread.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kit/message/Message.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/Thread.h"
#include "testing/system/ManualCallbackMechanism.h"

namespace kit {
namespace {

// Bounds waits for something that should happen at once, so a broken thread fails the test
// instead of hanging it.
uint64_t SafetyDeadline() { return GetMonotonicMicros() + 20 * 1000 * 1000; }

// Answers every command with a reply whose what code is one higher.
class EchoThread : public Thread {
 public:
  EchoThread() : Thread("Echo") {}
  // Stops and joins while the EchoThread override still exists; without this the base destructor
  // would find a running thread and die, as the death tests below show.
  ~EchoThread() override { ShutdownInternalThread(true); }

 protected:
  // numLeft is how many commands are still queued behind this one, as the null-command test
  // checks.
  void MessageReceivedFromOwner(const MessageRef& msg, uint32_t /*numLeft*/) override {
    (void)SendMessageToOwner(GetMessageFromPool(msg->what + 1));
  }
};

class ThreadTest : public testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

TEST_F(ThreadTest, StartsAndStopsRepeatedly) {
  EchoThread thread;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(thread.StartInternalThread().IsOK()) << "round " << round;
    EXPECT_TRUE(thread.IsInternalThreadRunning());
    // The refused start leaves the running thread as it was, so the shutdown that follows still
    // stops it.
    EXPECT_EQ(thread.StartInternalThread(), BadObject) << "a second start while running";
    thread.ShutdownInternalThread(true);
    EXPECT_FALSE(thread.IsInternalThreadRunning());
  }
  // Shutting down an idle thread is a no-op, which is what lets destructors call it
  // unconditionally.
  thread.ShutdownInternalThread(true);  // not running: nothing happens
}

TEST_F(ThreadTest, CommandsReachTheThreadInOrderAndRepliesComeBack) {
  EchoThread thread;
  ASSERT_TRUE(thread.StartInternalThread().IsOK());
  for (uint32_t what = 10; what < 15; ++what) {
    ASSERT_TRUE(thread.SendMessageToThread(GetMessageFromPool(what)).IsOK());
  }
  for (uint32_t what = 10; what < 15; ++what) {
    MessageRef reply;
    // Replies keep command order: commands 10 to 14 come back as 11 to 15.
    ASSERT_TRUE(thread.GetNextReplyFromInternalThread(reply, SafetyDeadline()).IsOK());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->what, what + 1);
  }
  thread.ShutdownInternalThread(true);
}

TEST_F(ThreadTest, EmptyQueueWithWakeUpTimeZeroTimesOutAtOnce) {
  EchoThread thread;
  MessageRef reply;
  uint32_t numLeft = 99;
  // A wake-up time of 0 is already past, so the empty queue gives TimedOut without blocking.
  EXPECT_EQ(thread.GetNextReplyFromInternalThread(reply, 0, &numLeft), TimedOut);
  EXPECT_EQ(numLeft, 99u) << "untouched when nothing was taken";
}

TEST_F(ThreadTest, NullCommandEndsTheDefaultLoopAndCountsAsAnEntry) {
  Thread thread("Plain");
  ASSERT_TRUE(thread.SendMessageToThread(GetMessageFromPool(1)).IsOK());
  ASSERT_TRUE(thread.SendMessageToThread(MessageRef()).IsOK());
  MessageRef msg;
  uint32_t numLeft = 0;
  // Before the start, the test thread reads the command queue itself; after taking the first of
  // two entries, one is left.
  ASSERT_TRUE(thread.WaitForNextMessageFromOwner(msg, 0, &numLeft).IsOK());
  EXPECT_EQ(numLeft, 1u);
  ASSERT_TRUE(thread.WaitForNextMessageFromOwner(msg, 0, &numLeft).IsOK());
  EXPECT_FALSE(msg) << "the stop request is a null entry";

  ASSERT_TRUE(thread.StartInternalThread().IsOK());
  // A null command is the stop request; WaitForInternalThreadToExit then joins the thread.
  ASSERT_TRUE(thread.SendMessageToThread(MessageRef()).IsOK());
  EXPECT_TRUE(thread.WaitForInternalThreadToExit().IsOK());
  EXPECT_FALSE(thread.IsInternalThreadRunning());
}

// Keeps what it was sent in a member of its own, which goes before the base destructor runs.
class RecordingThread : public Thread {
 public:
  RecordingThread() : Thread("Recording") {}
  // seen_ is written on the internal thread, so the thread must end before the vector is
  // destroyed.
  ~RecordingThread() override { ShutdownInternalThread(true); }

 protected:
  void MessageReceivedFromOwner(const MessageRef& msg, uint32_t /*numLeft*/) override {
    seen_.push_back(msg->what);
    (void)SendMessageToOwner(GetMessageFromPool(static_cast<uint32_t>(seen_.size())));
  }

 private:
  std::vector<uint32_t> seen_;
};

// Commands still queued when the owner goes are dropped by the subclass's own shutdown, while its
// members exist; the sanitizer passes watch this for races and use after free.
TEST_F(ThreadTest, SubclassStoppingInItsDestructorEndsTheThreadBeforeItsMembersGo) {
  for (int round = 0; round < 20; ++round) {
    RecordingThread thread;
    ASSERT_TRUE(thread.StartInternalThread().IsOK());
    for (uint32_t what = 0; what < 50; ++what) {
      ASSERT_TRUE(thread.SendMessageToThread(GetMessageFromPool(what)).IsOK());
    }
    MessageRef reply;
    // One reply shows the thread has begun; most of the 50 commands are usually still queued when
    // the object goes out of scope.
    ASSERT_TRUE(thread.GetNextReplyFromInternalThread(reply, SafetyDeadline()).IsOK());
  }
}

TEST_F(ThreadTest, DestroyingARunningThreadIsLoud) {
  // In threadsafe style the child re-executes the test binary instead of forking a process that
  // already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Thread thread("Plain");
        if (thread.StartInternalThread().IsOK()) {
          // Destroyed while running: no stop, no join.
        }
      },
      "Thread destroyed while its internal thread still runs");
}

TEST_F(ThreadTest, ThreadAskedToStopWithoutWaitingMustStillBeJoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Thread thread("Plain");
        if (thread.StartInternalThread().IsOK()) thread.ShutdownInternalThread(false);
      },
      "Thread destroyed while its internal thread still runs");
  Thread joined("Plain");
  ASSERT_TRUE(joined.StartInternalThread().IsOK());
  // False only asks the thread to stop; the join on the next line is still needed before the
  // object is destroyed.
  joined.ShutdownInternalThread(false);
  EXPECT_TRUE(joined.WaitForInternalThreadToExit().IsOK());
}

// Records the replies its callback mechanism hands over, with the count still queued.
class CallbackReceivingThread : public Thread {
 public:
  explicit CallbackReceivingThread(ICallbackMechanism* mechanism) : Thread("CallbackReceiving", mechanism) {}
  ~CallbackReceivingThread() override {
    (void)SetCallbackMechanism(nullptr);
    ShutdownInternalThread(true);
  }

  std::vector<std::pair<uint32_t, uint32_t>> received;  // what, number still queued

 protected:
  void MessageReceivedFromInternalThread(const MessageRef& msg, uint32_t numLeft) override {
    received.emplace_back(msg->what, numLeft);
  }
};

TEST_F(ThreadTest, RepliesReachTheOwnerThroughItsCallbackMechanismInOrder) {
  orvane::testing::ManualCallbackMechanism mechanism;
  CallbackReceivingThread thread(&mechanism);
  for (uint32_t what = 1; what <= 3; ++what) {
    ASSERT_TRUE(thread.SendMessageToOwner(GetMessageFromPool(what)).IsOK());
  }
  // Three sends give one signal, because only a reply queue going from empty to non-empty signals.
  EXPECT_EQ(mechanism.GetNumSignals(), 1u) << "one wake-up while the queue stays non-empty";
  mechanism.DispatchNow();
  using Entry = std::pair<uint32_t, uint32_t>;
  // Each reply carries the count still queued behind it: with three queued, the counts are 2, 1
  // and 0.
  EXPECT_EQ(thread.received, (std::vector<Entry>{{1, 2}, {2, 1}, {3, 0}}));

  ASSERT_TRUE(thread.SendMessageToOwner(GetMessageFromPool(4)).IsOK());
  EXPECT_EQ(mechanism.GetNumSignals(), 2u) << "the emptied queue signals again";
}

TEST_F(ThreadTest, CommandsQueuedBeforeTheStartAreTakenAfterIt) {
  EchoThread thread;
  for (uint32_t what = 20; what < 23; ++what) {
    ASSERT_TRUE(thread.SendMessageToThread(GetMessageFromPool(what)).IsOK());
  }
  thread.CloseSockets();  // their wake-up byte is gone with the old pair
  // The start must still find the three commands, although no wake-up byte announces them.
  ASSERT_TRUE(thread.StartInternalThread().IsOK());
  for (uint32_t what = 20; what < 23; ++what) {
    MessageRef reply;
    ASSERT_TRUE(thread.GetNextReplyFromInternalThread(reply, SafetyDeadline()).IsOK());
    EXPECT_EQ(reply->what, what + 1);
  }
}

}  // namespace
}  // namespace kit
