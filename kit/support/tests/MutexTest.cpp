/*
 * Tests kit::Mutex as a recursive lock. Its owning thread may lock it several times, and other
 * threads are shut out until every lock is matched by an unlock. OnOtherThread runs a check on a
 * separate thread and joins it, so that TryLock and Unlock can be tried by a thread that does not
 * own the mutex. MutexGuard holds the lock for its scope.
 */
#include "kit/support/Mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Runs fn on another thread and returns its result.
template <class Fn>
auto OnOtherThread(Fn fn) {
  // Value-initialised, then written by the thread; join ensures the write is finished before it is
  // returned.
  decltype(fn()) result{};
  std::thread thread([&] { result = fn(); });
  thread.join();
  return result;
}

TEST(MutexTest, IsRecursiveAndExcludesOtherThreadsUntilFullyUnlocked) {
  kit::Mutex mutex;
  ASSERT_TRUE(mutex.Lock().IsOK());
  ASSERT_TRUE(mutex.Lock().IsOK());
  // The owner's TryLock succeeds and counts as a third lock, which is why three unlocks follow.
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.IsLockedByCurrentThread());
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));

  ASSERT_TRUE(mutex.Unlock().IsOK());
  ASSERT_TRUE(mutex.Unlock().IsOK());
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));  // still held once
  ASSERT_TRUE(mutex.Unlock().IsOK());
  EXPECT_FALSE(mutex.IsLockedByCurrentThread());

  EXPECT_TRUE(OnOtherThread([&] {
    const bool taken = mutex.TryLock();
    // The other thread must unlock what it took, or the mutex would stay held after that thread
    // ends.
    return taken && mutex.Unlock().IsOK();
  }));
}

TEST(MutexTest, UnlockWithoutHoldingIsRefused) {
  kit::Mutex mutex;
  // With no holder, Unlock returns BadObject. A thread that does not own the mutex gets the same
  // answer, and its call leaves the lock in place.
  EXPECT_EQ(mutex.Unlock(), kit::BadObject);
  ASSERT_TRUE(mutex.Lock().IsOK());
  EXPECT_EQ(OnOtherThread([&] { return mutex.Unlock(); }), kit::BadObject);
  EXPECT_TRUE(mutex.Unlock().IsOK());
}

TEST(MutexTest, GuardHoldsForItsScope) {
  kit::Mutex mutex;
  {
    kit::MutexGuard guard(mutex);
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    kit::MutexGuard nested(mutex);
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  }
  EXPECT_FALSE(mutex.IsLockedByCurrentThread());
}

TEST(MutexTest, SerializesIncrementsFromSeveralThreads) {
  kit::Mutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        kit::MutexGuard guard(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads each add 10000 under the guard, so no increment may be lost.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
