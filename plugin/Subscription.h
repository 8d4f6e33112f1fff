#ifndef PLUGIN_SUBSCRIPTION_H
#define PLUGIN_SUBSCRIPTION_H

#include <functional>

// The unsubscribe action a subscriber carries inside its interface base, so that a subscriber
// going away takes itself off its publisher's list. Every subscriber interface of the plug-in
// (sender, settings database, data-reporting settings, level meters) holds one as its member
// `subscription`; SubscriberList fills it in.
//
// Moving another Subscription in, or assigning a new action, first runs the action held now:
// the subscriber leaves its old list before it joins a new one. Destroying runs the action.
// Not copyable (two copies would unsubscribe twice). Not thread-safe by itself: a Subscription
// belongs to its subscriber and is touched by the thread that owns the subscriber; the action
// locks the list it changes.
class Subscription {
 public:
  using Action = std::function<void()>;

  Subscription() = default;
  explicit Subscription(Action action) : action_(std::move(action)) {}
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription& operator=(Action action);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Runs the held action, if any, and clears it.
  void unsubscribe();

  // True while an action is held.
  bool isActive() const { return static_cast<bool>(action_); }

 private:
  Action action_;
};

#endif
