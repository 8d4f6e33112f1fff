#ifndef KIT_SUPPORT_REF_H
#define KIT_SUPPORT_REF_H

#include <cstdint>
#include <type_traits>
#include <utility>

#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// Empty references keep the Status that says why they are empty as a small index into a
// process-wide table of status texts, so that a reference stays one pointer wide (message
// fields and data arrays store references as 8-byte items).
namespace kit_private {
inline constexpr uintptr_t kUncountedBit = 1;  // set on an object pointer that is not counted
inline constexpr uintptr_t kStatusTag = 2;     // set on an empty reference carrying a Status
inline constexpr uintptr_t kTagMask = 3;

// The encoding of an empty reference that carries `whyEmpty` (0 for an OK status).
uintptr_t EncodeEmptyStatus(const Status& whyEmpty);
// The status of an empty reference with encoding `bits` (BadObject when it carries none).
Status DecodeEmptyStatus(uintptr_t bits);
}  // namespace kit_private

template <class T>
class ConstRef;
template <class T>
class Ref;

// A counted handle on a RefCountable object with read-only access. Empty, it may carry the
// Status that says why (GetStatus). A reference made with doRefCount false never touches the
// count, so its object is never recycled or deleted through it (process-lifetime objects);
// copies of such a reference do not count either.
//
// GetStatus(): StatusOK when the reference holds an object; otherwise the carried error, or
// "Bad Object" when none was given. An empty reference is never OK.
template <class T>
class ConstRef {
 public:
  using ItemType = T;

  ConstRef() = default;
  explicit ConstRef(const T* item, bool doRefCount = true) : bits_(EncodeItem(item, doRefCount)) {
    Retain();
  }
  // An empty reference that says why it is empty (an OK status gives a plain empty reference).
  // The status text must live as long as the process, as the kit's status constants do.
  ConstRef(const Status& whyEmpty) : bits_(kit_private::EncodeEmptyStatus(whyEmpty)) {}

  ConstRef(const ConstRef& other) : bits_(other.bits_) { Retain(); }
  ConstRef(ConstRef&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }

  template <class U, class = std::enable_if_t<std::is_convertible<const U*, const T*>::value>>
  ConstRef(const ConstRef<U>& other) : bits_(ConvertFrom(other)) {
    Retain();
  }
  template <class U, class = std::enable_if_t<std::is_convertible<const U*, const T*>::value>>
  ConstRef(ConstRef<U>&& other) noexcept : bits_(ConvertFrom(other)) {
    other.bits_ = 0;
  }

  ~ConstRef() { Release(); }

  ConstRef& operator=(const ConstRef& other) {
    if (this != &other) {
      other.Retain();  // before releasing ours: our object may be the only owner of `other`
      const uintptr_t old = bits_;
      bits_ = other.bits_;
      ReleaseBits(old);
    }
    return *this;
  }
  ConstRef& operator=(ConstRef&& other) noexcept {
    if (this != &other) {
      const uintptr_t old = bits_;
      bits_ = other.bits_;
      other.bits_ = 0;
      ReleaseBits(old);
    }
    return *this;
  }

  const T* get() const { return HasItem(bits_) ? ItemOf(bits_) : nullptr; }
  const T* GetItemPointer() const { return get(); }
  const T* operator->() const { return RawItem(); }
  const T& operator*() const { return *RawItem(); }
  explicit operator bool() const { return HasItem(bits_); }

  bool IsRefCounting() const { return HasItem(bits_) && (bits_ & kit_private::kUncountedBit) == 0; }

  Status GetStatus() const {
    return HasItem(bits_) ? StatusOK : kit_private::DecodeEmptyStatus(bits_);
  }

  // Drops the object (or the carried status); the reference becomes plainly empty.
  void Reset() { *this = ConstRef(); }

  void SetRef(const T* item, bool doRefCount = true) { *this = ConstRef(item, doRefCount); }

  void Swap(ConstRef& other) noexcept { std::swap(bits_, other.bits_); }

 protected:
  // The object without the emptiness check: only for dereferencing a reference known to hold one.
  T* RawItem() const { return ItemOf(bits_); }

 private:
  template <class U>
  friend class ConstRef;

  static bool HasItem(uintptr_t bits) { return bits != 0 && (bits & kit_private::kStatusTag) == 0; }
  static T* ItemOf(uintptr_t bits) { return reinterpret_cast<T*>(bits & ~kit_private::kTagMask); }

  static uintptr_t EncodeItem(const T* item, bool doRefCount) {
    static_assert(alignof(T) > kit_private::kTagMask, "the low pointer bits hold the tags");
    if (item == nullptr) return 0;
    return reinterpret_cast<uintptr_t>(item) | (doRefCount ? 0 : kit_private::kUncountedBit);
  }

  template <class U>
  static uintptr_t ConvertFrom(const ConstRef<U>& other) {
    if (!other) return other.bits_;  // the status encoding does not depend on the item type
    const T* item = other.get();     // adjusts the pointer to the base where needed
    return EncodeItem(item, other.IsRefCounting());
  }

  // Only a counted object has both tag bits clear (and a non-zero pointer).
  void Retain() const {
    if ((bits_ & kit_private::kTagMask) != 0) return;
    if (const T* item = ItemOf(bits_)) static_cast<const RefCountable*>(item)->IncrementRefCount();
  }

  static void ReleaseBits(uintptr_t bits) {
    if ((bits & kit_private::kTagMask) != 0) return;
    if (const T* item = ItemOf(bits)) static_cast<const RefCountable*>(item)->ReleaseReference();
  }

  void Release() { ReleaseBits(bits_); }

  uintptr_t bits_ = 0;
};

// A counted handle with write access; converts implicitly to ConstRef and to references of a
// base class. Construct from `new T` (deleted on last release), from an ObjectPool (returned to
// the pool), or with doRefCount false for objects that outlive every reference.
template <class T>
class Ref : public ConstRef<T> {
 public:
  Ref() = default;
  explicit Ref(T* item, bool doRefCount = true) : ConstRef<T>(item, doRefCount) {}
  Ref(const Status& whyEmpty) : ConstRef<T>(whyEmpty) {}

  template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  Ref(const Ref<U>& other) : ConstRef<T>(other) {}
  template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  Ref(Ref<U>&& other) noexcept : ConstRef<T>(std::move(other)) {}

  // The item was non-const when this reference was made, so write access is sound.
  T* get() const { return const_cast<T*>(ConstRef<T>::get()); }
  T* GetItemPointer() const { return get(); }
  T* operator->() const { return this->RawItem(); }
  T& operator*() const { return *this->RawItem(); }

  void SetRef(T* item, bool doRefCount = true) { *this = Ref(item, doRefCount); }
};

template <class T, class U>
bool operator==(const ConstRef<T>& a, const ConstRef<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const ConstRef<T>& a, const ConstRef<U>& b) {
  return a.get() != b.get();
}

// The reference as one to class T when its object is a T; otherwise empty with "Type Mismatch".
// An empty source gives an empty result carrying the source's status. Counting follows the source.
template <class T, class U>
Ref<T> DynamicCastRef(const Ref<U>& source) {
  if (!source) return Ref<T>(source.GetStatus());
  T* item = dynamic_cast<T*>(source.get());
  if (item == nullptr) return Ref<T>(TypeMismatch);
  return Ref<T>(item, source.IsRefCounting());
}
template <class T, class U>
ConstRef<T> DynamicCastRef(const ConstRef<U>& source) {
  if (!source) return ConstRef<T>(source.GetStatus());
  const T* item = dynamic_cast<const T*>(source.get());
  if (item == nullptr) return ConstRef<T>(TypeMismatch);
  return ConstRef<T>(item, source.IsRefCounting());
}

class FlatCountable;
class ByteBuffer;

using RefCountableRef = Ref<RefCountable>;
using ConstRefCountableRef = ConstRef<RefCountable>;
using FlatCountableRef = Ref<FlatCountable>;
using ConstFlatCountableRef = ConstRef<FlatCountable>;
using ByteBufferRef = Ref<ByteBuffer>;
using ConstByteBufferRef = ConstRef<ByteBuffer>;

}  // namespace kit

#endif
