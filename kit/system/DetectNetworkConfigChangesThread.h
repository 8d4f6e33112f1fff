#ifndef KIT_SYSTEM_DETECTNETWORKCONFIGCHANGESTHREAD_H
#define KIT_SYSTEM_DETECTNETWORKCONFIGCHANGESTHREAD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/message/Message.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Status.h"
#include "kit/system/INetworkConfigChangesTarget.h"
#include "kit/system/Thread.h"

namespace kit {

class DetectNetworkConfigChangesSession;

// What codes of the events the watcher queues to the sessions.
inline constexpr uint32_t DNCS_CODE_NETWORK_CHANGED = 0x646E6363;  // 'dncc'
inline constexpr uint32_t DNCS_CODE_ABOUT_TO_SLEEP = 0x646E6364;   // 'dncd'
inline constexpr uint32_t DNCS_CODE_JUST_WOKE_UP = 0x646E6365;     // 'dnce'
// The string field of a 'dncc' that names the changed interfaces (absent: all may have changed).
inline constexpr const char* DNCS_NAME_INTERFACE = "if";

// The process-wide watcher of network-configuration and power events, shared by every
// DetectNetworkConfigChangesSession of every server. The first session to register creates and
// starts it; the last one to leave stops and deletes it (see the Register/Unregister functions
// below). Each event becomes a Message appended to every registered session's queue, with one
// wake-up byte on the session's socket pair.
//
// Locks: the registry lock (process-wide, recursive) guards the current watcher and every
// watcher's registry; a session's own lock guards its queue. Order: registry lock, then a
// session lock; nothing takes the registry lock while holding a session lock.
//
// The operating-system source is per platform (the _posix and _windows files): on Linux a
// netlink route socket (links, IPv4 and IPv6 addresses and routes) and a power-event channel;
// on Windows the IP Helper notifications and power broadcasts to a hidden window.
class DetectNetworkConfigChangesThread : public Thread {
 public:
  static constexpr const char* kThreadName = "NetConfigWatch";

  DetectNetworkConfigChangesThread();
  // Asserts that no session is registered any more.
  ~DetectNetworkConfigChangesThread() override;

  Status StartInternalThread() override;
  void ShutdownInternalThread(bool waitForThread = true) override;

  // Queues msg to every registered session and wakes each one.
  void SignalSessions(const MessageRef& msg);
  // 'dncd' or 'dnce' when the state changes; watcher thread only.
  void SetSleepState(bool sleeping);
  // Reports the names of the interfaces with this system interface index.
  void InterfaceChangedCallback(uint32_t interfaceIndex);
  // A 'dncc' naming the interfaces, or the shared one without names for an empty set.
  void ReportNetworkChanged(const InterfaceNameSet& interfaceNames);

  uint32_t GetNumRegisteredSessions() const;

  // The shared, process-lifetime event Messages.
  static const MessageRef& GetAllInterfacesChangedMessage();
  static const MessageRef& GetAboutToSleepMessage();
  static const MessageRef& GetJustWokeUpMessage();

 protected:
  void InternalThreadEntry() override;

 private:
  friend Status RegisterWithNetworkConfigThread(DetectNetworkConfigChangesSession* session);
  friend Status UnregisterFromNetworkConfigThread(DetectNetworkConfigChangesSession* session);
  friend Status InjectPowerEvent(bool aboutToSleep);

  // The platform's objects of one run of the watcher (defined in the platform file), made by
  // StartInternalThread and released only once the thread has ended.
  struct PlatformState;
  // Frees them; defined in the platform file, where PlatformState is complete.
  struct PlatformStateDeleter {
    void operator()(PlatformState* state) const;
  };
  // Platform part of power-event injection: hands the event to the running watcher, which
  // calls SetSleepState on its own thread.
  Status PostPowerEvent(bool aboutToSleep);

  Hashtable<DetectNetworkConfigChangesSession*, bool> registry_;
  bool sleeping_ = false;
  // 0: keep running; anything else: stop.
  std::atomic<uint32_t> stopFlag_{0};
  std::unique_ptr<PlatformState, PlatformStateDeleter> platform_;
};

// Adds a session to the registry, creating and starting the watcher for the first one.
Status RegisterWithNetworkConfigThread(DetectNetworkConfigChangesSession* session);
// Removes a session ("Data not Found" when it is not registered). With the last session gone the
// watcher is stopped, joined and deleted outside the registry lock.
Status UnregisterFromNetworkConfigThread(DetectNetworkConfigChangesSession* session);

// Tells the running watcher that the computer is about to sleep (true) or just woke up (false),
// as the platform's power notification would; "Data not Found" without a running watcher,
// "Unimplemented" where the watcher has no power source (a Windows watcher without its window).
// Lets tests and platforms without a power notification drive sleep and wake.
Status InjectPowerEvent(bool aboutToSleep);

// True while a watcher exists (for tests of its lifecycle).
bool IsNetworkConfigThreadRunning();

// Runs call with the current watcher under the registry lock, as a notification source would
// reach it; "Data not Found" without a watcher. Lets tests feed events in.
Status CallWithNetworkConfigThread(
    const std::function<void(DetectNetworkConfigChangesThread&)>& call);

}  // namespace kit

#endif
