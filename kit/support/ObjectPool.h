#ifndef KIT_SUPPORT_OBJECTPOOL_H
#define KIT_SUPPORT_OBJECTPOOL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "kit/support/Log.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// A thread-safe pool of RefCountable objects of one class, so that a steady flow of objects
// allocates nothing once the pool is warm. Objects live in slabs of about kSlabBytes (at least
// one object per slab); every take and return holds the pool's own mutex (a plain one: the
// pool never takes it twice, and it is taken on every obtain and return). An object is built
// (default constructor) the first time its slot is handed out; when its last counted Ref goes,
// the pool resets it and keeps it for the next obtain (the most recently returned object is
// handed out first). Up to kMaxSpareObjects spare objects are kept: a slab that falls wholly
// unused is released when at least that many spares remain without it.
//
// Reset: the pool calls the reset function given to its constructor, or T::ResetForPool() when
// constructed without one. Either must leave the object as a freshly obtained one should look.
// The reset runs outside the pool's lock, so it may release other pooled objects (of this pool
// too).
//
// A pool may be a function-local or namespace static. If objects are still out when it is
// destroyed (at process exit, held by other statics), its storage stays alive so that their late
// release is harmless; the last of them frees it (objects never released are leaked).
//
// A failed obtain logs the out-of-memory line with the caller's source location; callers do not
// log again. Tests force failures with ObjectPoolFailureInjection.
template <class T>
class ObjectPool {
 public:
  static constexpr size_t kSlabBytes = 4096;
  static constexpr uint32_t kMaxSpareObjects = 100;

  using ResetFunction = void (*)(T& object);

  ObjectPool() : ObjectPool(&CallResetForPool) {
    static_assert(HasResetForPool<T>::value,
                  "give the pool a reset function or give the class a ResetForPool() member");
  }
  explicit ObjectPool(ResetFunction resetFunction) : core_(new Core(resetFunction)) {}

  ~ObjectPool() {
    if (core_->Orphan()) delete core_;
  }

  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // An object in its reset state with reference count 0, wired to come back to this pool when
  // the last Ref to it goes; null (after logging) when no memory can be had.
  T* ObtainObject(const char* sourceFile = __builtin_FILE(), int sourceLine = __builtin_LINE()) {
    return core_->Obtain(sourceFile, sourceLine);
  }

  // ObtainObject wrapped in a counted Ref; an empty Ref carrying "Out of Memory" on failure.
  Ref<T> ObtainRef(const char* sourceFile = __builtin_FILE(), int sourceLine = __builtin_LINE()) {
    T* object = ObtainObject(sourceFile, sourceLine);
    return object != nullptr ? Ref<T>(object) : Ref<T>(OutOfMemory);
  }

  uint32_t GetNumObjectsInUse() const { return core_->GetStats().numInUse; }
  uint32_t GetNumSpareObjects() const { return core_->GetStats().numSpare; }
  uint32_t GetNumSlabs() const { return core_->GetStats().numSlabs; }

 private:
  struct Slab;

  struct Slot {
    alignas(T) unsigned char storage[sizeof(T)];  // first member: a T's address is its slot's
    Slab* slab;
    Slot* nextFree;
    bool constructed;
  };

  struct SlabHeader {
    Slab* previous = nullptr;  // links in the list of slabs with a free slot
    Slab* next = nullptr;
    bool listed = false;
    Slot* firstFree = nullptr;
    uint32_t numFree = 0;
  };

 public:
  static constexpr uint32_t kObjectsPerSlab =
      (kSlabBytes - sizeof(SlabHeader)) / sizeof(Slot) > 0
          ? static_cast<uint32_t>((kSlabBytes - sizeof(SlabHeader)) / sizeof(Slot))
          : 1u;

 private:
  struct Slab : SlabHeader {
    Slot slots[kObjectsPerSlab];
  };

  struct Stats {
    uint32_t numInUse;
    uint32_t numSpare;
    uint32_t numSlabs;
  };

  template <class U, class = void>
  struct HasResetForPool : std::false_type {};
  template <class U>
  struct HasResetForPool<U, std::void_t<decltype(std::declval<U&>().ResetForPool())>>
      : std::true_type {};

  static void CallResetForPool(T& object) { object.ResetForPool(); }

  static T* ObjectIn(Slot* slot) {
    return std::launder(static_cast<T*>(static_cast<void*>(slot->storage)));
  }
  static Slot* SlotOf(T* object) { return static_cast<Slot*>(static_cast<void*>(object)); }

  // The pool's state, on the heap so that it can outlive the pool object (see above).
  class Core final : public IObjectRecycler {
   public:
    explicit Core(ResetFunction resetFunction) : reset_(resetFunction) {}

    T* Obtain(const char* sourceFile, int sourceLine) {
      if (ObjectPoolFailureInjection::ShouldFailObtain()) {
        WarnOutOfMemory(sourceFile, sourceLine, sizeof(T));
        return nullptr;
      }
      Slot* slot = TakeSlot();
      if (slot == nullptr) {
        WarnOutOfMemory(sourceFile, sourceLine, sizeof(Slab));
        return nullptr;
      }
      // The slot is ours alone now; building the object outside the lock lets its constructor
      // use other pools freely.
      if (!slot->constructed) {
        T* object = new (slot->storage) T();
        object->SetRecycler(this);
        slot->constructed = true;
      }
      return ObjectIn(slot);
    }

    void RecycleObject(RefCountable* recycled) override {
      T* object = static_cast<T*>(recycled);
      reset_(*object);
      Slot* slot = SlotOf(object);
      Slab* slab = slot->slab;
      bool releaseSlab = false;
      bool lastOfOrphan = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        slot->nextFree = slab->firstFree;
        slab->firstFree = slot;
        slab->numFree++;
        numInUse_--;
        numSpare_++;
        Unlink(slab);
        PushFront(slab);  // the object just returned is the next one handed out
        lastOfOrphan = orphaned_ && numInUse_ == 0;
        releaseSlab = !orphaned_ && slab->numFree == kObjectsPerSlab &&
                      numSpare_ - kObjectsPerSlab >= kMaxSpareObjects;
        if (releaseSlab) {
          Unlink(slab);
          numSpare_ -= kObjectsPerSlab;
          numSlabs_--;
        }
      }
      if (releaseSlab) DestroySlab(slab);
      // The pool is gone and nothing else can reach this core any more.
      if (lastOfOrphan) {
        DestroyAllSlabs();
        delete this;
      }
    }

    // Called by the pool's destructor: true when nothing is out, so that the core (whose slabs
    // are then freed already) may be deleted. Otherwise the last returned object frees it.
    bool Orphan() {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        orphaned_ = true;
        if (numInUse_ != 0) return false;
      }
      DestroyAllSlabs();
      return true;
    }

    Stats GetStats() const {
      const std::lock_guard<std::mutex> lock(mutex_);
      return Stats{numInUse_, numSpare_, numSlabs_};
    }

   private:
    Slot* TakeSlot() {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (available_ == nullptr) {
        Slab* slab = new (std::nothrow) Slab;
        if (slab == nullptr) return nullptr;
        // Slots pushed in reverse so that they are handed out in address order.
        for (uint32_t i = kObjectsPerSlab; i > 0; --i) {
          Slot* slot = &slab->slots[i - 1];
          slot->slab = slab;
          slot->constructed = false;
          slot->nextFree = slab->firstFree;
          slab->firstFree = slot;
        }
        slab->numFree = kObjectsPerSlab;
        numSpare_ += kObjectsPerSlab;
        numSlabs_++;
        PushFront(slab);
      }
      Slab* slab = available_;
      Slot* slot = slab->firstFree;
      slab->firstFree = slot->nextFree;
      slab->numFree--;
      numSpare_--;
      numInUse_++;
      if (slab->numFree == 0) Unlink(slab);
      return slot;
    }

    void PushFront(Slab* slab) {
      slab->previous = nullptr;
      slab->next = available_;
      if (available_ != nullptr) available_->previous = slab;
      available_ = slab;
      slab->listed = true;
    }

    void Unlink(Slab* slab) {
      if (!slab->listed) return;
      if (slab->previous != nullptr) {
        slab->previous->next = slab->next;
      } else {
        available_ = slab->next;
      }
      if (slab->next != nullptr) slab->next->previous = slab->previous;
      slab->previous = nullptr;
      slab->next = nullptr;
      slab->listed = false;
    }

    // Only once nothing is in use: every slab is then in the list of slabs with free slots.
    void DestroyAllSlabs() {
      while (available_ != nullptr) {
        Slab* slab = available_;
        Unlink(slab);
        DestroySlab(slab);
      }
    }

    static void DestroySlab(Slab* slab) {
      for (Slot& slot : slab->slots) {
        if (slot.constructed) ObjectIn(&slot)->~T();
      }
      delete slab;
    }

    mutable std::mutex mutex_;
    const ResetFunction reset_;
    Slab* available_ = nullptr;  // slabs with at least one free slot, most recently used first
    uint32_t numInUse_ = 0;
    uint32_t numSpare_ = 0;  // free slots, built or not
    uint32_t numSlabs_ = 0;
    bool orphaned_ = false;
  };

  Core* const core_;
};

}  // namespace kit

#endif
