#ifndef KIT_SUPPORT_QUEUE_H
#define KIT_SUPPORT_QUEUE_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace kit {

// A growable ring buffer: a FIFO with cheap adds and removals at both ends, and an indexed
// array (insert, remove and replace at any position, range sort). Items must be default
// constructible and assignable: free slots hold default items, so a removed item's resources
// (strings, references) are released at once. Storage comes from new(std::nothrow), so running
// out of memory is reported as "Out of Memory" with the queue unchanged.
//
// Results: "Bad Argument" for an index outside the items, "Data not Found" for a removal from an
// empty queue.
template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue& other) { (void)CopyFrom(other); }
  Queue(Queue&& other) noexcept { SwapContents(other); }
  Queue& operator=(const Queue& other) {
    if (this != &other) (void)CopyFrom(other);
    return *this;
  }
  Queue& operator=(Queue&& other) noexcept {
    if (this != &other) {
      Clear(true);
      SwapContents(other);
    }
    return *this;
  }
  ~Queue() = default;

  uint32_t GetNumItems() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  bool HasItems() const { return count_ != 0; }
  uint32_t GetCapacity() const { return capacity_; }

  Status AddTail(const T& item) { return InsertAt(count_, item); }
  Status AddTail(T&& item) { return InsertAt(count_, std::move(item)); }
  Status AddHead(const T& item) { return InsertAt(0, item); }
  Status AddHead(T&& item) { return InsertAt(0, std::move(item)); }
  // index may equal GetNumItems() (append).
  Status InsertItemAt(uint32_t index, const T& item) { return InsertAt(index, item); }
  Status InsertItemAt(uint32_t index, T&& item) { return InsertAt(index, std::move(item)); }

  Status RemoveHead(T* optOutItem = nullptr) {
    return count_ == 0 ? DataNotFound : RemoveItemAt(0, optOutItem);
  }
  Status RemoveTail(T* optOutItem = nullptr) {
    return count_ == 0 ? DataNotFound : RemoveItemAt(count_ - 1, optOutItem);
  }
  Status RemoveItemAt(uint32_t index, T* optOutItem = nullptr);

  Status ReplaceItemAt(uint32_t index, const T& item) { return ReplaceAt(index, item); }
  Status ReplaceItemAt(uint32_t index, T&& item) { return ReplaceAt(index, std::move(item)); }

  // The item at index, or null when the index is outside the items.
  T* GetItemAt(uint32_t index) { return index < count_ ? &Slot(index) : nullptr; }
  const T* GetItemAt(uint32_t index) const { return index < count_ ? &Slot(index) : nullptr; }
  // Unchecked access, for loops bounded by GetNumItems().
  T& operator[](uint32_t index) { return Slot(index); }
  const T& operator[](uint32_t index) const { return Slot(index); }
  // The first and last items; only on a queue with items (asserted).
  T& Head() { return *CheckedEnd(0); }
  const T& Head() const { return *CheckedEnd(0); }
  T& Tail() { return *CheckedEnd(count_ - 1); }
  const T& Tail() const { return *CheckedEnd(count_ - 1); }

  // Removes every item. Without releaseMemory the storage is kept for reuse.
  void Clear(bool releaseMemory = false);

  // Makes room for at least numItems items.
  Status EnsureSize(uint32_t numItems) { return numItems <= capacity_ ? StatusOK : Grow(numItems); }

  // Rearranges the storage so that the items lie in index order from the start of the storage:
  // afterwards HeadPointer() is a plain array of GetNumItems() items (until the next change).
  void Normalize();
  T* HeadPointer() { return count_ > 0 ? &Slot(0) : nullptr; }
  const T* HeadPointer() const { return count_ > 0 ? &Slot(0) : nullptr; }

  // Sorts the items from index `from` up to, not including, min(to, GetNumItems()) by the
  // less-than comparator; nothing happens when from is not below that bound.
  template <class Less = std::less<T>>
  void Sort(uint32_t from, uint32_t to, Less less = Less());
  template <class Less = std::less<T>>
  void Sort(Less less = Less()) {
    Sort(0, count_, less);
  }

  // Position of the first (last) item equal to the given one, or -1.
  int32_t IndexOf(const T& item, uint32_t from = 0) const;
  int32_t LastIndexOf(const T& item) const;
  bool Contains(const T& item) const { return IndexOf(item) >= 0; }

  void SwapContents(Queue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

  // Range-for over the items in index order.
  template <class QueueType, class Item>
  class IndexIterator {
   public:
    IndexIterator(QueueType* queue, uint32_t index) : queue_(queue), index_(index) {}
    Item& operator*() const { return (*queue_)[index_]; }
    IndexIterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const IndexIterator& other) const { return index_ != other.index_; }

   private:
    QueueType* queue_;
    uint32_t index_;
  };
  IndexIterator<Queue, T> begin() { return {this, 0}; }
  IndexIterator<Queue, T> end() { return {this, count_}; }
  IndexIterator<const Queue, const T> begin() const { return {this, 0}; }
  IndexIterator<const Queue, const T> end() const { return {this, count_}; }

 private:
  static constexpr uint32_t kMinimumCapacity = 4;
  // Slot arithmetic stays below 2^32 as long as the capacity does not pass 2^31.
  static constexpr uint32_t kMaximumCapacity = 0x80000000u;

  T& Slot(uint32_t index) { return slots_[PhysicalIndex(index)]; }
  const T& Slot(uint32_t index) const { return slots_[PhysicalIndex(index)]; }
  uint32_t PhysicalIndex(uint32_t index) const {
    const uint32_t physical = head_ + index;
    return physical >= capacity_ ? physical - capacity_ : physical;
  }

  T* CheckedEnd(uint32_t index) {
    KIT_ASSERT(count_ > 0, "Queue::Head()/Tail() called on an empty Queue");
    return &Slot(index);
  }
  const T* CheckedEnd(uint32_t index) const {
    KIT_ASSERT(count_ > 0, "Queue::Head()/Tail() called on an empty Queue");
    return &Slot(index);
  }

  Status Grow(uint32_t minimumCapacity);
  Status CopyFrom(const Queue& other);

  template <class Item>
  Status InsertAt(uint32_t index, Item&& item);
  template <class Item>
  Status ReplaceAt(uint32_t index, Item&& item) {
    if (index >= count_) return BadArgument;
    Slot(index) = std::forward<Item>(item);
    return StatusOK;
  }

  std::unique_ptr<T[]> slots_;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;  // physical slot of item 0
  uint32_t count_ = 0;
};

template <class T>
Status Queue<T>::Grow(uint32_t minimumCapacity) {
  if (minimumCapacity > kMaximumCapacity) return OutOfMemory;
  uint32_t newCapacity = std::max(capacity_, kMinimumCapacity);
  while (newCapacity < minimumCapacity) newCapacity *= 2;
  std::unique_ptr<T[]> newSlots(new (std::nothrow) T[newCapacity]);
  if (!newSlots) return OutOfMemory;
  for (uint32_t i = 0; i < count_; ++i) newSlots[i] = std::move(Slot(i));
  slots_ = std::move(newSlots);
  capacity_ = newCapacity;
  head_ = 0;
  return StatusOK;
}

template <class T>
Status Queue<T>::CopyFrom(const Queue& other) {
  Clear();
  const Status status = EnsureSize(other.count_);
  if (status.IsError()) return status;
  for (uint32_t i = 0; i < other.count_; ++i) slots_[i] = other.Slot(i);
  head_ = 0;
  count_ = other.count_;
  return StatusOK;
}

template <class T>
template <class Item>
Status Queue<T>::InsertAt(uint32_t index, Item&& item) {
  if (index > count_) return BadArgument;
  // Take the item first: it may be one of this queue's own items, which the shifting below or
  // a growth would move.
  T value(std::forward<Item>(item));
  if (count_ == capacity_) {
    const Status status = Grow(count_ + 1);
    if (status.IsError()) return status;
  }
  if (index < count_ / 2) {
    // Nearer the head: open the gap by moving the items before it one slot towards the front.
    head_ = (head_ == 0) ? capacity_ - 1 : head_ - 1;
    for (uint32_t i = 0; i < index; ++i) Slot(i) = std::move(Slot(i + 1));
  } else {
    for (uint32_t i = count_; i > index; --i) Slot(i) = std::move(Slot(i - 1));
  }
  ++count_;
  Slot(index) = std::move(value);
  return StatusOK;
}

template <class T>
Status Queue<T>::RemoveItemAt(uint32_t index, T* optOutItem) {
  if (index >= count_) return BadArgument;
  if (optOutItem != nullptr) *optOutItem = std::move(Slot(index));
  if (index < count_ / 2) {
    for (uint32_t i = index; i > 0; --i) Slot(i) = std::move(Slot(i - 1));
    Slot(0) = T();
    head_ = PhysicalIndex(1);
  } else {
    for (uint32_t i = index; i + 1 < count_; ++i) Slot(i) = std::move(Slot(i + 1));
    Slot(count_ - 1) = T();
  }
  --count_;
  if (count_ == 0) head_ = 0;
  return StatusOK;
}

template <class T>
void Queue<T>::Clear(bool releaseMemory) {
  if (releaseMemory) {
    slots_.reset();
    capacity_ = 0;
  } else {
    for (uint32_t i = 0; i < count_; ++i) Slot(i) = T();
  }
  head_ = 0;
  count_ = 0;
}

template <class T>
void Queue<T>::Normalize() {
  if (head_ == 0) return;
  std::rotate(slots_.get(), slots_.get() + head_, slots_.get() + capacity_);
  head_ = 0;
}

template <class T>
template <class Less>
void Queue<T>::Sort(uint32_t from, uint32_t to, Less less) {
  const uint32_t end = std::min(to, count_);
  if (from >= end) return;
  Normalize();
  std::sort(slots_.get() + from, slots_.get() + end, less);
}

template <class T>
int32_t Queue<T>::IndexOf(const T& item, uint32_t from) const {
  for (uint32_t i = from; i < count_; ++i) {
    if (Slot(i) == item) return static_cast<int32_t>(i);
  }
  return -1;
}

template <class T>
int32_t Queue<T>::LastIndexOf(const T& item) const {
  for (uint32_t i = count_; i > 0; --i) {
    if (Slot(i - 1) == item) return static_cast<int32_t>(i - 1);
  }
  return -1;
}

}  // namespace kit

#endif
