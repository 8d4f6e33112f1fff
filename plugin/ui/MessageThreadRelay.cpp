/*
 * relay runs an update at once on the message thread, or parks it in pending_ under its kind and
 * posts at most one async call until runPending clears callPosted_. Example: three meter updates
 * from the host thread before the call arrives leave only the last one to run.
 */
#include "plugin/ui/MessageThreadRelay.h"

#include <utility>

MessageThreadRelay::MessageThreadRelay(juce::Component& owner) : owner_(&owner) {}

void MessageThreadRelay::relay(int kind, Update update) {
  if (juce::MessageManager::existsAndIsCurrentThread()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.erase(kind);
    }
    update();
    return;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[kind] = std::move(update);
    // A call is already posted and will run whatever is kept when it arrives, including this
    // update.
    if (callPosted_) return;
    callPosted_ = true;
  }
  // Only the SafePointer is read before the owner is known to be alive; the relay is its member.
  juce::Component::SafePointer<juce::Component> owner = owner_;
  MessageThreadRelay* self = this;
  const bool posted = juce::MessageManager::callAsync([owner, self] {
    if (owner != nullptr) self->runPending();
  });
  // With nothing posted, the kept updates would never run: they are dropped and callPosted_ is
  // reset so a later relay can post again.
  if (!posted) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    callPosted_ = false;
  }
}

bool MessageThreadRelay::hasPendingUpdates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pending_.empty();
}

void MessageThreadRelay::runPending() {
  std::map<int, Update> updates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken under the lock but run outside it, so an update that relays again neither deadlocks
    // nor is lost.
    updates.swap(pending_);
    callPosted_ = false;
  }
  for (auto& entry : updates) entry.second();
}
