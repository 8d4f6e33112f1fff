#ifndef KIT_SUPPORT_HASHTABLE_H
#define KIT_SUPPORT_HASHTABLE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <type_traits>
#include <unordered_map>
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

  // What range-for yields: `for (auto [key, value] : table)` binds references into the table.
  template <bool IsConst>
  struct EntryView {
    const K& key;
    std::conditional_t<IsConst, const V&, V&> value;
  };
  struct IterationEnd {};

  Hashtable() = default;
  Hashtable(const Hashtable& other) : map_(0, other.map_.hash_function()) { CopyEntriesFrom(other); }
  Hashtable(Hashtable&& other) noexcept { TakeEntriesFrom(other); }
  Hashtable& operator=(const Hashtable& other) {
    if (this != &other) {
      Clear();
      CopyEntriesFrom(other);
    }
    return *this;
  }
  Hashtable& operator=(Hashtable&& other) noexcept {
    if (this != &other) {
      Clear();
      TakeEntriesFrom(other);
    }
    return *this;
  }
  ~Hashtable() {
    DetachAllIterators();
  }

  uint32_t GetNumItems() const { return static_cast<uint32_t>(map_.size()); }
  bool IsEmpty() const { return map_.empty(); }
  bool HasItems() const { return !map_.empty(); }

  bool ContainsKey(const K& key) const { return map_.find(key) != map_.end(); }

  // The stored value, or null when the key is absent. The pointer stays valid until the entry is
  // removed (other puts and removals do not move it).
  V* Get(const K& key) {
    auto found = map_.find(key);
    return found == map_.end() ? nullptr : &found->second.value;
  }
  const V* Get(const K& key) const {
    auto found = map_.find(key);
    return found == map_.end() ? nullptr : &found->second.value;
  }
  V GetWithDefault(const K& key, const V& defaultValue = V()) const {
    const V* value = Get(key);
    return value != nullptr ? *value : defaultValue;
  }

  Status Put(const K& key, const V& value) { return PutValue(key, value); }
  Status Put(const K& key, V&& value) { return PutValue(key, std::move(value)); }

  // The value stored under key; when the key is absent, a new last entry holding defaultValue.
  V* GetOrPut(const K& key, const V& defaultValue = V()) { return GetOrEmplace(key, defaultValue); }

  // GetOrPut with the new value built in place from args, only when the key is absent.
  template <class... Args>
  V* GetOrEmplace(const K& key, Args&&... args) {
    // One lookup (one hash of the key) whether the key is found or added.
    auto placed = map_.try_emplace(key, std::forward<Args>(args)...);
    Node* node = &placed.first->second;
    if (placed.second) {
      node->key = &placed.first->first;
      Link(node, nullptr);
    }
    return &node->value;
  }

  // "Data not Found" when the key is absent; otherwise the value is moved out (when asked for)
  // and the entry removed.
  Status Remove(const K& key, V* optOutValue = nullptr) {
    auto found = map_.find(key);
    if (found == map_.end()) return DataNotFound;
    if (optOutValue != nullptr) *optOutValue = std::move(found->second.value);
    Unlink(&found->second);
    map_.erase(found);
    return StatusOK;
  }

  // Removes the first entry; "Data not Found" when the table is empty.
  Status RemoveFirst(K* optOutKey = nullptr, V* optOutValue = nullptr) {
    if (first_ == nullptr) return DataNotFound;
    Node* node = first_;
    if (optOutKey != nullptr) *optOutKey = *node->key;
    if (optOutValue != nullptr) *optOutValue = std::move(node->value);
    auto found = map_.find(*node->key);
    Unlink(node);
    map_.erase(found);
    return StatusOK;
  }

  // Removes every entry. Live iterators end their walk (unless entries are put again during it).
  // With releaseMemory the bucket storage is given back as well.
  void Clear(bool releaseMemory = false) {
    UnlinkAll();
    if (releaseMemory) {
      std::unordered_map<K, Node, Hasher>(0, map_.hash_function()).swap(map_);
    } else {
      map_.clear();
    }
  }

  // Prepares room for numItems entries without rehashing.
  Status EnsureSize(uint32_t numItems) {
    // Asked before every refill of a kept table: the common case, room enough, costs no
    // bucket-count computation.
    if (static_cast<float>(numItems) > static_cast<float>(map_.bucket_count()) * map_.max_load_factor()) {
      map_.reserve(numItems);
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
  const K* GetFirstKey() const { return first_ != nullptr ? first_->key : nullptr; }
  const K* GetLastKey() const { return last_ != nullptr ? last_->key : nullptr; }
  V* GetFirstValue() { return first_ != nullptr ? &first_->value : nullptr; }
  const V* GetFirstValue() const { return first_ != nullptr ? &first_->value : nullptr; }
  V* GetLastValue() { return last_ != nullptr ? &last_->value : nullptr; }
  const V* GetLastValue() const { return last_ != nullptr ? &last_->value : nullptr; }

  // The key at a position in table order (a walk: linear time); null past the end.
  const K* GetKeyAt(uint32_t index) const {
    const Node* node = first_;
    for (uint32_t i = 0; node != nullptr && i < index; ++i) node = node->next;
    return node != nullptr ? node->key : nullptr;
  }
  // The position of a key in table order (linear time), or -1.
  int32_t IndexOfKey(const K& key) const {
    int32_t index = 0;
    for (const Node* node = first_; node != nullptr; node = node->next, ++index) {
      if (*node->key == key) return index;
    }
    return -1;
  }

  Iterator GetIterator(bool backwards = false) { return Iterator(this, backwards); }
  ConstIterator GetIterator(bool backwards = false) const { return ConstIterator(this, backwards); }

  Iterator begin() { return Iterator(this, false); }
  ConstIterator begin() const { return ConstIterator(this, false); }
  IterationEnd end() const { return IterationEnd(); }

 private:
  struct Node {
    template <class... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
    V value;
    const K* key = nullptr;  // the key inside the map's own node, which never moves
    Node* previous = nullptr;
    Node* next = nullptr;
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

  template <class Value>
  Status PutValue(const K& key, Value&& value) {
    auto found = map_.find(key);
    if (found != map_.end()) {
      found->second.value = std::forward<Value>(value);
    } else {
      InsertNew(key, std::forward<Value>(value));
    }
    return StatusOK;
  }

  template <class Value>
  Node* InsertNew(const K& key, Value&& value) {
    auto inserted = map_.try_emplace(key, std::forward<Value>(value)).first;
    Node* node = &inserted->second;
    node->key = &inserted->first;
    Link(node, nullptr);
    return node;
  }

  Node* FindNode(const K& key) {
    auto found = map_.find(key);
    return found == map_.end() ? nullptr : &found->second;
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

  // Links node in before `before` (null: at the end). Iterators parked in the gap that the node
  // fills (moved along by a removal and not yet advanced) take it as their next entry.
  void Link(Node* node, Node* before) {
    Node* after = before != nullptr ? before->previous : last_;
    node->previous = after;
    node->next = before;
    (after != nullptr ? after->next : first_) = node;
    (before != nullptr ? before->previous : last_) = node;

    HookListLock lock(*this);
    for (IteratorHook* hook = hooks_; hook != nullptr; hook = hook->nextHook) {
      if (!hook->skipAdvance) continue;
      const Node* gapEnd = hook->backwards ? after : before;
      if (hook->current == gapEnd) hook->current = node;
    }
  }

  // Takes node out of the order; iterators standing on it move on to its successor.
  void Unlink(Node* node) {
    {
      HookListLock lock(*this);
      for (IteratorHook* hook = hooks_; hook != nullptr; hook = hook->nextHook) {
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
  // any of them ends up past the end, as it would after the single unlinks.
  void UnlinkAll() {
    if (first_ == nullptr) return;
    {
      HookListLock lock(*this);
      for (IteratorHook* hook = hooks_; hook != nullptr; hook = hook->nextHook) {
        if (hook->current != nullptr) {
          hook->current = nullptr;
          hook->skipAdvance = true;
        }
      }
    }
    first_ = nullptr;  // the nodes themselves are destroyed next
    last_ = nullptr;
  }

  void RegisterHook(IteratorHook* hook) const {
    HookListLock lock(*this);
    hook->previousHook = nullptr;
    hook->nextHook = hooks_;
    if (hooks_ != nullptr) hooks_->previousHook = hook;
    hooks_ = hook;
  }

  void UnregisterHook(IteratorHook* hook) const {
    HookListLock lock(*this);
    (hook->previousHook != nullptr ? hook->previousHook->nextHook : hooks_) = hook->nextHook;
    if (hook->nextHook != nullptr) hook->nextHook->previousHook = hook->previousHook;
    hook->previousHook = nullptr;
    hook->nextHook = nullptr;
  }

  // Iterators of a table that goes away or gives its entries to another table end their walk.
  void DetachAllIterators();

  void CopyEntriesFrom(const Hashtable& other) {
    map_.reserve(other.map_.size());
    for (const Node* node = other.first_; node != nullptr; node = node->next) {
      InsertNew(*node->key, node->value);
    }
  }

  void TakeEntriesFrom(Hashtable& other) {
    other.DetachAllIterators();
    // Moving an unordered_map keeps its nodes where they are, so the links stay valid.
    map_ = std::move(other.map_);
    first_ = std::exchange(other.first_, nullptr);
    last_ = std::exchange(other.last_, nullptr);
    other.map_.clear();
  }

  std::unordered_map<K, Node, Hasher> map_;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  mutable IteratorHook* hooks_ = nullptr;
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
  const K& GetKey() const { return *CheckedCurrent()->key; }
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
  while (hooks_ != nullptr) {
    IteratorHook* hook = hooks_;
    hooks_ = hook->nextHook;
    hook->owner = nullptr;
    hook->current = nullptr;
    hook->skipAdvance = false;
    hook->previousHook = nullptr;
    hook->nextHook = nullptr;
  }
}

}  // namespace kit

#endif
