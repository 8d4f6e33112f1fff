#include "kit/support/RefCountable.h"

namespace kit {

void RefCountable::ReleaseReference() const {
  if (!DecrementRefCount()) return;
  // The last reference is gone, so nobody else can see the object any more.
  RefCountable* self = const_cast<RefCountable*>(this);
  if (recycler_ != nullptr) {
    recycler_->RecycleObject(self);
  } else {
    delete self;
  }
}

}  // namespace kit
