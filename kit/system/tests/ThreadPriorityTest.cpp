#include <gtest/gtest.h>

#include <atomic>

#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/Thread.h"
#include "kit/system/tests/ThreadPriorityProbe.h"

namespace kit {
namespace {

// Notes the platform priority it runs at, then ends.
class PriorityProbeThread : public Thread {
 public:
  PriorityProbeThread() : Thread("PriorityProbe") {}
  std::atomic<int> seenPriority{-1000};
  // A thread left running by a failed expectation is joined before the object goes.
  ~PriorityProbeThread() override { ShutdownInternalThread(); }

 protected:
  void InternalThreadEntry() override { seenPriority = ReadCurrentThreadPlatformPriority(); }
};

int RunAndReadPriority(PriorityProbeThread& thread) {
  EXPECT_TRUE(thread.StartInternalThread().IsOK());
  EXPECT_TRUE(thread.WaitForInternalThreadToExit().IsOK());
  return thread.seenPriority.load();
}

class ThreadPriorityTest : public testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

TEST_F(ThreadPriorityTest, LevelsOutsideTheListAreRefused) {
  PriorityProbeThread thread;
  for (int level : {Thread::PRIORITY_UNSPECIFIED - 1, static_cast<int>(Thread::NUM_PRIORITIES),
                    1000}) {
    EXPECT_EQ(thread.SetThreadPriority(level), BadArgument) << "level " << level;
  }
  EXPECT_EQ(thread.GetThreadPriority(), Thread::PRIORITY_UNSPECIFIED);
}

TEST_F(ThreadPriorityTest, UnspecifiedPriorityIsTheStartingThreadsOwn) {
  PriorityProbeThread thread;
  EXPECT_EQ(RunAndReadPriority(thread), ReadCurrentThreadPlatformPriority());
}

TEST_F(ThreadPriorityTest, ALowerPriorityIsAlwaysAllowedAndApplied) {
  for (int level : {Thread::PRIORITY_LOW, Thread::PRIORITY_LOWER, Thread::PRIORITY_LOWEST}) {
    PriorityProbeThread thread;
    ASSERT_TRUE(thread.SetThreadPriority(level).IsOK()) << "level " << level;
    EXPECT_EQ(thread.GetThreadPriority(), level);
    EXPECT_EQ(RunAndReadPriority(thread), PlatformPriorityOfLevel(level)) << "level " << level;
  }
}

TEST_F(ThreadPriorityTest, ARaisedPriorityIsAppliedOrRefusedWithoutHarm) {
  // Without privileges (the usual case for tests on Linux) raising is refused; with them (or on
  // Windows) it is applied. Either way the thread runs and the caller keeps its own priority.
  const int callerPriority = ReadCurrentThreadPlatformPriority();
  for (int level : {Thread::PRIORITY_HIGH, Thread::PRIORITY_HIGHER}) {
    PriorityProbeThread thread;
    const Status status = thread.SetThreadPriority(level);
    if (status.IsOK()) {
      EXPECT_EQ(RunAndReadPriority(thread), PlatformPriorityOfLevel(level)) << "level " << level;
    } else {
      EXPECT_EQ(status, AccessDenied) << "level " << level;
      EXPECT_EQ(thread.GetThreadPriority(), Thread::PRIORITY_UNSPECIFIED);
      EXPECT_EQ(RunAndReadPriority(thread), callerPriority) << "level " << level;
    }
    EXPECT_EQ(ReadCurrentThreadPlatformPriority(), callerPriority) << "level " << level;
  }
}

}  // namespace
}  // namespace kit
