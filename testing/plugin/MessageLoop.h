#ifndef ORVANE_TESTING_PLUGIN_MESSAGELOOP_H
#define ORVANE_TESTING_PLUGIN_MESSAGELOOP_H

#include <functional>

#include <juce_events/juce_events.h>

namespace orvane {
namespace testing {

// Runs the JUCE message loop on the test's thread (the message thread of a test program) so
// that async updates, posted calls and timers get delivered.

// Delivers what is already queued and whatever it posts in turn, for at most `millis`.
inline void PumpMessages(int millis = 10) {
  juce::MessageManager::getInstance()->runDispatchLoopUntil(millis);
}

// Pumps until `done` holds, giving up after `timeoutMillis`; returns whether it held.
inline bool PumpMessagesUntil(const std::function<bool()>& done, int timeoutMillis = 5000) {
  const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMillis);
  while (!done()) {
    if (juce::Time::getMillisecondCounter() >= deadline) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

}  // namespace testing
}  // namespace orvane

#endif
