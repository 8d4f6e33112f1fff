#ifndef KIT_SYSTEM_ICALLBACKSUBSCRIBER_H
#define KIT_SYSTEM_ICALLBACKSUBSCRIBER_H

#include <atomic>
#include <cstdint>

#include "kit/support/Status.h"
#include "kit/system/ICallbackMechanism.h"

namespace kit {

// Something that wants some of its work run on a callback mechanism's dispatch thread (see
// ICallbackMechanism). It is registered with at most one mechanism at a time; its requests go to
// that mechanism, which later calls DispatchCallbacks on the dispatch thread.
//
// Threads: SetCallbackMechanism on the owner's thread; RequestCallback from any thread;
// DispatchCallbacks on the mechanism's dispatch thread only. Lifetime: the base destructor
// unregisters, but by then the derived part is gone, so a subclass whose callback may run while
// it is being destroyed unregisters in its own destructor (SetCallbackMechanism(nullptr)), which
// waits for a running callback to return.
class ICallbackSubscriber {
 public:
  // Registers with the mechanism when one is given; a registration that fails (out of memory)
  // is logged and leaves the subscriber without mechanism.
  explicit ICallbackSubscriber(ICallbackMechanism* mechanism = nullptr);
  virtual ~ICallbackSubscriber();
  ICallbackSubscriber(const ICallbackSubscriber&) = delete;
  ICallbackSubscriber& operator=(const ICallbackSubscriber&) = delete;

  // Unregisters from the current mechanism (waiting for a callback running there), then
  // registers with the new one (none: nullptr). "Out of Memory" when the registration failed;
  // the subscriber then has no mechanism.
  Status SetCallbackMechanism(ICallbackMechanism* mechanism);
  ICallbackMechanism* GetCallbackMechanism() const {
    return mechanism_.load(std::memory_order_acquire);
  }

  // Any thread: asks the current mechanism for a callback; nothing happens without one.
  void RequestCallback(uint32_t setBits = CALLBACK_BITS_ALL, uint32_t clearBits = 0);

  // On the dispatch thread: the bits requested since the previous call (never 0 bits unless a
  // request cleared them all). A call may come without new work to do.
  virtual void DispatchCallbacks(uint32_t eventBits) = 0;

 private:
  friend class ICallbackMechanism;
  // Written by the owner's thread and by a mechanism being destroyed; read by any thread.
  std::atomic<ICallbackMechanism*> mechanism_{nullptr};
};

}  // namespace kit

#endif
