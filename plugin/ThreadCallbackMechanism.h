#ifndef PLUGIN_THREADCALLBACKMECHANISM_H
#define PLUGIN_THREADCALLBACKMECHANISM_H

#include <juce_core/juce_core.h>

#include "kit/system/ICallbackMechanism.h"

// Runs the kit's callbacks on a thread of its own ("AudioUpload" in the plug-in): the funnels'
// pickup threads signal it when chunks are ready, and it dispatches them to the publishers,
// which upload them. It also wakes on its own once every kIdleWakeMilliseconds, so a lost
// signal delays chunks by at most that long.
//
// Threads: start and stop on the owner's thread; SignalDispatchThread from any thread; the
// callbacks on the mechanism's thread. Ownership: owns its thread; subscribers are not owned.
// Failures: a thread that does not end within kStopTimeoutMilliseconds is ended by force, with
// the warning "Killing thread by force".
class ThreadCallbackMechanism : public kit::ICallbackMechanism, private juce::Thread {
 public:
  static constexpr int kIdleWakeMilliseconds = 1000;
  static constexpr int kStopTimeoutMilliseconds = 3000;

  explicit ThreadCallbackMechanism(const juce::String& name = "AudioUpload");
  // Stops the thread when it still runs.
  ~ThreadCallbackMechanism() override;

  // Starts the dispatch thread at the highest priority; false when it could not start.
  bool start();
  // Asks the thread to end and waits for it (see Failures); harmless when not running.
  void stop();
  bool isRunning() const { return isThreadRunning(); }
  using juce::Thread::getThreadName;

 protected:
  void SignalDispatchThread() override;

  // The mechanism's thread: waits for a signal for at most timeoutMilliseconds. A seam for
  // tests, which drive the waits themselves; a class that overrides it stops the thread in its
  // own destructor.
  virtual void waitForSignal(int timeoutMilliseconds);

 private:
  void run() override;
};

#endif
