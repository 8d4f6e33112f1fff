#include "plugin/JUCECallbackMechanism.h"

#include "kit/support/Log.h"

namespace kit {

JUCECallbackMechanism::~JUCECallbackMechanism() { cancelPendingUpdate(); }

void JUCECallbackMechanism::SignalDispatchThread() { triggerAsyncUpdate(); }

void JUCECallbackMechanism::handleAsyncUpdate() {
  if (nesting++ != 0) {
    // A dispatch further up this thread's stack is still running.
    triggerAsyncUpdate();
  } else {
    DispatchCallbacks();
  }
  KIT_ASSERT(nesting > 0, "JUCECallbackMechanism: dispatch nesting count below zero");
  --nesting;
}

}  // namespace kit
