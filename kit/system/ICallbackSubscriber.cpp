/*
 * Keeps the subscriber's single mechanism pointer in step with the mechanism's tables.
 * SetCallbackMechanism moves the registration, and RequestCallback forwards through the current
 * pointer.
 */
#include "kit/system/ICallbackSubscriber.h"

#include "kit/support/Log.h"

namespace kit {

ICallbackSubscriber::ICallbackSubscriber(ICallbackMechanism* mechanism) {
  if (SetCallbackMechanism(mechanism).IsError()) {
    KIT_LOG(LogLevel::Error, "ICallbackSubscriber:  Could not register with the callback mechanism!\n");
  }
}

ICallbackSubscriber::~ICallbackSubscriber() { (void)SetCallbackMechanism(nullptr); }

Status ICallbackSubscriber::SetCallbackMechanism(ICallbackMechanism* mechanism) {
  ICallbackMechanism* const current = GetCallbackMechanism();
  // Setting the current mechanism again does nothing and keeps its pending requests.
  if (current == mechanism) return StatusOK;
  if (current != nullptr) {
    // Requests made from now on are dropped; then wait for a callback that may be running.
    mechanism_.store(nullptr, std::memory_order_release);
    current->Unregister(this);
  }
  if (mechanism == nullptr) return StatusOK;
  const Status status = mechanism->Register(this);
  // The pointer is published only after Register succeeds, so a failed registration leaves no
  // mechanism.
  if (status.IsOK()) mechanism_.store(mechanism, std::memory_order_release);
  return status;
}

void ICallbackSubscriber::RequestCallback(uint32_t setBits, uint32_t clearBits) {
  // The pointer is read once, so the check and the call use the same mechanism.
  ICallbackMechanism* const mechanism = GetCallbackMechanism();
  if (mechanism != nullptr) mechanism->RequestCallbackInDispatchThread(this, setBits, clearBits);
}

}  // namespace kit
