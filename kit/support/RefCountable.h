#ifndef KIT_SUPPORT_REFCOUNTABLE_H
#define KIT_SUPPORT_REFCOUNTABLE_H

#include <atomic>
#include <cstdint>

namespace kit {

class RefCountable;

// Takes back an object whose last counted reference went away (an ObjectPool is one).
class IObjectRecycler {
 public:
  virtual void RecycleObject(RefCountable* object) = 0;

 protected:
  ~IObjectRecycler() = default;
};

// Base of every object held by Ref/ConstRef: an atomic reference count and an optional recycler.
// When the last counted reference goes, an object with a recycler is handed back to it (a pooled
// object returns to its pool); any other object is deleted, so it must have come from `new`.
// Copying or assigning an object copies neither its count nor its recycler.
class RefCountable {
 public:
  RefCountable() = default;
  RefCountable(const RefCountable&) {}
  RefCountable& operator=(const RefCountable&) { return *this; }
  virtual ~RefCountable() = default;

  void IncrementRefCount() const { refCount_.fetch_add(1, std::memory_order_relaxed); }

  // True when this call removed the last reference.
  bool DecrementRefCount() const { return refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  uint32_t GetRefCount() const { return refCount_.load(std::memory_order_acquire); }

  // Drops one counted reference; the last one recycles or deletes the object (see above).
  void ReleaseReference() const;

  void SetRecycler(IObjectRecycler* recycler) { recycler_ = recycler; }
  IObjectRecycler* GetRecycler() const { return recycler_; }

 private:
  mutable std::atomic<uint32_t> refCount_{0};
  IObjectRecycler* recycler_ = nullptr;
};

}  // namespace kit

#endif
