/*
 * Tests ObjectPool. It hands out objects carved from slabs of about four kilobytes and takes each
 * one back when its last Ref is released. A returned object is reset by its ResetForPool method,
 * or by a reset function given to the pool. Returned objects become spares and are reused, the
 * most recently returned first, without being constructed again. Spares are kept up to about
 * kMaxSpareObjects. ObjectPoolFailureInjection makes chosen obtains fail across all pools. The
 * later tests cover resets that release objects of the same pool, many threads at once, and
 * destroying the pool while objects are still out.
 */
#include "kit/support/ObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/support/Ref.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

// Atomic because several tests build Items from many threads; the counts run for the whole
// program, so tests compare differences.
std::atomic<int> gItemsBuilt{0};
std::atomic<int> gItemsDestroyed{0};

// A pooled item that resets itself; value 0 is its reset state.
class Item : public RefCountable {
 public:
  Item() { ++gItemsBuilt; }
  ~Item() override { ++gItemsDestroyed; }
  void ResetForPool() { value = 0; }

  int value = 0;
  // Only adds size, which sets how many Items fit in a slab.
  char payload[100] = {};
};

// A pooled item without ResetForPool, reset by the function given to its pool.
class Plain : public RefCountable {
 public:
  std::string text;
};

// Plain has no ResetForPool, so its pool is given this function; the "reset" text shows it ran.
void ResetPlain(Plain& plain) { plain.text = "reset"; }

// Bigger than a slab: every slab holds exactly one.
class Huge : public RefCountable {
 public:
  void ResetForPool() {}
  // 6000 bytes is more than a four-kilobyte slab, so each slab holds one object.
  unsigned char bytes[6000] = {};
};

TEST(ObjectPoolTest, ReturnedObjectComesBackResetAtTheSameAddress) {
  ObjectPool<Item> pool;
  Item* firstAddress = nullptr;
  {
    Ref<Item> item = pool.ObtainRef();
    ASSERT_TRUE(item);
    item->value = 7;
    firstAddress = item.get();
    EXPECT_EQ(pool.GetNumObjectsInUse(), 1u);
  }
  EXPECT_EQ(pool.GetNumObjectsInUse(), 0u);
  Ref<Item> again = pool.ObtainRef();
  EXPECT_EQ(again.get(), firstAddress) << "the most recently returned object is reused";
  EXPECT_EQ(again->value, 0) << "objects come back in their reset state";
  // A reused object starts again with a single owner.
  EXPECT_EQ(again->GetRefCount(), 1u);
}

TEST(ObjectPoolTest, ReusedObjectIsNotBuiltAgain) {
  ObjectPool<Item> pool;
  { Ref<Item> item = pool.ObtainRef(); }
  const int builtBefore = gItemsBuilt.load();
  const int destroyedBefore = gItemsDestroyed.load();
  { Ref<Item> item = pool.ObtainRef(); }
  EXPECT_EQ(gItemsBuilt.load(), builtBefore);
  EXPECT_EQ(gItemsDestroyed.load(), destroyedBefore);
}

TEST(ObjectPoolTest, ResetFunctionIsUsedWhenGiven) {
  ObjectPool<Plain> pool(&ResetPlain);
  Plain* address = nullptr;
  {
    Ref<Plain> plain = pool.ObtainRef();
    plain->text = "used";
    address = plain.get();
  }
  Ref<Plain> again = pool.ObtainRef();
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(again->text, "reset");
}

TEST(ObjectPoolTest, DistinctObjectsWhileInUse) {
  ObjectPool<Item> pool;
  // Three full slabs plus one object, which forces a fourth slab.
  const uint32_t count = ObjectPool<Item>::kObjectsPerSlab * 3 + 1;
  std::vector<Ref<Item>> items;
  for (uint32_t i = 0; i < count; ++i) {
    items.push_back(pool.ObtainRef());
    ASSERT_TRUE(items.back());
    items.back()->value = static_cast<int>(i) + 1;
  }
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(items[i]->value, static_cast<int>(i) + 1);
  EXPECT_EQ(pool.GetNumSlabs(), 4u);
  EXPECT_EQ(pool.GetNumObjectsInUse(), count);
}

TEST(ObjectPoolTest, SlabsHoldAboutFourKilobytes) {
  // The lower bound allows up to 64 bytes of overhead per object; the upper bound keeps a slab's
  // objects within 4096 bytes.
  EXPECT_GE(ObjectPool<Item>::kObjectsPerSlab, 4096 / (sizeof(Item) + 64));
  EXPECT_LE(ObjectPool<Item>::kObjectsPerSlab * sizeof(Item), 4096u);
  EXPECT_EQ(ObjectPool<Huge>::kObjectsPerSlab, 1u);

  ObjectPool<Huge> pool;
  Ref<Huge> a = pool.ObtainRef();
  Ref<Huge> b = pool.ObtainRef();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // Two live Huge objects need two slabs.
  EXPECT_EQ(pool.GetNumSlabs(), 2u);
}

TEST(ObjectPoolTest, KeepsAboutAHundredSpareObjects) {
  using Pool = ObjectPool<Item>;
  Pool pool;
  const uint32_t count = 1000;
  {
    std::vector<Ref<Item>> items;
    // All 1000 objects are released together when the vector leaves this scope.
    for (uint32_t i = 0; i < count; ++i) items.push_back(pool.ObtainRef());
  }
  EXPECT_EQ(pool.GetNumObjectsInUse(), 0u);
  // With nothing in use, every slot of every remaining slab is spare. The spare count stays at
  // least kMaxSpareObjects and less than two slabs above it.
  EXPECT_GE(pool.GetNumSpareObjects(), Pool::kMaxSpareObjects);
  EXPECT_LT(pool.GetNumSpareObjects(), Pool::kMaxSpareObjects + 2 * Pool::kObjectsPerSlab);
  EXPECT_EQ(pool.GetNumSpareObjects(), pool.GetNumSlabs() * Pool::kObjectsPerSlab);
}

TEST(ObjectPoolTest, InjectedFailureGivesOutOfMemoryAndLogsTheCallersLocation) {
  ObjectPool<Item> pool;
  LogCapture log;
  log.SilenceConsole();
  Ref<Item> item;
  int line = 0;
  {
    ObjectPoolFailureInjection::Scope failNext(1);
    line = __LINE__ + 1;
    // The failed obtain's log line must carry sizeof(Item) and this line.
    item = pool.ObtainRef();
  }
  EXPECT_FALSE(item);
  EXPECT_EQ(item.GetStatus(), OutOfMemory);
  const std::string expected = "ERROR--MEMORY ALLOCATION FAILURE!  (" +
                               std::to_string(sizeof(Item)) + " bytes at " + __FILE__ + ":" +
                               std::to_string(line) + ")\n";
  EXPECT_TRUE(log.ContainsExactly(LogLevel::CriticalError, expected)) << log.Dump();
  // The failure leaves nothing counted as in use.
  EXPECT_EQ(pool.GetNumObjectsInUse(), 0u);
  // The scope has closed, so no failure is pending any more.
  EXPECT_TRUE(pool.ObtainRef()) << "the next obtain succeeds again";
}

TEST(ObjectPoolTest, FailureInjectionSkipsThenFailsThenStops) {
  ObjectPool<Item> pool;
  LogCapture log;
  log.SilenceConsole();
  std::vector<Ref<Item>> held;
  {
    // Two failures after one skip, as expectedSuccess lists: success, failure, failure, then
    // successes.
    ObjectPoolFailureInjection::Scope failTwoAfterOne(2, 1);
    EXPECT_EQ(ObjectPoolFailureInjection::GetNumPendingFailures(), 2u);
    const bool expectedSuccess[] = {true, false, false, true, true};
    for (size_t i = 0; i < sizeof(expectedSuccess) / sizeof(expectedSuccess[0]); ++i) {
      // ObtainObject returns a raw pointer, or null on failure; emplace_back wraps each one, nulls
      // included, in a Ref.
      Item* item = pool.ObtainObject();
      EXPECT_EQ(item != nullptr, expectedSuccess[i]) << "obtain #" << i;
      held.emplace_back(item);
    }
    EXPECT_EQ(ObjectPoolFailureInjection::GetNumPendingFailures(), 0u);
  }
  EXPECT_EQ(log.Count(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"), 2u);
  // The three successful obtains are still held through the Refs.
  EXPECT_EQ(pool.GetNumObjectsInUse(), 3u);
  held.clear();  // raw obtained objects are wired to the pool all the same
  EXPECT_EQ(pool.GetNumObjectsInUse(), 0u);
}

TEST(ObjectPoolTest, FailureInjectionCountsEveryPool) {
  ObjectPool<Item> items;
  ObjectPool<Plain> plains(&ResetPlain);
  LogCapture log;
  log.SilenceConsole();
  // The skip and the failure are counted over all pools: items is skipped, plains fails, and items
  // succeeds after that.
  ObjectPoolFailureInjection::Scope failSecond(1, 1);
  EXPECT_TRUE(items.ObtainRef());
  EXPECT_EQ(plains.ObtainRef().GetStatus(), OutOfMemory);
  EXPECT_TRUE(items.ObtainRef());
}

TEST(ObjectPoolTest, ScopeDisarmsOnExit) {
  ObjectPool<Item> pool;
  { ObjectPoolFailureInjection::Scope failMany(100); }
  EXPECT_EQ(ObjectPoolFailureInjection::GetNumPendingFailures(), 0u);
  EXPECT_TRUE(pool.ObtainRef());
}

// A reset that releases another object of the same pool must not deadlock.
class Chain : public RefCountable {
 public:
  // Releasing next returns another object to the same pool while that pool is taking this one
  // back.
  void ResetForPool() { next.Reset(); }
  Ref<Chain> next;
};

TEST(ObjectPoolTest, ResetMayReleaseObjectsOfTheSamePool) {
  ObjectPool<Chain> pool;
  {
    Ref<Chain> head = pool.ObtainRef();
    head->next = pool.ObtainRef();
    head->next->next = pool.ObtainRef();
    EXPECT_EQ(pool.GetNumObjectsInUse(), 3u);
  }
  // Releasing head cascades through the whole chain of three.
  EXPECT_EQ(pool.GetNumObjectsInUse(), 0u);
}

TEST(ObjectPoolTest, ManyThreadsObtainAndRelease) {
  ObjectPool<Item> pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &failures, t]() {
      std::vector<Ref<Item>> held;
      for (int round = 0; round < kRounds; ++round) {
        Ref<Item> item = pool.ObtainRef();
        // Every obtained object must exist and come in its reset state, value 0.
        if (!item || item->value != 0) ++failures;
        if (item) item->value = t + 1;
        held.push_back(std::move(item));
        // Releases the 25 oldest when 51 are held, which leaves 26. Objects keep going back to the
        // pool and being handed out again across threads.
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
      for (const Ref<Item>& item : held) {
        if (item->value != t + 1) ++failures;  // no other thread was handed our object
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.GetNumObjectsInUse(), 0u);
}

TEST(ObjectPoolTest, DestroyingThePoolDestroysItsSpareObjects) {
  const int destroyedBefore = gItemsDestroyed.load();
  {
    ObjectPool<Item> pool;
    Ref<Item> a = pool.ObtainRef();
    Ref<Item> b = pool.ObtainRef();
  }
  // a and b are released before the pool, since they are declared after it, so both become spares
  // and the pool destroys both.
  EXPECT_EQ(gItemsDestroyed.load(), destroyedBefore + 2);
}

TEST(ObjectPoolTest, PoolDestroyedWhileObjectsAreOutLeavesThemUsable) {
  auto pool = std::make_unique<ObjectPool<Item>>();
  Ref<Item> survivor = pool->ObtainRef();
  survivor->value = 3;
  pool.reset();  // as at process exit, when a static still holds the object
  // The object's memory is still usable after the pool is gone.
  EXPECT_EQ(survivor->value, 3);
  survivor.Reset();  // the late release must be harmless
}

}  // namespace
}  // namespace kit
