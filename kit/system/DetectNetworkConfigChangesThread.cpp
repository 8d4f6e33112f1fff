#include "kit/system/DetectNetworkConfigChangesThread.h"

#include <new>

#include "kit/net/GNIIFlags.h"
#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/support/Queue.h"
#include "kit/system/DetectNetworkConfigChangesSession.h"

namespace kit {

namespace {

// Guards the current watcher and every watcher's registry. A function-local object so that it
// exists before any static initialiser of another file could register a session.
Mutex& GetRegistryLock() {
  static Mutex registryLock;
  return registryLock;
}

DetectNetworkConfigChangesThread*& CurrentWatcher() {
  static DetectNetworkConfigChangesThread* current = nullptr;
  return current;
}

// Every address family, loopback or not, enabled or not; interfaces without an address are of
// no use for matching an index.
constexpr GNIIFlags kInterfaceListingFlags{0x7F};

// The shared event Messages live as long as the process: their references never count.
const MessageRef& SharedMessage(uint32_t what) {
  switch (what) {
    case DNCS_CODE_ABOUT_TO_SLEEP: {
      static const MessageRef shared(new Message(DNCS_CODE_ABOUT_TO_SLEEP), false);
      return shared;
    }
    case DNCS_CODE_JUST_WOKE_UP: {
      static const MessageRef shared(new Message(DNCS_CODE_JUST_WOKE_UP), false);
      return shared;
    }
    default: {
      static const MessageRef shared(new Message(DNCS_CODE_NETWORK_CHANGED), false);
      return shared;
    }
  }
}

}  // namespace

const MessageRef& DetectNetworkConfigChangesThread::GetAllInterfacesChangedMessage() {
  return SharedMessage(DNCS_CODE_NETWORK_CHANGED);
}
const MessageRef& DetectNetworkConfigChangesThread::GetAboutToSleepMessage() {
  return SharedMessage(DNCS_CODE_ABOUT_TO_SLEEP);
}
const MessageRef& DetectNetworkConfigChangesThread::GetJustWokeUpMessage() {
  return SharedMessage(DNCS_CODE_JUST_WOKE_UP);
}

DetectNetworkConfigChangesThread::DetectNetworkConfigChangesThread() : Thread(kThreadName) {}

DetectNetworkConfigChangesThread::~DetectNetworkConfigChangesThread() {
  // A thread asked to stop without waiting is joined here, before its objects go.
  if (IsInternalThreadRunning()) ShutdownInternalThread(true);
  platform_.reset();
  KIT_ASSERT(registry_.IsEmpty(),
             "DetectNetworkConfigChangesThread destroyed while sessions were still registered");
  registry_.Clear();
}

uint32_t DetectNetworkConfigChangesThread::GetNumRegisteredSessions() const {
  MutexGuard guard(GetRegistryLock());
  return registry_.GetNumItems();
}

void DetectNetworkConfigChangesThread::SignalSessions(const MessageRef& msg) {
  MutexGuard guard(GetRegistryLock());
  for (auto it = registry_.GetIterator(); it.HasData(); ++it) {
    (void)it.GetKey()->QueueEvent(msg);
  }
}

void DetectNetworkConfigChangesThread::SetSleepState(bool sleeping) {
  if (sleeping == sleeping_) return;
  sleeping_ = sleeping;
  SignalSessions(sleeping ? GetAboutToSleepMessage() : GetJustWokeUpMessage());
}

void DetectNetworkConfigChangesThread::InterfaceChangedCallback(uint32_t interfaceIndex) {
  InterfaceNameSet names;
  Queue<NetworkInterfaceInfo> interfaces;
  if (GetNetworkInterfaces(interfaces, kInterfaceListingFlags).IsOK()) {
    for (uint32_t i = 0; i < interfaces.GetNumItems(); ++i) {
      const IPAddress& address = interfaces[i].GetLocalAddress();
      if (address.HasInterfaceIndex() && address.GetInterfaceIndex() == interfaceIndex) {
        (void)names.Put(interfaces[i].GetName(), true);
      }
    }
  }
  ReportNetworkChanged(names);
}

void DetectNetworkConfigChangesThread::ReportNetworkChanged(
    const InterfaceNameSet& interfaceNames) {
  MessageRef msg;
  if (interfaceNames.HasItems()) {
    msg = GetMessageFromPool(DNCS_CODE_NETWORK_CHANGED);
    for (auto it = interfaceNames.GetIterator(); msg && it.HasData(); ++it) {
      if (msg->AddString(DNCS_NAME_INTERFACE, it.GetKey()).IsError()) msg.Reset();
    }
  }
  SignalSessions(msg ? msg : GetAllInterfacesChangedMessage());
}

// ---------------------------------------------------------------------------------------------
// The registry

Status RegisterWithNetworkConfigThread(DetectNetworkConfigChangesSession* session) {
  if (session == nullptr) return BadArgument;
  MutexGuard guard(GetRegistryLock());
  DetectNetworkConfigChangesThread*& current = CurrentWatcher();
  if (current == nullptr) {
    // Deleted when its last session leaves, or below when it gets none.
    current = KIT_NEW_UNIQUE(DetectNetworkConfigChangesThread)().release();
    if (current == nullptr) return OutOfMemory;
  }
  DetectNetworkConfigChangesThread* watcher = current;
  if (watcher->registry_.ContainsKey(session)) return StatusOK;

  const bool wasEmpty = watcher->registry_.IsEmpty();
  Status result = watcher->registry_.Put(session, true).IsOK() ? StatusOK : OutOfMemory;
  if (result.IsOK()) {
    if (!wasEmpty) return StatusOK;
    result = watcher->StartInternalThread();
    if (result.IsOK()) return StatusOK;
    (void)watcher->registry_.Remove(session);
  }
  if (watcher->registry_.IsEmpty()) {
    current = nullptr;
    delete watcher;
  }
  return result;
}

Status UnregisterFromNetworkConfigThread(DetectNetworkConfigChangesSession* session) {
  DetectNetworkConfigChangesThread* retired = nullptr;
  {
    MutexGuard guard(GetRegistryLock());
    DetectNetworkConfigChangesThread*& current = CurrentWatcher();
    if (current == nullptr || current->registry_.Remove(session).IsError()) return DataNotFound;
    if (current->registry_.IsEmpty()) {
      retired = current;
      current = nullptr;
    }
  }
  // The watcher (and, on Windows, the notification callbacks it waits for while it ends) take
  // the registry lock, so it is stopped and joined only after the lock has been let go. A
  // registration meanwhile starts a new watcher with an empty registry of its own.
  if (retired != nullptr) {
    retired->ShutdownInternalThread(true);
    delete retired;
  }
  return StatusOK;
}

Status InjectPowerEvent(bool aboutToSleep) {
  MutexGuard guard(GetRegistryLock());
  DetectNetworkConfigChangesThread* current = CurrentWatcher();
  if (current == nullptr || !current->IsInternalThreadRunning()) return DataNotFound;
  return current->PostPowerEvent(aboutToSleep);
}

Status CallWithNetworkConfigThread(
    const std::function<void(DetectNetworkConfigChangesThread&)>& call) {
  MutexGuard guard(GetRegistryLock());
  DetectNetworkConfigChangesThread* current = CurrentWatcher();
  if (current == nullptr) return DataNotFound;
  call(*current);
  return StatusOK;
}

bool IsNetworkConfigThreadRunning() {
  MutexGuard guard(GetRegistryLock());
  return CurrentWatcher() != nullptr;
}

}  // namespace kit
