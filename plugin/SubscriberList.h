#ifndef PLUGIN_SUBSCRIBERLIST_H
#define PLUGIN_SUBSCRIBERLIST_H

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/Subscription.h"

// A publisher's list of subscribers of one interface. `Subscriber` is the interface; it holds a
// public `Subscription subscription` member, which subscribe() fills with the action that takes
// the subscriber off this list again.
//
//   list.subscribe(subscriber, [this](Subscriber& s) { s.settingsDatabaseChanged(*this); });
//   list.notify([this](Subscriber& s) { s.settingsDatabaseChanged(*this); });
//
// Ownership: the list's storage is shared between the publisher and every unsubscribe action it
// handed out, so a subscriber that outlives its publisher still unsubscribes safely. A pointer
// is on the list at most once.
//
// Threads: the storage is guarded by a lock, so subscribers may come and go on another thread
// than the one that notifies (a processor built on the host's thread, its screens on the message
// thread). The lock is never taken on the audio thread: nothing here may be called there.
// Notifications walk a snapshot of the list, in subscription order, and call each subscriber
// only while it is still on the list, under the lock (replays run under it too): a subscriber that leaves during the walk
// (from inside a notification, or destroyed on another thread) is not called afterwards, and
// its destruction on another thread waits for a notification in progress. The lock is
// recursive, so a notification may subscribe and unsubscribe on the same publisher; it must not
// wait for another thread that subscribes or unsubscribes on it. A subscriber that may be
// notified on another thread than the one destroying it calls subscription.unsubscribe() first
// in its own destructor: the interface base unsubscribes only after the derived parts are gone.
template <typename Subscriber>
class SubscriberList {
 public:
  SubscriberList() : shared_(std::make_shared<Shared>()) {}
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  // Takes subscriber off the list it was on, puts it on this one and gives it the action that
  // takes it off again; then calls replay on it alone. A null subscriber only does nothing.
  template <typename Replay>
  void subscribe(Subscriber* subscriber, Replay&& replay) {
    if (subscriber == nullptr) return;
    subscriber->subscription.unsubscribe();
    // Held through the replay as well: a replay and a notification from another thread never
    // reach the subscriber at the same time.
    std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
    auto& subscribers = shared_->subscribers;
    if (std::find(subscribers.begin(), subscribers.end(), subscriber) == subscribers.end())
      subscribers.push_back(subscriber);
    // A pointer already on the list (its own action was cleared elsewhere) still gets the
    // removing action: an empty one would leave it dangling there once it is destroyed.
    std::shared_ptr<Shared> shared = shared_;
    subscriber->subscription = [shared, subscriber] {
      std::lock_guard<std::recursive_mutex> actionLock(shared->mutex);
      auto& list = shared->subscribers;
      list.erase(std::remove(list.begin(), list.end(), subscriber), list.end());
    };
    replay(*subscriber);
  }

  // Calls notification(subscriber) for every subscriber, first subscribed first.
  template <typename Notification>
  void notify(Notification&& notification) const {
    std::vector<Subscriber*> snapshot;
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
      snapshot = shared_->subscribers;
    }
    for (Subscriber* subscriber : snapshot) {
      std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
      const auto& subscribers = shared_->subscribers;
      if (std::find(subscribers.begin(), subscribers.end(), subscriber) != subscribers.end())
        notification(*subscriber);
    }
  }

  size_t size() const {
    std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
    return shared_->subscribers.size();
  }

 private:
  struct Shared {
    std::recursive_mutex mutex;
    std::vector<Subscriber*> subscribers;
  };

  std::shared_ptr<Shared> shared_;
};

#endif
