#ifndef KIT_SUPPORT_IMMUTABLEHASHTABLE_H
#define KIT_SUPPORT_IMMUTABLEHASHTABLE_H

#include <cstdint>
#include <functional>

#include "kit/support/Hashtable.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"

namespace kit {

template <class K, class V>
class ImmutableHashtablePool;

// A table that no longer changes once its pool has filled it, so that any number of holders may
// share it through ConstRefs (many data nodes with the same subscribers hold one table). Its
// entries are kept in ascending key order, which makes equal contents equal tables, walked in
// the same order. Only an ImmutableHashtablePool builds them; they return to its object pool.
template <class K, class V>
class ImmutableHashtable : public RefCountable {
 public:
  const Hashtable<K, V>& GetTable() const { return table_; }
  uint32_t GetNumItems() const { return table_.GetNumItems(); }
  // Null when the key is absent.
  const V* Get(const K& key) const { return table_.Get(key); }
  // A hash of the whole content (keys and values in order), fixed once the table is built.
  uint64_t GetContentHash() const { return contentHash_; }

  bool HasSameContentAs(const ImmutableHashtable& other) const {
    if (contentHash_ != other.contentHash_ || GetNumItems() != other.GetNumItems()) return false;
    auto mine = table_.GetIterator();
    auto theirs = other.table_.GetIterator();
    for (; mine.HasData(); ++mine, ++theirs) {
      if (!(mine.GetKey() == theirs.GetKey()) || !(mine.GetValue() == theirs.GetValue())) {
        return false;
      }
    }
    return true;
  }

  // Called by the object pool when the last reference goes.
  void ResetForPool() {
    table_.Clear();
    contentHash_ = 0;
  }

 private:
  friend class ImmutableHashtablePool<K, V>;

  void AddEntry(const K& key, const V& value) {
    (void)table_.Put(key, value);  // the table's allocator never reports a failure
    const uint64_t entryHash = std::hash<K>()(key) * 0x9E3779B97F4A7C15ULL ^ std::hash<V>()(value);
    contentHash_ = (contentHash_ ^ entryHash) * 0x100000001B3ULL + 0x632BE59BD9B4E019ULL;
  }

  Hashtable<K, V> table_;
  uint64_t contentHash_ = 0;
};

}  // namespace kit

#endif
