#ifndef KIT_SUPPORT_NEWOBJECT_H
#define KIT_SUPPORT_NEWOBJECT_H

#include <memory>
#include <new>
#include <utility>

#include "kit/support/Log.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace kit {

// The kit's one way to make an object on the heap. An allocation that cannot be had is reported
// where it was asked for: the out-of-memory line ("ERROR--MEMORY ALLOCATION FAILURE!  (%i bytes
// at %s:%i)\n" at CriticalError, with sizeof(T) and the caller's file and line), then an empty
// result, so that callers neither log again nor pick failure values of their own:
//
//   const Ref<Socket> socket = KIT_NEW_REF(Socket)(descriptor, family);
//   if (!socket) return socket.GetStatus();                      // "Out of Memory", logged
//
//   std::unique_ptr<State> state = KIT_NEW_UNIQUE(State)(level);  // null, logged
//
// The macros give the caller's source location; the arguments after them go to T's constructor.
// ObjectPoolFailureInjection reaches every allocation made here, counted in one sequence with
// the pools' obtains, so that tests drive these failure paths like pool shortages.
//
// Threads: any. T's constructor must not throw (the kit uses no exceptions).
template <class T>
class NewObject {
 public:
  NewObject(const char* sourceFile, int sourceLine)
      : sourceFile_(sourceFile), sourceLine_(sourceLine) {}

  // A counted Ref on a new T (deleted on its last release); empty, carrying "Out of Memory",
  // when no memory can be had.
  template <class... Args>
  Ref<T> MakeRef(Args&&... args) const {
    T* object = Make(std::forward<Args>(args)...);
    return object != nullptr ? Ref<T>(object) : Ref<T>(OutOfMemory);
  }

  // A new T owned by the caller; null when no memory can be had. A Deleter other than the
  // default one lets a class own an object whose type is complete only in another file.
  template <class Deleter = std::default_delete<T>, class... Args>
  std::unique_ptr<T, Deleter> MakeUnique(Args&&... args) const {
    return std::unique_ptr<T, Deleter>(Make(std::forward<Args>(args)...));
  }

 private:
  template <class... Args>
  T* Make(Args&&... args) const {
    if (!ObjectPoolFailureInjection::ShouldFailObtain()) {
      T* object = new (std::nothrow) T(std::forward<Args>(args)...);
      if (object != nullptr) return object;
    }
    WarnOutOfMemory(sourceFile_, sourceLine_, sizeof(T));
    return nullptr;
  }

  const char* const sourceFile_;
  const int sourceLine_;
};

}  // namespace kit

// KIT_NEW_REF(T)(arguments...): a Ref<T> on a new T, or an empty one carrying "Out of Memory".
#define KIT_NEW_REF(T) ::kit::NewObject<T>(__FILE__, __LINE__).MakeRef
// KIT_NEW_UNIQUE(T)(arguments...): a std::unique_ptr<T> on a new T, or null.
#define KIT_NEW_UNIQUE(T) ::kit::NewObject<T>(__FILE__, __LINE__).MakeUnique

#endif
