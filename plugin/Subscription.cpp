#include "plugin/Subscription.h"

#include <utility>

Subscription::Subscription(Subscription&& other) noexcept : action_(std::move(other.action_)) {
  other.action_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    action_ = std::move(other.action_);
    other.action_ = nullptr;
  }
  return *this;
}

Subscription& Subscription::operator=(Action action) {
  unsubscribe();
  action_ = std::move(action);
  return *this;
}

Subscription::~Subscription() { unsubscribe(); }

void Subscription::unsubscribe() {
  // Cleared before it runs: an action that ends up here again finds nothing to do.
  Action action = std::move(action_);
  action_ = nullptr;
  if (action) action();
}
