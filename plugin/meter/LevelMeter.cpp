// The entry queue hands entries over with fences, which ThreadSanitizer does not model; under it
// the queue marks the hand-over for the sanitizer (see LevelMeter.h), so GCC's warning about the
// fences, raised where the queue's code is instantiated (here), does not apply.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "plugin/meter/LevelMeter.h"

#include <algorithm>
#include <cmath>

#include <juce_events/juce_events.h>

#include "plugin/meter/LevelMeterSharedTimer.h"

namespace qelm {

namespace {

// Without a message manager there is no message thread, so no view can be drawing.
bool isOnMessageThread() {
  juce::MessageManager* messageManager = juce::MessageManager::getInstanceWithoutCreating();
  return messageManager == nullptr || messageManager->isThisTheMessageThread();
}

template <typename Sample>
double peakOf(const Sample* samples, int32_t numSamples) {
  if (samples == nullptr || numSamples <= 0) return 0.0;
  const juce::Range<Sample> range = juce::FloatVectorOperations::findMinAndMax(samples, numSamples);
  return static_cast<double>(std::max(std::abs(range.getStart()), std::abs(range.getEnd())));
}

}  // namespace

LevelMeter::LevelMeter()
    : subscribers(std::make_shared<SubscriberList>()), entryQueue(kInitialQueueEntries) {
  sharedTimer = SharedTimer::acquire();
  timerSubscription = sharedTimer->addMeter(this);
}

LevelMeter::~LevelMeter() {
  // Off the timer's list first: once this returns no tick drains this meter any more.
  timerSubscription.unsubscribe();
  const std::shared_ptr<SubscriberList> list = subscribers;
  for (size_t i = 0; i < list->size(); ++i) (*list)[i]->reset();
  SharedTimer::release();
  sharedTimer = nullptr;
}

void LevelMeter::setNumChannels(int32_t count) {
  numChannels.store(count);
  if (isOnMessageThread()) applyNumChannels(true);
}

void LevelMeter::applyNumChannels(bool evenIfUnchanged) {
  const int32_t count = numChannels.load();
  if (count == appliedNumChannels && !evenIfUnchanged) return;
  appliedNumChannels = count;
  const std::shared_ptr<SubscriberList> list = subscribers;
  for (size_t i = 0; i < list->size(); ++i) (*list)[i]->setNumChannels(count);
}

void LevelMeter::subscribe(Subscriber& subscriber) {
  applyNumChannels(false);
  subscriber.subscription.unsubscribe();
  SubscriberList& list = *subscribers;
  Subscriber* const added = &subscriber;
  if (std::find(list.begin(), list.end(), added) == list.end()) list.push_back(added);
  // Also when it was on the list already: an empty action would leave it there once it is gone.
  std::shared_ptr<SubscriberList> shared = subscribers;
  subscriber.subscription = [shared, added] {
    shared->erase(std::remove(shared->begin(), shared->end(), added), shared->end());
  };
  subscriber.setNumChannels(appliedNumChannels);
}

// audio thread: lock-free, no allocation (unless the queue must grow)
void LevelMeter::pushSamples(const float* const* channels, int32_t count, int32_t numSamples) {
  if (channels == nullptr) return;
  for (int32_t i = 0; i < count; ++i) (void)push({i, peakOf(channels[i], numSamples)});
}

// audio thread: lock-free, no allocation (unless the queue must grow)
void LevelMeter::pushSamples(const double* const* channels, int32_t count, int32_t numSamples) {
  if (channels == nullptr) return;
  for (int32_t i = 0; i < count; ++i) (void)push({i, peakOf(channels[i], numSamples)});
}

// audio thread: lock-free, no allocation (unless the queue must grow)
void LevelMeter::pushSamples(const juce::AudioBuffer<float>& buffer) {
  pushSamples(buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples());
}

// audio thread: lock-free, no allocation (unless the queue must grow)
void LevelMeter::pushSamples(const juce::AudioBuffer<double>& buffer) {
  pushSamples(buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples());
}

// audio thread: lock-free, no allocation (unless the queue must grow)
bool LevelMeter::push(const Entry& entry) {
  // Never waits for the consumer: a full queue grows rather than losing the entry.
  return entryQueue.enqueue(entry);
}

void LevelMeter::drain() {
  applyNumChannels(false);
  const std::shared_ptr<SubscriberList> list = subscribers;
  Entry entry;
  while (entryQueue.try_dequeue(entry))
    for (size_t i = 0; i < list->size(); ++i) (*list)[i]->levelReceived(entry);
  for (size_t i = 0; i < list->size(); ++i) (*list)[i]->levelsUpdated();
}

}  // namespace qelm
