#ifndef KIT_SYSTEM_DETECTNETWORKCONFIGCHANGESSESSION_H
#define KIT_SYSTEM_DETECTNETWORKCONFIGCHANGESSESSION_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/Clock.h"
#include "kit/support/Mutex.h"
#include "kit/support/Queue.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"
#include "kit/system/INetworkConfigChangesTarget.h"

namespace kit {

// Turns the watcher's events into calls on every INetworkConfigChangesTarget of its server
// (sessions and factories, the session itself included), on the server's thread. Interface
// changes are collected and reported once they have been quiet for the report delay; sleep and
// wake are reported at once. With the server-notification flag the server's own sleep and wake
// slots are called too (the server ignores a repeated state, so several such sessions cause one
// reaction).
class DetectNetworkConfigChangesSession : public AbstractReflectSession,
                                          public INetworkConfigChangesTarget {
 public:
  static constexpr uint64_t kDefaultReportDelayMicros = 5000000;

  explicit DetectNetworkConfigChangesSession(bool notifyReflectServer = true);
  ~DetectNetworkConfigChangesSession() override;

  Status AttachedToServer() override;
  void AboutToDetachFromServer() override;
  void EndSession() override;
  IoResult DoInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override;
  ConstSocketRef CreateDefaultSocket() override;
  uint64_t GetPulseTime(const PulseArgs& args) override;
  void Pulse(const PulseArgs& args) override;
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;

  void NetworkInterfacesChanged(const InterfaceNameSet& interfaceNames) override;
  void ComputerIsAboutToSleep() override;
  void ComputerJustWokeUp() override;

  // TIME_NEVER: the default of kDefaultReportDelayMicros.
  void SetReportDelay(uint64_t delayMicros) { reportDelay_ = delayMicros; }
  uint64_t GetReportDelay() const { return reportDelay_; }
  // While disabled no target is called; changes are still collected and dropped when due.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }
  // When the collected changes will be reported (TIME_NEVER: none pending).
  uint64_t GetReportTime() const { return reportTime_; }

  // Watcher side: appends msg to the queue and wakes the session. Called with the registry lock
  // held. False when the session has no socket to be woken on (the event is dropped).
  bool QueueEvent(const MessageRef& msg);
  bool CanReceiveEvents() const { return static_cast<bool>(notifySocket_); }
  // Events queued by the watcher and not yet handled.
  uint32_t GetNumPendingEvents() const;

 protected:
  void ScheduleChangeReport();
  void CallComputerIsAboutToSleepCallbacks();
  void CallComputerJustWokeUpCallbacks();
  void CallNetworkInterfacesChangedCallbacks(const InterfaceNameSet& interfaceNames);

 private:
  template <class Call>
  void CallTargets(bool sessionsFirst, Call call);
  void HandleEvent(const Message& msg, bool& changeSeen);

  Mutex sessionLock_;
  Queue<MessageRef> pendingEvents_;
  ConstSocketRef notifySocket_;
  ConstSocketRef ownSocket_;
  uint64_t reportDelay_ = TIME_NEVER;
  uint64_t reportTime_ = TIME_NEVER;
  bool enabled_ = true;
  InterfaceNameSet changedNames_;
  bool allChanged_ = false;
  const bool notifyReflectServer_;
};

}  // namespace kit

#endif
