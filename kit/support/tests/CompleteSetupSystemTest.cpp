/*
 * Checks that set-up objects nest. The outermost one creates a recursive global mutex and marks
 * the current thread as the main thread. An inner one, even a single-threaded one, changes
 * neither, and its end does not undo the outer set-up. Once the outermost object goes, the process
 * is back to no set-up, no mutex and no main thread. A single-threaded set-up is active but
 * provides no mutex, and the main thread's catch-signals flag can be switched off and on.
 */
#include "kit/support/CompleteSetupSystem.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The lambda captures result by reference, and join waits for it before result is read, so the
// local outlives the thread's use of it.
bool OnOtherThreadIsMain() {
  bool result = true;
  std::thread([&] { result = kit::IsCurrentThreadMainThread(); }).join();
  return result;
}

TEST(CompleteSetupSystemTest, NestedInstancesShareOneSetUp) {
  // ASSERT stops the test here: a set-up left by another test would make every later check of the
  // empty state fail for the wrong reason.
  ASSERT_FALSE(kit::CompleteSetupSystem::IsActive()) << "another test left a set-up object";
  EXPECT_EQ(kit::GetGlobalMutex(), nullptr);
  EXPECT_FALSE(kit::IsCurrentThreadMainThread());
  {
    kit::CompleteSetupSystem outer;
    EXPECT_TRUE(kit::CompleteSetupSystem::IsActive());
    kit::Mutex* mutex = kit::GetGlobalMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(kit::IsCurrentThreadMainThread());
    EXPECT_FALSE(OnOtherThreadIsMain());
    {
      // An inner instance (even a single-threaded one) changes nothing.
      kit::CompleteSetupSystem inner(true);
      EXPECT_EQ(kit::GetGlobalMutex(), mutex);
    }
    EXPECT_TRUE(kit::CompleteSetupSystem::IsActive());
    EXPECT_EQ(kit::GetGlobalMutex(), mutex);
    kit::MutexGuard guard(*mutex);  // recursive, usable
    EXPECT_TRUE(mutex->IsLockedByCurrentThread());
  }
  EXPECT_FALSE(kit::CompleteSetupSystem::IsActive());
  EXPECT_EQ(kit::GetGlobalMutex(), nullptr);
  EXPECT_FALSE(kit::IsCurrentThreadMainThread());
}

TEST(CompleteSetupSystemTest, SingleThreadedSetUpProvidesNoGlobalMutex) {
  kit::CompleteSetupSystem setup(true);
  EXPECT_TRUE(kit::CompleteSetupSystem::IsActive());
  EXPECT_EQ(kit::GetGlobalMutex(), nullptr);
}

TEST(CompleteSetupSystemTest, CatchSignalsSettingDefaultsToOn) {
  EXPECT_TRUE(kit::GetMainThreadCatchSignals());
  kit::SetMainThreadCatchSignals(false);
  EXPECT_FALSE(kit::GetMainThreadCatchSignals());
  // Puts the default back, since the first check here expects it on whatever test ran before.
  kit::SetMainThreadCatchSignals(true);
}

}  // namespace
