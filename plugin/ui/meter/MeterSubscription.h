#ifndef PLUGIN_UI_METER_METERSUBSCRIPTION_H
#define PLUGIN_UI_METER_METERSUBSCRIPTION_H

#include <functional>
#include <utility>

namespace qelm {

// The unsubscribe action a meter view carries, so that a view going away takes itself off its
// meter's list (and a meter going away first leaves nothing dangling: the action shares the
// list). Assigning a new action, or moving another subscription in, first runs the one held
// now; destroying runs it. Move-only: two copies would unsubscribe twice.
//
// Threads: belongs to its subscriber and is run on the subscriber's thread (the message thread).
class MeterSubscription {
 public:
  using Action = std::function<void()>;

  MeterSubscription() = default;
  explicit MeterSubscription(Action newAction) : action(std::move(newAction)) {}
  MeterSubscription(MeterSubscription&& other) noexcept : action(std::move(other.action)) {
    other.action = nullptr;
  }
  MeterSubscription& operator=(MeterSubscription&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      action = std::move(other.action);
      other.action = nullptr;
    }
    return *this;
  }
  MeterSubscription& operator=(Action newAction) {
    unsubscribe();
    action = std::move(newAction);
    return *this;
  }
  MeterSubscription(const MeterSubscription&) = delete;
  MeterSubscription& operator=(const MeterSubscription&) = delete;
  ~MeterSubscription() { unsubscribe(); }

  // Runs the held action, if any, and clears it.
  void unsubscribe() {
    Action toRun = std::move(action);
    action = nullptr;
    if (toRun) toRun();
  }

  bool isActive() const { return static_cast<bool>(action); }

 private:
  Action action;
};

}  // namespace qelm

#endif
