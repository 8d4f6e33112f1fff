/*
 * Keeps two tables in step. Register numbers each subscriber under the subscriber lock and copies
 * that number under the request lock. Requests check only the copy and gather their bits in
 * pending_. DispatchCallbacks takes the whole pending table at once and calls each subscriber
 * whose number still matches.
 */
#include "kit/system/ICallbackMechanism.h"

#include <utility>

#include "kit/support/Log.h"
#include "kit/system/ICallbackSubscriber.h"

namespace kit {

// Each remaining subscriber's pointer is cleared under the subscriber lock, so its later
// SetCallbackMechanism or RequestCallback finds no mechanism.
ICallbackMechanism::~ICallbackMechanism() {
  MutexGuard guard(subscriberLock_);
  for (auto it = subscribers_.GetIterator(); it.HasData(); it++) {
    it.GetKey()->mechanism_.store(nullptr, std::memory_order_release);
  }
}

Status ICallbackMechanism::Register(ICallbackSubscriber* subscriber) {
  uint64_t registration = 0;
  {
    MutexGuard guard(subscriberLock_);
    registration = nextRegistration_++;
    const Status status = subscribers_.Put(subscriber, registration);
    if (status.IsError()) return status;
  }
  Status status;
  {
    MutexGuard guard(requestLock_);
    status = requestable_.Put(subscriber, registration);
  }
  // If the copy cannot be stored, the first entry is removed again, so the two tables never
  // disagree about who is registered.
  if (status.IsError()) {
    MutexGuard guard(subscriberLock_);
    (void)subscribers_.Remove(subscriber);
  }
  return status;
}

void ICallbackMechanism::Unregister(ICallbackSubscriber* subscriber) {
  {
    // Waits here while a dispatch is calling subscribers.
    MutexGuard guard(subscriberLock_);
    (void)subscribers_.Remove(subscriber);
  }
  MutexGuard guard(requestLock_);
  (void)requestable_.Remove(subscriber);
  (void)pending_.Remove(subscriber);
}

// Worked example: pending bits 0b0101 with setBits 0b0010 and clearBits 0b0100 become 0b0011. A
// first request stores setBits & ~clearBits. Only that first request signals, so a burst of
// requests costs one wake-up.
void ICallbackMechanism::RequestCallbackInDispatchThread(ICallbackSubscriber* subscriber,
                                                         uint32_t setBits, uint32_t clearBits) {
  bool wakeDispatchThread = false;
  {
    MutexGuard guard(requestLock_);
    const uint64_t* registration = requestable_.Get(subscriber);
    if (registration == nullptr) return;
    PendingRequest* request = pending_.Get(subscriber);
    if (request == nullptr) {
      const PendingRequest newRequest{*registration, setBits & ~clearBits};
      if (pending_.Put(subscriber, newRequest).IsError()) {
        KIT_LOG(LogLevel::Error, "ICallbackMechanism:  Could not record a callback request!\n");
        return;
      }
      wakeDispatchThread = true;
    } else {
      request->bits = (request->bits | setBits) & ~clearBits;
    }
  }
  // Outside the lock: the wake-up may take a lock of its own (a GUI event queue, a condition).
  if (wakeDispatchThread) SignalDispatchThread();
}

uint32_t ICallbackMechanism::GetNumRegisteredSubscribers() const {
  MutexGuard guard(subscriberLock_);
  return subscribers_.GetNumItems();
}

void ICallbackMechanism::DispatchCallbacks() {
  Hashtable<ICallbackSubscriber*, PendingRequest> toCall;
  {
    MutexGuard guard(requestLock_);
    // Taking the whole table means that requests made during the callbacks below land in a fresh
    // pending_ and signal again.
    toCall = std::move(pending_);
    pending_.Clear();
  }
  MutexGuard guard(subscriberLock_);
  for (auto it = toCall.GetIterator(); it.HasData(); it++) {
    const uint64_t* registration = subscribers_.Get(it.GetKey());
    // Unregistered since its request (or replaced by a new subscriber at the same address).
    if (registration == nullptr || *registration != it.GetValue().registration) continue;
    it.GetKey()->DispatchCallbacks(it.GetValue().bits);
  }
}

}  // namespace kit
