/*
 * Counted process setup: the first CompleteSetupSystem runs platform setup and records the main
 * thread and whether a global mutex is offered, later ones only count, and the last one destroyed
 * tears down. All state lives in one function-local static; the count is kept under its own mutex,
 * while the flags read from any thread are atomics.
 */
#include "kit/support/CompleteSetupSystem.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kit/support/Log.h"
#include "kit/support/detail/SetupSystem.h"

namespace kit {

namespace {

struct SetupState {
  std::mutex mutex;  // guards the counting below; not the kit's global mutex
  uint32_t numInstances = 0;
  bool platformReady = false;
  std::atomic<bool> provideGlobalMutex{false};
  std::atomic<std::thread::id> mainThread{};
  std::atomic<bool> catchSignals{true};
  Mutex globalMutex;
};

SetupState& GetSetupState() {
  static SetupState state;
  return state;
}

}  // namespace

CompleteSetupSystem::CompleteSetupSystem(bool singleThreadOnly) {
  SetupState& state = GetSetupState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Post-increment: only the instance that found the count at 0 goes on to set up.
  if (state.numInstances++ > 0) return;

  state.mainThread.store(std::this_thread::get_id());
  state.provideGlobalMutex.store(!singleThreadOnly);
  const Status status = kit_private::platform::PlatformSetup();
  // Recorded so that teardown runs only after a successful setup.
  state.platformReady = status.IsOK();
  if (status.IsError()) {
    KIT_LOG(LogLevel::CriticalError, "CompleteSetupSystem:  platform set-up failed [%s]\n",
            status.GetText());
  }
}

CompleteSetupSystem::~CompleteSetupSystem() {
  SetupState& state = GetSetupState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Pre-decrement: only the last instance destroyed reaches the teardown.
  if (--state.numInstances > 0) return;

  if (state.platformReady) kit_private::platform::PlatformTeardown();
  state.platformReady = false;
  state.provideGlobalMutex.store(false);
  state.mainThread.store(std::thread::id());
}

bool CompleteSetupSystem::IsActive() {
  SetupState& state = GetSetupState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.numInstances > 0;
}

Mutex* GetGlobalMutex() {
  SetupState& state = GetSetupState();
  // Null while no instance is alive or when the first one was made with singleThreadOnly.
  return state.provideGlobalMutex.load() ? &state.globalMutex : nullptr;
}

bool IsCurrentThreadMainThread() {
  // With no instance alive the stored id is the default one, which matches no thread, so the
  // result is false everywhere.
  return GetSetupState().mainThread.load() == std::this_thread::get_id();
}

void SetMainThreadCatchSignals(bool catchSignals) { GetSetupState().catchSignals.store(catchSignals); }

bool GetMainThreadCatchSignals() { return GetSetupState().catchSignals.load(); }

}  // namespace kit
