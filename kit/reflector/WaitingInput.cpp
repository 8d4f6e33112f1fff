/*
 * Decides whether a client's Message runs now or waits, and drains the waiting ones in order.
 * MayGoNow and HandleThoseDue share the queue and the handlingHead_ flag. While a head is being
 * handled, that flag makes whatever the head defers go ahead of older waiters rather than behind
 * them.
 */
#include "kit/reflector/WaitingInput.h"

#include "kit/support/Log.h"

namespace kit {

bool WaitingInput::MayGoNow(const MessageRef& msg) {
  // Within a Message that went (a batch's item, or a waiting one whose turn came): paid with it.
  const bool paid = batchDepth_ > 0 || handlingHead_;
  // A paid Message still waits behind a reply. It skips the queue check because it travels with a
  // Message that already went.
  if (owner_.IsReplyWaiting() || (!paid && queue_.HasItems())) {
    Keep(msg);
    return false;
  }
  if (paid) return true;
  switch (owner_.AdmitInput(*msg)) {
    case InputAdmission::Verdict::kNow:
      return true;
    case InputAdmission::Verdict::kHeld:
      Keep(msg);
      return false;
    case InputAdmission::Verdict::kRefused:
      break;  // the server's line says so
  }
  return false;
}

void WaitingInput::HandleThoseDue() {
  while (queue_.HasItems() && !owner_.IsReplyWaiting()) {
    const InputAdmission::Verdict verdict = owner_.AdmitInput(*queue_.Head());
    if (verdict == InputAdmission::Verdict::kHeld) break;
    MessageRef msg;
    (void)queue_.RemoveHead(&msg);
    if (verdict == InputAdmission::Verdict::kRefused) continue;
    handlingHead_ = true;
    numDeferredByHead_ = 0;
    owner_.HandleWaitingMessage(msg);
    handlingHead_ = false;
  }
}

void WaitingInput::Clear() {
  queue_.Clear();
  numDeferredByHead_ = 0;
}

void WaitingInput::Keep(const MessageRef& msg) {
  // While a head is handled, each deferred Message goes at index numDeferredByHead_. For example,
  // two deferred ones land at 0 and 1, ahead of everything that waited before.
  const uint32_t at = handlingHead_ ? numDeferredByHead_ : queue_.GetNumItems();
  if (queue_.InsertItemAt(at, msg).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  if (handlingHead_) ++numDeferredByHead_;
}

}  // namespace kit
