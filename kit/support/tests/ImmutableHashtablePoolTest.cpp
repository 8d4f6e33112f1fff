/*
 * Checks that the pool keeps one shared immutable table for each distinct content. GetWithPut and
 * GetWithRemove build the table for a base plus one change, and return a cached table when that
 * content already exists. The base is left as it was. An empty TableRef stands for the empty
 * table, both as a base and as the result of removing the last key. The tests also cover
 * forgetting cached tables by key, and the cap on cached tables, where tables a caller still holds
 * survive.
 */
#include "kit/support/ImmutableHashtablePool.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kit {
namespace {

using Pool = ImmutableHashtablePool<uint32_t, uint32_t>;

TEST(ImmutableHashtablePoolTest, EqualContentsShareOneTable) {
  Pool pool;
  const Pool::TableRef a = pool.GetWithPut(Pool::TableRef(), 7, 1);
  const Pool::TableRef b = pool.GetWithPut(Pool::TableRef(), 7, 1);
  EXPECT_EQ(a.get(), b.get());

  // Reached in another order, the same content is still the same table, in key order.
  const Pool::TableRef ab = pool.GetWithPut(a, 3, 2);
  // Builds {3:2} first and then adds 7:1, so the content {3:2, 7:1} is reached by a second path.
  const Pool::TableRef ba = pool.GetWithPut(pool.GetWithPut(Pool::TableRef(), 3, 2), 7, 1);
  EXPECT_EQ(ab.get(), ba.get());
  ASSERT_EQ(ab->GetNumItems(), 2u);
  // ab got 7 before 3, yet its first key is 3.
  EXPECT_EQ(*ab->GetTable().GetFirstKey(), 3u);
  // Three tables are cached: {7:1}, {3:2} and {3:2, 7:1}. The second path adds none of its own.
  EXPECT_EQ(pool.GetNumCachedTables(), 3u);
}

TEST(ImmutableHashtablePoolTest, ChangesNeverTouchTheBaseTable) {
  Pool pool;
  const Pool::TableRef one = pool.GetWithPut(Pool::TableRef(), 7, 1);
  const Pool::TableRef two = pool.GetWithPut(one, 7, 2);
  EXPECT_NE(one.get(), two.get());
  EXPECT_EQ(*one->Get(7), 1u);
  EXPECT_EQ(*two->Get(7), 2u);
  EXPECT_EQ(pool.GetWithPut(two, 7, 2).get(), two.get()) << "no change, same table";
  EXPECT_FALSE(pool.GetWithRemove(one, 7)) << "an empty table is no table";
  // Removing a key the table lacks returns the base table itself, not a new one.
  EXPECT_EQ(pool.GetWithRemove(one, 8).get(), one.get());
}

TEST(ImmutableHashtablePoolTest, DroppingAKeyForgetsCachedTablesButNotHeldOnes) {
  Pool pool;
  const Pool::TableRef held = pool.GetWithPut(pool.GetWithPut(Pool::TableRef(), 1, 1), 2, 1);
  (void)pool.GetWithPut(Pool::TableRef(), 3, 1);
  // Forgets {1:1, 2:1}, the only cached table with key 2; held still owns it.
  pool.DropCachedTablesContaining(2);
  EXPECT_EQ(pool.GetNumCachedTables(), 2u);  // {1:1} and {3:1}
  EXPECT_EQ(*held->Get(2), 1u);
  // The same content built again gives a new table, since the cached one was forgotten.
  EXPECT_NE(pool.GetWithPut(pool.GetWithPut(Pool::TableRef(), 1, 1), 2, 1).get(), held.get());
}

TEST(ImmutableHashtablePoolTest, AFullCacheDropsUnusedTablesFirst) {
  Pool pool;
  const Pool::TableRef kept = pool.GetWithPut(Pool::TableRef(), 0, 1);
  // Each of these one-item tables is released at once, and together they push the cache past its
  // cap.
  for (uint32_t i = 1; i <= Pool::kMaxCachedTables + 10; ++i) (void)pool.GetWithPut(Pool::TableRef(), i, 1);
  EXPECT_LE(pool.GetNumCachedTables(), Pool::kMaxCachedTables);
  EXPECT_EQ(pool.GetWithPut(Pool::TableRef(), 0, 1).get(), kept.get()) << "a held table stays cached";
}

}  // namespace
}  // namespace kit
