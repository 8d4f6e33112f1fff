#ifndef KIT_SUPPORT_HASHTABLE_H
#define KIT_SUPPORT_HASHTABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace kit {

// A hash table that keeps its entries in order: a new key goes last, Put on an existing key
// replaces the value in place, Remove leaves the others in their order, and the Move* calls
// reorder explicitly (MoveToBack on every use gives least-recently-used order).
//
// Iterators stay valid while the table changes under them; the table keeps a list of its live
// iterators and moves them along:
// - removing the entry an iterator stands on moves it to the next entry in its direction; the
//   following ++ then stays there, so `for (...; it.HasData(); ++it) table.Remove(it.GetKey())`
//   visits every entry once;
// - a removed entry that the walk has not reached yet is not visited;
// - an entry added or moved ahead of the walk's position is visited; one placed behind it is
//   not. Put appends, so a forward walk visits entries put during it, even when the entry the
//   walk stood on was removed first;
// - moving the entry an iterator stands on is a removal followed by an insertion: the walk
//   continues with the entry that followed it, and meets the moved entry again if it now lies
//   ahead (MoveToBack of the current entry in a forward walk). Moving an entry to where it
//   already stands changes nothing, for the table and for its walks;
// - Clear ends every walk, except that entries put afterwards (during the same walk) are visited.
// A table is used by one thread at a time; several threads may walk a table that none of them
// changes (the list of live iterators has its own small lock for that case).
//
// Keys need std::hash (or the Hasher argument) and operator==. Entries come from the standard
// allocator, which ends the process when memory runs out, so Put and EnsureSize always succeed;
// they return a Status so that callers keep the kit's "Out of Memory" handling in place.
//
// Storage: up to 8 entries the keys are compared along the order, without hashing; past that,
// chained buckets (a power of two of them) over entry nodes that remember their key's hash, so
// each operation hashes its key once and growing never hashes again. Clear without
// releaseMemory keeps the buckets and up to kMaxSpareNodes emptied nodes (their keys and values
// destroyed): a table that is refilled again and again, such as a pooled Message's fields,
// allocates nothing once warm. Removed entries' nodes are kept the same way.
template <class K, class V, class Hasher = std::hash<K>>
class Hashtable {
  struct Node;

  // The part of an iterator the table moves along when entries leave or arrive.
  struct IteratorHook {
    const Hashtable* owner = nullptr;  // null once the table has gone away
    Node* current = nullptr;
    bool backwards = false;
    // Set when the table moved the iterator to a new entry; the next ++ then stays put.
    bool skipAdvance = false;
    IteratorHook* previousHook = nullptr;
    IteratorHook* nextHook = nullptr;
  };

  template <bool IsConst>
  class IteratorBase;

 public:
  using Iterator = IteratorBase<false>;
  using ConstIterator = IteratorBase<true>;

  // The most emptied nodes a table keeps for later entries.
  static constexpr uint32_t kMaxSpareNodes = 64;

  // What range-for yields: `for (auto [key, value] : table)` binds references into the table.
  template <bool IsConst>
  struct EntryView {
    const K& key;
    std::conditional_t<IsConst, const V&, V&> value;
  };
  struct IterationEnd {};

  Hashtable() = default;
  Hashtable(const Hashtable& other) : hasher_(other.hasher_) { CopyEntriesFrom(other); }
  Hashtable(Hashtable&& other) noexcept : hasher_(other.hasher_) { TakeEntriesFrom(other); }
  Hashtable& operator=(const Hashtable& other) {
    if (this != &other) {
      Clear();
      CopyEntriesFrom(other);
    }
    return *this;
  }
  Hashtable& operator=(Hashtable&& other) noexcept {
    if (this != &other) {
      Clear(true);
      hasher_ = other.hasher_;
      TakeEntriesFrom(other);
    }
    return *this;
  }
  ~Hashtable() {
    DetachAllIterators();
    Clear(true);
  }

  uint32_t GetNumItems() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  bool HasItems() const { return count_ != 0; }

  bool ContainsKey(const K& key) const { return FindNode(key) != nullptr; }

  // The stored value, or null when the key is absent. The pointer stays valid until the entry is
  // removed (other puts and removals do not move it).
  V* Get(const K& key) {
    Node* node = FindNode(key);
    return node == nullptr ? nullptr : &node->value;
  }
  const V* Get(const K& key) const {
    const Node* node = FindNode(key);
    return node == nullptr ? nullptr : &node->value;
  }
  V GetWithDefault(const K& key, const V& defaultValue = V()) const {
    const V* value = Get(key);
    return value != nullptr ? *value : defaultValue;
  }

  Status Put(const K& key, const V& value) { return PutValue(key, value); }
  Status Put(const K& key, V&& value) { return PutValue(key, std::move(value)); }

  // The value stored under key; when the key is absent, a new last entry holding defaultValue.
  V* GetOrPut(const K& key, const V& defaultValue = V()) { return GetOrEmplace(key, defaultValue); }

  // GetOrPut with the new value built in place from args, only when the key is absent. One hash
  // of the key whether it is found or added; a key passed as an rvalue is moved into a new entry.
  template <class... Args>
  V* GetOrEmplace(const K& key, Args&&... args) {
    return GetOrEmplaceKey(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  V* GetOrEmplace(K&& key, Args&&... args) {
    return GetOrEmplaceKey(std::move(key), std::forward<Args>(args)...);
  }

  // "Data not Found" when the key is absent; otherwise the value is moved out (when asked for)
  // and the entry removed.
  Status Remove(const K& key, V* optOutValue = nullptr) {
    Node* node = FindNode(key);
    if (node == nullptr) return DataNotFound;
    if (optOutValue != nullptr) *optOutValue = std::move(node->value);
    Unlink(node);
    EraseNode(node);
    return StatusOK;
  }

  // Removes the first entry; "Data not Found" when the table is empty.
  Status RemoveFirst(K* optOutKey = nullptr, V* optOutValue = nullptr) {
    if (first_ == nullptr) return DataNotFound;
    Node* node = first_;
    if (optOutKey != nullptr) *optOutKey = node->key;
    if (optOutValue != nullptr) *optOutValue = std::move(node->value);
    Unlink(node);
    EraseNode(node);
    return StatusOK;
  }

  // Removes every entry. Live iterators end their walk (unless entries are put again during it).
  // With releaseMemory the bucket storage and the kept nodes are given back as well.
  void Clear(bool releaseMemory = false) {
    Node* node = first_;
    UnlinkAll();
    // Every entry leaves its bucket before any is destroyed: a value's destructor that looks at
    // the table finds it empty.
    if (numBuckets_ != 0) {
      for (const Node* gone = node; gone != nullptr; gone = gone->next) {
        buckets_[BucketOf(gone->hash)] = nullptr;
      }
    }
    count_ = 0;
    while (node != nullptr) {
      Node* following = node->next;
      DestroyNode(node);
      node = following;
    }
    if (releaseMemory && count_ == 0) {  // (a destructor may have put an entry back)
      ReleaseSpareNodes();
      delete[] buckets_;
      buckets_ = nullptr;
      numBuckets_ = 0;
      bucketShift_ = 64;
    }
  }

  // Prepares room for numItems entries without rehashing.
  Status EnsureSize(uint32_t numItems) {
    if (numItems > numBuckets_ && (numBuckets_ != 0 || numItems > kMaxUnbucketedItems)) {
      Rehash(numItems);
    }
    return StatusOK;
  }

  // Reordering; "Data not Found" when a named key is absent.
  Status MoveToFront(const K& key) { return MoveBefore(key, first_); }
  Status MoveToBack(const K& key) { return MoveBefore(key, nullptr); }
  Status MoveToBefore(const K& key, const K& beforeKey) {
    Node* before = FindNode(beforeKey);
    return before == nullptr ? DataNotFound : MoveBefore(key, before);
  }
  Status MoveToAfter(const K& key, const K& afterKey) {
    Node* after = FindNode(afterKey);
    return after == nullptr ? DataNotFound : MoveBefore(key, after->next, after);
  }

  // First and last entries; null when the table is empty.
  const K* GetFirstKey() const { return first_ != nullptr ? &first_->key : nullptr; }
  const K* GetLastKey() const { return last_ != nullptr ? &last_->key : nullptr; }
  V* GetFirstValue() { return first_ != nullptr ? &first_->value : nullptr; }
  const V* GetFirstValue() const { return first_ != nullptr ? &first_->value : nullptr; }
  V* GetLastValue() { return last_ != nullptr ? &last_->value : nullptr; }
  const V* GetLastValue() const { return last_ != nullptr ? &last_->value : nullptr; }

  // The key at a position in table order (a walk: linear time); null past the end.
  const K* GetKeyAt(uint32_t index) const {
    const Node* node = first_;
    for (uint32_t i = 0; node != nullptr && i < index; ++i) node = node->next;
    return node != nullptr ? &node->key : nullptr;
  }
  // The position of a key in table order (linear time), or -1.
  int32_t IndexOfKey(const K& key) const {
    int32_t index = 0;
    for (const Node* node = first_; node != nullptr; node = node->next, ++index) {
      if (node->key == key) return index;
    }
    return -1;
  }

  // Calls visit(key, value) for every entry in table order. Unlike an iterator it is not
  // registered with the table, so it costs no lock; visit must not change the table.
  template <class Visitor>
  void ForEach(Visitor&& visit) const {
    for (const Node* node = first_; node != nullptr; node = node->next) visit(node->key, node->value);
  }

  Iterator GetIterator(bool backwards = false) { return Iterator(this, backwards); }
  ConstIterator GetIterator(bool backwards = false) const { return ConstIterator(this, backwards); }

  Iterator begin() { return Iterator(this, false); }
  ConstIterator begin() const { return ConstIterator(this, false); }
  IterationEnd end() const { return IterationEnd(); }

 private:
  struct Node {
    template <class KeyArg, class... Args>
    Node(KeyArg&& keyArg, size_t keyHash, Args&&... args)
        : key(std::forward<KeyArg>(keyArg)), value(std::forward<Args>(args)...), hash(keyHash) {}
    K key;
    V value;
    size_t hash;
    Node* chainNext = nullptr;  // the next node of the same bucket
    Node* previous = nullptr;   // table order
    Node* next = nullptr;
  };

  // The memory of one node: a live Node, or a kept empty one on the spare list.
  union NodeMemory {
    NodeMemory() : nextSpare(nullptr) {}
    NodeMemory* nextSpare;
    alignas(Node) unsigned char bytes[sizeof(Node)];
  };

  // Guards the list of live iterators only, so that threads walking a shared, unchanging table
  // can register their iterators at the same time.
  class HookListLock {
   public:
    explicit HookListLock(const Hashtable& table) : flag_(table.hookLock_) {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~HookListLock() { flag_.clear(std::memory_order_release); }
    HookListLock(const HookListLock&) = delete;
    HookListLock& operator=(const HookListLock&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  size_t HashOf(const K& key) const { return static_cast<size_t>(hasher_(key)); }

  // Fibonacci hashing: the top bits of the product mix every bit of the hash, so that hashes
  // with poor low bits (aligned pointers, small integers) still spread over the buckets.
  size_t BucketOf(size_t hash) const {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> bucketShift_);
  }

  // Bucket mode (numBuckets_ != 0): the key's hash picks the chain to search. Before that, while
  // the table holds at most kMaxUnbucketedItems entries, keys are compared along the order: a
  // small table such as a Message's fields never hashes a key at all.
  Node* FindNode(const K& key) const {
    if (numBuckets_ == 0) return FindInOrder(key);
    return FindInBucket(key, HashOf(key));
  }

  Node* FindInOrder(const K& key) const {
    for (Node* node = first_; node != nullptr; node = node->next) {
      if (node->key == key) return node;
    }
    return nullptr;
  }

  Node* FindInBucket(const K& key, size_t hash) const {
    for (Node* node = buckets_[BucketOf(hash)]; node != nullptr; node = node->chainNext) {
      if (node->hash == hash && node->key == key) return node;
    }
    return nullptr;
  }

  // Finds key (its hash in outHash in bucket mode); when it is absent, leaves the table ready to
  // take one more entry, in bucket mode from there on when the unbucketed limit is reached.
  Node* FindForInsert(const K& key, size_t& outHash) {
    outHash = 0;
    if (numBuckets_ == 0) {
      Node* node = FindInOrder(key);
      if (node != nullptr || count_ < kMaxUnbucketedItems) return node;
      Rehash(count_ + 1);
      outHash = HashOf(key);
      return nullptr;
    }
    outHash = HashOf(key);
    Node* node = FindInBucket(key, outHash);
    if (node == nullptr && count_ >= numBuckets_) Rehash(count_ + 1);
    return node;
  }

  template <class KeyArg, class... Args>
  V* GetOrEmplaceKey(KeyArg&& key, Args&&... args) {
    size_t hash;
    Node* node = FindForInsert(key, hash);
    if (node == nullptr) node = InsertNew(hash, std::forward<KeyArg>(key), std::forward<Args>(args)...);
    return &node->value;
  }

  template <class Value>
  Status PutValue(const K& key, Value&& value) {
    size_t hash;
    Node* node = FindForInsert(key, hash);
    if (node != nullptr) {
      node->value = std::forward<Value>(value);
    } else {
      InsertNew(hash, key, std::forward<Value>(value));
    }
    return StatusOK;
  }

  // A new last entry; the key is known to be absent and FindForInsert made room (hash is the
  // key's in bucket mode).
  template <class KeyArg, class... Args>
  Node* InsertNew(size_t hash, KeyArg&& key, Args&&... args) {
    NodeMemory* memory = spareNodes_;
    if (memory != nullptr) {
      spareNodes_ = memory->nextSpare;
      --numSpareNodes_;
    } else {
      memory = new NodeMemory;
    }
    Node* node = new (memory->bytes) Node(std::forward<KeyArg>(key), hash, std::forward<Args>(args)...);
    if (numBuckets_ != 0) {
      Node*& head = buckets_[BucketOf(hash)];
      node->chainNext = head;
      head = node;
    }
    ++count_;
    Link(node, nullptr);
    return node;
  }

  // Takes an unlinked node out of its bucket and destroys it.
  void EraseNode(Node* node) {
    if (numBuckets_ != 0) {
      Node** place = &buckets_[BucketOf(node->hash)];
      while (*place != node) place = &(*place)->chainNext;
      *place = node->chainNext;
    }
    --count_;
    DestroyNode(node);
  }

  void DestroyNode(Node* node) {
    node->~Node();
    NodeMemory* memory = std::launder(reinterpret_cast<NodeMemory*>(node));
    if (numSpareNodes_ < kMaxSpareNodes) {
      memory->nextSpare = spareNodes_;
      spareNodes_ = memory;
      ++numSpareNodes_;
    } else {
      delete memory;
    }
  }

  void ReleaseSpareNodes() {
    while (spareNodes_ != nullptr) {
      NodeMemory* memory = spareNodes_;
      spareNodes_ = memory->nextSpare;
      delete memory;
    }
    numSpareNodes_ = 0;
  }

  // Grows the bucket array to a power of two of at least minBuckets buckets (one entry per bucket
  // at most on average), re-chaining the entries by their kept hashes.
  void Rehash(uint32_t minBuckets) {
    uint32_t shift = 64 - kMinBucketBits;
    size_t numBuckets = size_t{1} << kMinBucketBits;
    while (numBuckets < minBuckets) {
      numBuckets <<= 1;
      --shift;
    }
    if (numBuckets <= numBuckets_) return;
    const bool hashed = numBuckets_ != 0;
    Node** buckets = new Node*[numBuckets]();
    delete[] buckets_;
    buckets_ = buckets;
    numBuckets_ = static_cast<uint32_t>(numBuckets);
    bucketShift_ = shift;
    for (Node* node = first_; node != nullptr; node = node->next) {
      if (!hashed) node->hash = HashOf(node->key);  // leaving the unbucketed start
      Node*& head = buckets_[BucketOf(node->hash)];
      node->chainNext = head;
      head = node;
    }
  }

  // Moves the entry of key so that it stands just before `before` (null: last). `after` is the
  // entry that will precede it, when the caller knows it.
  Status MoveBefore(const K& key, Node* before, Node* after = nullptr) {
    Node* node = FindNode(key);
    if (node == nullptr) return DataNotFound;
    if (node == before || node == after) return StatusOK;  // already there
    const Node* currentSuccessor = node->next;
    if (currentSuccessor == before) return StatusOK;  // already there
    Unlink(node);
    Link(node, before);
    return StatusOK;
  }

  // Whether any iterator is registered. Only threads that walk an unchanging table register
  // iterators concurrently, and a thread that changes the table has it to itself, so a change
  // that finds none needs no lock.
  bool HasHooks() const { return hooks_.load(std::memory_order_relaxed) != nullptr; }

  // Links node in before `before` (null: at the end). Iterators parked in the gap that the node
  // fills (moved along by a removal and not yet advanced) take it as their next entry.
  void Link(Node* node, Node* before) {
    Node* after = before != nullptr ? before->previous : last_;
    node->previous = after;
    node->next = before;
    (after != nullptr ? after->next : first_) = node;
    (before != nullptr ? before->previous : last_) = node;

    if (!HasHooks()) return;
    HookListLock lock(*this);
    for (IteratorHook* hook = hooks_.load(std::memory_order_relaxed); hook != nullptr;
         hook = hook->nextHook) {
      if (!hook->skipAdvance) continue;
      const Node* gapEnd = hook->backwards ? after : before;
      if (hook->current == gapEnd) hook->current = node;
    }
  }

  // Takes node out of the order; iterators standing on it move on to its successor.
  void Unlink(Node* node) {
    if (HasHooks()) {
      HookListLock lock(*this);
      for (IteratorHook* hook = hooks_.load(std::memory_order_relaxed); hook != nullptr;
           hook = hook->nextHook) {
        if (hook->current == node) {
          hook->current = hook->backwards ? node->previous : node->next;
          hook->skipAdvance = true;
        }
      }
    }
    (node->previous != nullptr ? node->previous->next : first_) = node->next;
    (node->next != nullptr ? node->next->previous : last_) = node->previous;
    node->previous = nullptr;
    node->next = nullptr;
  }

  // Unlink of every node, front to back, in one pass under one lock: an iterator standing on
  // any of them ends up past the end, as it would after the single unlinks. The nodes keep their
  // links to one another for the caller that destroys them.
  void UnlinkAll() {
    if (first_ == nullptr) return;
    if (HasHooks()) {
      HookListLock lock(*this);
      for (IteratorHook* hook = hooks_.load(std::memory_order_relaxed); hook != nullptr;
           hook = hook->nextHook) {
        if (hook->current != nullptr) {
          hook->current = nullptr;
          hook->skipAdvance = true;
        }
      }
    }
    first_ = nullptr;
    last_ = nullptr;
  }

  void RegisterHook(IteratorHook* hook) const {
    HookListLock lock(*this);
    IteratorHook* head = hooks_.load(std::memory_order_relaxed);
    hook->previousHook = nullptr;
    hook->nextHook = head;
    if (head != nullptr) head->previousHook = hook;
    hooks_.store(hook, std::memory_order_relaxed);
  }

  void UnregisterHook(IteratorHook* hook) const {
    HookListLock lock(*this);
    if (hook->previousHook != nullptr) {
      hook->previousHook->nextHook = hook->nextHook;
    } else {
      hooks_.store(hook->nextHook, std::memory_order_relaxed);
    }
    if (hook->nextHook != nullptr) hook->nextHook->previousHook = hook->previousHook;
    hook->previousHook = nullptr;
    hook->nextHook = nullptr;
  }

  // Iterators of a table that goes away or gives its entries to another table end their walk.
  void DetachAllIterators();

  void CopyEntriesFrom(const Hashtable& other) {
    (void)EnsureSize(other.count_);
    for (const Node* node = other.first_; node != nullptr; node = node->next) {
      size_t hash;
      (void)FindForInsert(node->key, hash);  // absent: the other table's keys are distinct
      InsertNew(hash, node->key, node->value);
    }
  }

  // Called on an empty table: takes the other's entries, buckets and kept nodes (nodes never
  // move, so the links stay valid), leaving it empty without storage.
  void TakeEntriesFrom(Hashtable& other) {
    other.DetachAllIterators();
    ReleaseSpareNodes();
    delete[] buckets_;
    buckets_ = std::exchange(other.buckets_, nullptr);
    numBuckets_ = std::exchange(other.numBuckets_, 0);
    bucketShift_ = std::exchange(other.bucketShift_, 64u);
    count_ = std::exchange(other.count_, 0);
    first_ = std::exchange(other.first_, nullptr);
    last_ = std::exchange(other.last_, nullptr);
    spareNodes_ = std::exchange(other.spareNodes_, nullptr);
    numSpareNodes_ = std::exchange(other.numSpareNodes_, 0);
  }

  // The smallest bucket array: 2^kMinBucketBits buckets.
  static constexpr uint32_t kMinBucketBits = 3;
  // Up to this many entries a table has no buckets (see FindNode).
  static constexpr uint32_t kMaxUnbucketedItems = 8;

  Hasher hasher_;
  Node** buckets_ = nullptr;
  uint32_t numBuckets_ = 0;
  uint32_t bucketShift_ = 64;  // 64 - log2(numBuckets_)
  uint32_t count_ = 0;
  uint32_t numSpareNodes_ = 0;
  NodeMemory* spareNodes_ = nullptr;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  mutable std::atomic<IteratorHook*> hooks_{nullptr};
  mutable std::atomic_flag hookLock_ = ATOMIC_FLAG_INIT;
};

template <class K, class V, class Hasher>
template <bool IsConst>
class Hashtable<K, V, Hasher>::IteratorBase : private IteratorHook {
  using ValueRef = std::conditional_t<IsConst, const V&, V&>;
  friend class Hashtable;

 public:
  // An iterator that visits nothing.
  IteratorBase() = default;
  IteratorBase(const IteratorBase& other) { AttachLike(other); }
  IteratorBase& operator=(const IteratorBase& other) {
    if (this != &other) {
      Detach();
      AttachLike(other);
    }
    return *this;
  }
  ~IteratorBase() { Detach(); }

  bool HasData() const { return this->current != nullptr; }
  // Only while HasData() (asserted).
  const K& GetKey() const { return CheckedCurrent()->key; }
  ValueRef GetValue() const { return CheckedCurrent()->value; }

  IteratorBase& operator++() {
    if (this->skipAdvance) {
      this->skipAdvance = false;
    } else if (this->current != nullptr) {
      this->current = this->backwards ? this->current->previous : this->current->next;
    }
    return *this;
  }
  void operator++(int) { ++*this; }

  EntryView<IsConst> operator*() const { return EntryView<IsConst>{GetKey(), GetValue()}; }
  bool operator!=(IterationEnd) const { return HasData(); }
  bool operator==(IterationEnd) const { return !HasData(); }

 private:
  IteratorBase(const Hashtable* table, bool walkBackwards) {
    this->owner = table;
    this->backwards = walkBackwards;
    this->current = walkBackwards ? table->last_ : table->first_;
    table->RegisterHook(this);
  }

  Node* CheckedCurrent() const {
    KIT_ASSERT(this->current != nullptr, "Hashtable iterator used after the end of its walk");
    return this->current;
  }

  void AttachLike(const IteratorBase& other) {
    this->owner = other.owner;
    this->current = other.current;
    this->backwards = other.backwards;
    this->skipAdvance = other.skipAdvance;
    if (this->owner != nullptr) this->owner->RegisterHook(this);
  }

  void Detach() {
    if (this->owner != nullptr) this->owner->UnregisterHook(this);
    this->owner = nullptr;
  }
};

template <class K, class V, class Hasher>
void Hashtable<K, V, Hasher>::DetachAllIterators() {
  HookListLock lock(*this);
  while (IteratorHook* hook = hooks_.load(std::memory_order_relaxed)) {
    hooks_.store(hook->nextHook, std::memory_order_relaxed);
    hook->owner = nullptr;
    hook->current = nullptr;
    hook->skipAdvance = false;
    hook->previousHook = nullptr;
    hook->nextHook = nullptr;
  }
}

}  // namespace kit

#endif
