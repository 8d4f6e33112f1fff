#ifndef KIT_SYSTEM_ICALLBACKMECHANISM_H
#define KIT_SYSTEM_ICALLBACKMECHANISM_H

#include <cstdint>

#include "kit/support/Hashtable.h"
#include "kit/support/Mutex.h"

namespace kit {

class ICallbackSubscriber;

// Every callback bit: what a request sets when it has no finer meaning to give.
inline constexpr uint32_t CALLBACK_BITS_ALL = 0xFFFFFFFFu;

// Brings work from any thread to one dispatch thread of the mechanism's choosing (a GUI message
// thread, a worker thread). A subscriber registers with the mechanism; any thread may then ask
// for a callback on the subscriber's behalf (RequestCallbackInDispatchThread), which records the
// request and wakes the dispatch thread (SignalDispatchThread) when the subscriber had nothing
// pending. The dispatch thread then runs DispatchCallbacks, which calls DispatchCallbacks of
// every subscriber with a pending request, in the order the requests first came, once each, with
// the bits gathered since its last call.
//
// Threads and locks: two kit mutexes, taken one after the other, never nested: the request lock
// (held only to record or take requests, so a requesting thread never waits for a dispatch) and
// the subscriber lock, held while subscribers are called. Unregistering therefore waits until a
// running callback of that mechanism has returned, and no callback reaches a subscriber after its
// unregistration returned (a callback may unregister subscribers itself: the lock is recursive).
// A subscriber's callback must not wait for a thread that is unregistering a subscriber of the
// same mechanism.
//
// Ownership: the mechanism does not own its subscribers. Destroying it unregisters any that are
// left (their mechanism becomes none). Failures: a request that cannot be recorded (out of
// memory) is logged and lost, as a lost wake-up would be; registration reports "Out of Memory".
class ICallbackMechanism {
 public:
  ICallbackMechanism() = default;
  virtual ~ICallbackMechanism();
  ICallbackMechanism(const ICallbackMechanism&) = delete;
  ICallbackMechanism& operator=(const ICallbackMechanism&) = delete;

  // Any thread. The subscriber's pending bits become (pending | setBits) & ~clearBits; a
  // subscriber that is not registered with this mechanism is ignored.
  void RequestCallbackInDispatchThread(ICallbackSubscriber* subscriber,
                                       uint32_t setBits = CALLBACK_BITS_ALL,
                                       uint32_t clearBits = 0);

  // Subscribers registered now (for tests and diagnostics).
  uint32_t GetNumRegisteredSubscribers() const;

 protected:
  // On the dispatch thread: calls every subscriber with a pending request (see above). Requests
  // that arrive meanwhile wait for the next dispatch, which their SignalDispatchThread asks for.
  virtual void DispatchCallbacks();

  // Any thread: wake the dispatch thread so that it calls DispatchCallbacks soon. Must not block
  // for long and must not call back into the mechanism.
  virtual void SignalDispatchThread() = 0;

 private:
  friend class ICallbackSubscriber;

  struct PendingRequest {
    uint64_t registration = 0;  // which registration of the subscriber asked
    uint32_t bits = 0;
  };

  // Called through ICallbackSubscriber::SetCallbackMechanism only.
  Status Register(ICallbackSubscriber* subscriber);
  void Unregister(ICallbackSubscriber* subscriber);

  // Subscriber -> number of its registration. A subscriber unregistered and a new one made at
  // the same address get different numbers, so a request of the first never reaches the second.
  Mutex subscriberLock_;
  Hashtable<ICallbackSubscriber*, uint64_t> subscribers_;
  uint64_t nextRegistration_ = 1;

  Mutex requestLock_;
  Hashtable<ICallbackSubscriber*, PendingRequest> pending_;
  // Written under requestLock_ (registrations are mirrored there so requests can be checked
  // without the subscriber lock).
  Hashtable<ICallbackSubscriber*, uint64_t> requestable_;
};

}  // namespace kit

#endif
