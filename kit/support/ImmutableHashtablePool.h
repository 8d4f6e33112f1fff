#ifndef KIT_SUPPORT_IMMUTABLEHASHTABLEPOOL_H
#define KIT_SUPPORT_IMMUTABLEHASHTABLEPOOL_H

#include <cstdint>

#include "kit/support/Hashtable.h"
#include "kit/support/ImmutableHashtable.h"
#include "kit/support/ObjectPool.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace kit {

// Hands out immutable tables (ImmutableHashtable) derived from one another by one change, and
// keeps a cache of the tables it made so that equal contents come back as the same shared
// object: thousands of nodes subscribed by the same sessions hold one table.
//
// The cache keeps at most kMaxCachedTables tables. When it is full, tables that nobody but the
// cache holds any more are dropped; when all are in use, a new table is handed out without being
// cached (it works the same, it is only not shared).
//
// An empty result is the null reference: holders keep no table rather than an empty one. A table
// object that cannot be had from the object pool also gives the null reference carrying
// "Out of Memory" (the pool has logged it), and the caller keeps its old table.
//
// Used by one thread at a time (the node database's server thread); the object pool behind it
// locks for itself.
template <class K, class V>
class ImmutableHashtablePool {
 public:
  using Table = ImmutableHashtable<K, V>;
  using TableRef = ConstRef<Table>;

  static constexpr uint32_t kMaxCachedTables = 1000;

  ImmutableHashtablePool() = default;
  ImmutableHashtablePool(const ImmutableHashtablePool&) = delete;
  ImmutableHashtablePool& operator=(const ImmutableHashtablePool&) = delete;

  // The table equal to optBase (none: empty) with key set to value.
  TableRef GetWithPut(const TableRef& optBase, const K& key, const V& value) {
    const V* existing = optBase ? optBase->Get(key) : nullptr;
    if (existing != nullptr && *existing == value) return optBase;
    return BuildShared(optBase, &key, &value, nullptr);
  }

  // The table equal to optBase without key; the null reference when nothing is left.
  TableRef GetWithRemove(const TableRef& optBase, const K& key) {
    if (!optBase || optBase->Get(key) == nullptr) return optBase;
    if (optBase->GetNumItems() == 1) return TableRef();
    return BuildShared(optBase, nullptr, nullptr, &key);
  }

  // Forgets every cached table that holds key (tables in use stay valid for their holders).
  void DropCachedTablesContaining(const K& key) {
    for (auto it = cache_.GetIterator(); it.HasData(); ++it) {
      Queue<TableRef>& bucket = it.GetValue();
      for (uint32_t i = bucket.GetNumItems(); i > 0; --i) {
        if (bucket[i - 1]->Get(key) != nullptr) {
          (void)bucket.RemoveItemAt(i - 1);
          --numCached_;
        }
      }
      if (bucket.IsEmpty()) (void)cache_.Remove(it.GetKey());
    }
  }

  uint32_t GetNumCachedTables() const { return numCached_; }

 private:
  // A new table: optBase's entries with the change applied, in ascending key order; then the
  // cached equal one if there is one.
  TableRef BuildShared(const TableRef& optBase, const K* optPutKey, const V* optPutValue,
                       const K* optRemoveKey) {
    Ref<Table> built = objects_.ObtainRef();
    if (!built) return TableRef(built.GetStatus());
    bool putDone = optPutKey == nullptr;
    if (optBase) {
      for (auto it = optBase->GetTable().GetIterator(); it.HasData(); ++it) {
        const K& key = it.GetKey();
        if (optRemoveKey != nullptr && key == *optRemoveKey) continue;
        if (!putDone && *optPutKey < key) {
          built->AddEntry(*optPutKey, *optPutValue);
          putDone = true;
        }
        if (!putDone && key == *optPutKey) {
          built->AddEntry(key, *optPutValue);
          putDone = true;
          continue;
        }
        built->AddEntry(key, it.GetValue());
      }
    }
    if (!putDone) built->AddEntry(*optPutKey, *optPutValue);
    return Share(built);
  }

  TableRef Share(const Ref<Table>& built) {
    Queue<TableRef>* bucket = cache_.Get(built->GetContentHash());
    if (bucket != nullptr) {
      for (const TableRef& cached : *bucket) {
        if (cached->HasSameContentAs(*built)) return cached;
      }
    }
    if (numCached_ >= kMaxCachedTables) DropUnusedTables();
    if (numCached_ >= kMaxCachedTables) return built;
    bucket = cache_.GetOrPut(built->GetContentHash());
    if (bucket->AddTail(built).IsOK()) ++numCached_;
    return built;
  }

  // Drops the cached tables that only the cache still holds.
  void DropUnusedTables() {
    for (auto it = cache_.GetIterator(); it.HasData(); ++it) {
      Queue<TableRef>& bucket = it.GetValue();
      for (uint32_t i = bucket.GetNumItems(); i > 0; --i) {
        if (bucket[i - 1]->GetRefCount() == 1) {
          (void)bucket.RemoveItemAt(i - 1);
          --numCached_;
        }
      }
      if (bucket.IsEmpty()) (void)cache_.Remove(it.GetKey());
    }
  }

  // Declared first: the cached tables go back to it when the cache is destroyed.
  ObjectPool<Table> objects_;
  Hashtable<uint64_t, Queue<TableRef>> cache_;  // by content hash
  uint32_t numCached_ = 0;
};

}  // namespace kit

#endif
