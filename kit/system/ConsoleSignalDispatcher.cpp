/*
 * Keeps the handler list and decides when the platform source is installed or removed. Register
 * and Unregister take sourceLock_ before handlerLock_, and they install or remove the source only
 * after letting go of handlerLock_.
 */
#include "kit/system/ConsoleSignalDispatcher.h"

namespace kit {

ConsoleSignalDispatcher& ConsoleSignalDispatcher::GetInstance() {
  // Never destroyed: a source thread may still run while static objects go at exit.
  static ConsoleSignalDispatcher* instance = new ConsoleSignalDispatcher();
  return *instance;
}

// GetSignalAt(0) succeeding means the handler lists at least one signal; handlers that list none
// do not keep the source alive.
bool ConsoleSignalDispatcher::AnyHandlerListsASignal() const {
  for (uint32_t i = 0; i < handlers_.GetNumItems(); ++i) {
    int signalNumber = 0;
    if (handlers_[i]->GetSignalAt(0, signalNumber).IsOK()) return true;
  }
  return false;
}

Status ConsoleSignalDispatcher::RegisterHandler(ISignalHandler* handler) {
  if (handler == nullptr) return BadArgument;
  std::lock_guard<std::mutex> sourceGuard(sourceLock_);
  bool needSource = false;
  {
    std::lock_guard<std::mutex> guard(handlerLock_);
    if (handlers_.Contains(handler)) return StatusOK;
    if (handlers_.AddTail(handler).IsError()) return OutOfMemory;
    needSource = AnyHandlerListsASignal();
  }
  if (!needSource || source_ != nullptr) return StatusOK;
  const Status status = InstallPlatformSource();
  if (status.IsError()) {
    std::lock_guard<std::mutex> guard(handlerLock_);
    (void)handlers_.RemoveItemAt(static_cast<uint32_t>(handlers_.IndexOf(handler)));
  }
  return status;
}

void ConsoleSignalDispatcher::UnregisterHandler(ISignalHandler* handler) {
  std::lock_guard<std::mutex> sourceGuard(sourceLock_);
  bool needSource = false;
  {
    // A dispatch in progress holds this lock, so after it no call reaches the handler.
    std::lock_guard<std::mutex> guard(handlerLock_);
    const int32_t index = handlers_.IndexOf(handler);
    if (index >= 0) (void)handlers_.RemoveItemAt(static_cast<uint32_t>(index));
    needSource = AnyHandlerListsASignal();
  }
  // handlerLock_ is already released here because the POSIX removal joins the source's thread,
  // which may be waiting for that lock in DispatchSignal.
  if (!needSource && source_ != nullptr) RemovePlatformSource();
}

void ConsoleSignalDispatcher::DispatchSignal(int signalNumber) {
  std::lock_guard<std::mutex> guard(handlerLock_);
  // Handlers run with handlerLock_ held, so a handler must not register or unregister from
  // HandleSignal.
  for (uint32_t i = 0; i < handlers_.GetNumItems(); ++i) handlers_[i]->HandleSignal(signalNumber);
}

bool ConsoleSignalDispatcher::IsSourceInstalled() const {
  std::lock_guard<std::mutex> sourceGuard(sourceLock_);
  return source_ != nullptr;
}

}  // namespace kit
