#include "plugin/JUCECallbackMechanism.h"

#include "kit/support/Log.h"

namespace kit {

JUCECallbackMechanism::~JUCECallbackMechanism() { cancelPendingUpdate(); }

void JUCECallbackMechanism::SignalDispatchThread() { triggerAsyncUpdate(); }

void JUCECallbackMechanism::handleAsyncUpdate() {
  if (nesting++ != 0) {
    // A dispatch further up this thread's stack is still running: this one waits for it. It is
    // asked for again only once that dispatch has returned; asking at once would hand the
    // update straight back to the loop pumping here, which would spin on it until it ends
    // (JUCE's Linux queue even drains itself forever).
    deferredUpdate = true;
  } else {
    DispatchCallbacks();
  }
  KIT_ASSERT(nesting > 0, "JUCECallbackMechanism: dispatch nesting count below zero");
  if (--nesting == 0 && deferredUpdate) {
    deferredUpdate = false;
    triggerAsyncUpdate();
  }
}

}  // namespace kit
