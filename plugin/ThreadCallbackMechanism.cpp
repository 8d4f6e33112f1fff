/*
 * Drives the kit's callback dispatch from a JUCE thread: SignalDispatchThread wakes the waiting
 * thread, and the thread dispatches after each wait, whether it was signalled or timed out.
 */
#include "plugin/ThreadCallbackMechanism.h"

#include "plugin/Logging.h"

ThreadCallbackMechanism::ThreadCallbackMechanism(const juce::String& name)
    : juce::Thread(name) {}

ThreadCallbackMechanism::~ThreadCallbackMechanism() { stop(); }

bool ThreadCallbackMechanism::start() { return startThread(juce::Thread::Priority::highest); }

void ThreadCallbackMechanism::stop() {
  if (!isThreadRunning()) return;
  if (!stopThread(kStopTimeoutMilliseconds)) logWarn("Killing thread by force");
}

void ThreadCallbackMechanism::SignalDispatchThread() { notify(); }

void ThreadCallbackMechanism::waitForSignal(int timeoutMilliseconds) {
  (void)wait(timeoutMilliseconds);
}

void ThreadCallbackMechanism::run() {
  while (!threadShouldExit()) {
    waitForSignal(kIdleWakeMilliseconds);
    // Checked again after the wait: stop() wakes the thread, which then ends without dispatching
    // once more.
    if (threadShouldExit()) break;
    DispatchCallbacks();
  }
}
