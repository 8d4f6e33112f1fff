#include "plugin/meter/LevelMeterSharedTimer.h"

#include <algorithm>

namespace qelm {

namespace {

juce::SpinLock instanceLock;
LevelMeter::SharedTimer* instance = nullptr;
int numUsers = 0;

}  // namespace

LevelMeter::SharedTimer::SharedTimer() : list(std::make_shared<MeterList>()) {}

LevelMeter::SharedTimer::~SharedTimer() { stopTimer(); }

LevelMeter::SharedTimer* LevelMeter::SharedTimer::acquire() {
  const juce::SpinLock::ScopedLockType lock(instanceLock);
  if (numUsers++ == 0) instance = new SharedTimer();
  return instance;
}

void LevelMeter::SharedTimer::release() {
  SharedTimer* last = nullptr;
  {
    const juce::SpinLock::ScopedLockType lock(instanceLock);
    if (numUsers > 0 && --numUsers == 0) {
      last = instance;
      instance = nullptr;
    }
  }
  if (last != nullptr) dispose(last);
}

// A juce::Timer must not be deleted while its callback may run. On the message thread no tick
// can be in progress (except the caller's own, which keeps its list alive); elsewhere the timer
// is stopped, so no further tick is scheduled, and deleted by a message posted behind the tick
// that may be running now. When the message thread is gone there is no tick to race with.
void LevelMeter::SharedTimer::dispose(SharedTimer* timer) {
  juce::MessageManager* messageManager = juce::MessageManager::getInstanceWithoutCreating();
  if (messageManager == nullptr || messageManager->isThisTheMessageThread()) {
    delete timer;
    return;
  }
  timer->stopTimer();
  std::shared_ptr<SharedTimer> owned(timer);
  // When the message cannot be posted, dropping the function deletes the timer here.
  (void)juce::MessageManager::callAsync([owned]() mutable { owned.reset(); });
}

::Subscription LevelMeter::SharedTimer::addMeter(LevelMeter* meter) {
  {
    const juce::ScopedLock lock(list->lock);
    auto& meters = list->meters;
    if (meters.empty()) startTimer(kIntervalMilliseconds);
    if (std::find(meters.begin(), meters.end(), meter) == meters.end()) meters.push_back(meter);
  }
  std::shared_ptr<MeterList> shared = list;
  return ::Subscription([shared, meter] {
    const juce::ScopedLock lock(shared->lock);
    auto& meters = shared->meters;
    meters.erase(std::remove(meters.begin(), meters.end(), meter), meters.end());
  });
}

bool LevelMeter::SharedTimer::isTicking() const {
  const juce::ScopedLock lock(list->lock);
  return isTimerRunning();
}

size_t LevelMeter::SharedTimer::getNumMeters() const {
  const juce::ScopedLock lock(list->lock);
  return list->meters.size();
}

void LevelMeter::SharedTimer::timerCallback() {
  // Kept by the walk: a meter destroyed from inside a drain may delete this timer.
  const std::shared_ptr<MeterList> walked = list;
  const juce::ScopedLock lock(walked->lock);
  if (walked->meters.empty()) {
    stopTimer();
    return;
  }
  // By index: a meter that leaves during the walk shortens the list under our feet.
  for (size_t i = 0; i < walked->meters.size(); ++i) walked->meters[i]->drain();
}

}  // namespace qelm
