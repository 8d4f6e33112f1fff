/*
 * Holds the process-wide countdown behind the pool failure seam. FailObtains stores how many
 * obtains to skip and then fail, under a mutex, and ShouldFailObtain uses up one of them per call.
 * An atomic flag lets calls return false without locking while nothing is armed.
 */
#include "kit/support/ObjectPoolFailureInjection.h"

#include <atomic>
#include <mutex>

namespace kit {

namespace {

struct InjectionState {
  std::mutex mutex;
  uint32_t numToSkip = 0;
  uint32_t numToFail = 0;
};

// Lets every obtain skip the lock while no test has armed the seam.
std::atomic<bool> gArmed{false};

InjectionState& State() {
  static InjectionState* const state = new InjectionState;  // never destroyed: used at exit too
  return *state;
}

}  // namespace

void ObjectPoolFailureInjection::FailObtains(uint32_t numToFail, uint32_t numToSkip) {
  InjectionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.numToFail = numToFail;
  state.numToSkip = numToSkip;
  // A zero failure count clears the flag, so Disarm restores the lock-free path.
  gArmed.store(numToFail > 0, std::memory_order_release);
}

void ObjectPoolFailureInjection::Disarm() { FailObtains(0, 0); }

uint32_t ObjectPoolFailureInjection::GetNumPendingFailures() {
  InjectionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.numToFail;
}

bool ObjectPoolFailureInjection::ShouldFailObtain() {
  if (!gArmed.load(std::memory_order_acquire)) return false;
  InjectionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.numToFail == 0) return false;
  // Skips are used up before failures: after FailObtains(1, 2), two calls return false and the
  // third returns true.
  if (state.numToSkip > 0) {
    state.numToSkip--;
    return false;
  }
  state.numToFail--;
  // Clearing the flag after the last failure lets later obtains skip the lock again.
  if (state.numToFail == 0) gArmed.store(false, std::memory_order_release);
  return true;
}

}  // namespace kit
