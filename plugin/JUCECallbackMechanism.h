#ifndef PLUGIN_JUCECALLBACKMECHANISM_H
#define PLUGIN_JUCECALLBACKMECHANISM_H

#include <juce_events/juce_events.h>

#include "kit/system/ICallbackMechanism.h"

namespace kit {

// Runs the kit's callbacks on JUCE's message thread: a signal from any thread posts an
// asynchronous update, and the update dispatches. The streaming server's events (listener
// counts) reach the plug-in this way.
//
// A callback that runs a modal loop or otherwise pumps messages would receive the next update
// inside the running dispatch; that nested update is put off to a new update posted when the
// running dispatch returns, so callbacks never run inside each other.
//
// Threads: SignalDispatchThread from any thread; everything else on the message thread.
// Ownership: owns nothing; destroying it cancels a pending update. Failures: none of its own.
class JUCECallbackMechanism : public ICallbackMechanism, private juce::AsyncUpdater {
 public:
  JUCECallbackMechanism() = default;
  ~JUCECallbackMechanism() override;

 protected:
  void SignalDispatchThread() override;

 private:
  void handleAsyncUpdate() override;

  // Message thread only.
  int nesting = 0;
  bool deferredUpdate = false;
};

}  // namespace kit

#endif
