#include "kit/system/DetectNetworkConfigChangesSession.h"

#include <algorithm>

#include "kit/message/TypeCodes.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// Wake-up bytes only say "look at the queue"; one read drains a burst of them.
constexpr uint32_t kWakeupDrainBytes = 128;
constexpr char kWakeupByte = 'S';

}  // namespace

DetectNetworkConfigChangesSession::DetectNetworkConfigChangesSession(bool notifyReflectServer)
    : notifyReflectServer_(notifyReflectServer) {}

DetectNetworkConfigChangesSession::~DetectNetworkConfigChangesSession() = default;

ConstSocketRef DetectNetworkConfigChangesSession::CreateDefaultSocket() {
  ConstSocketRef notifySocket;
  ConstSocketRef ownSocket;
  // A local pair: the watcher's wake-up must not wait for the loopback interface, which is
  // itself one of the interfaces whose changes it reports.
  const Status status = CreateLocalSocketPair(notifySocket, ownSocket);
  if (status.IsError()) return ConstSocketRef(status);
  notifySocket_ = notifySocket;
  ownSocket_ = ownSocket;
  return ownSocket_;
}

Status DetectNetworkConfigChangesSession::AttachedToServer() {
  const Status status = AbstractReflectSession::AttachedToServer();
  if (status.IsError()) return status;
  // Without its socket pair the session could never read what the watcher queues for it, so
  // it stays out of the registry instead of collecting events for ever.
  if (!CanReceiveEvents()) {
    KIT_LOG(LogLevel::Warning,
            "DetectNetworkConfigChangesSession %s has no wake-up socket; it will report no "
            "network changes.\n",
            GetSessionIDString().Cstr());
    return StatusOK;
  }
  return RegisterWithNetworkConfigThread(this);
}

void DetectNetworkConfigChangesSession::AboutToDetachFromServer() {
  (void)UnregisterFromNetworkConfigThread(this);
  AbstractReflectSession::AboutToDetachFromServer();
}

void DetectNetworkConfigChangesSession::EndSession() {
  (void)UnregisterFromNetworkConfigThread(this);
  AbstractReflectSession::EndSession();
}

bool DetectNetworkConfigChangesSession::QueueEvent(const MessageRef& msg) {
  if (!CanReceiveEvents()) return false;
  MutexGuard guard(sessionLock_);
  if (pendingEvents_.AddTail(msg).IsError()) return false;
  // A byte that cannot be sent is harmless: the event stays queued and the next byte, or bytes
  // still unread, bring the session to it.
  (void)SendStreamData(notifySocket_, &kWakeupByte, 1);
  return true;
}

uint32_t DetectNetworkConfigChangesSession::GetNumPendingEvents() const {
  MutexGuard guard(sessionLock_);
  return pendingEvents_.GetNumItems();
}

IoResult DetectNetworkConfigChangesSession::DoInput(AbstractGatewayMessageReceiver& /*receiver*/,
                                                    uint32_t /*maxBytes*/) {
  if (!ownSocket_ || !ownSocket_->IsValid()) return BadObject;
  char drain[kWakeupDrainBytes];
  const IoResult readResult = ReceiveStreamData(ownSocket_, drain, sizeof(drain));

  Queue<MessageRef> events;
  {
    MutexGuard guard(sessionLock_);
    events.SwapContents(pendingEvents_);
  }
  bool changeSeen = false;
  for (uint32_t i = 0; i < events.GetNumItems(); ++i) {
    if (events[i]) HandleEvent(*events[i], changeSeen);
  }
  if (changeSeen) ScheduleChangeReport();
  return readResult;
}

void DetectNetworkConfigChangesSession::HandleEvent(const Message& msg, bool& changeSeen) {
  switch (msg.what) {
    case DNCS_CODE_NETWORK_CHANGED:
      changeSeen = true;
      if (allChanged_) break;
      if (msg.HasName(DNCS_NAME_INTERFACE, TYPE_STRING)) {
        const String* name = nullptr;
        for (uint32_t i = 0; msg.FindString(DNCS_NAME_INTERFACE, i, name).IsOK(); ++i) {
          (void)changedNames_.Put(*name, true);
        }
      } else {
        allChanged_ = true;
      }
      break;
    case DNCS_CODE_ABOUT_TO_SLEEP:
      if (enabled_) CallComputerIsAboutToSleepCallbacks();
      break;
    case DNCS_CODE_JUST_WOKE_UP:
      if (enabled_) CallComputerJustWokeUpCallbacks();
      break;
    default:
      break;
  }
}

void DetectNetworkConfigChangesSession::ScheduleChangeReport() {
  const uint64_t delay = (reportDelay_ == TIME_NEVER) ? kDefaultReportDelayMicros : reportDelay_;
  const uint64_t now = GetMonotonicMicros();
  reportTime_ = SaturatingDeadline(now, delay);
  InvalidatePulseTime();
}

uint64_t DetectNetworkConfigChangesSession::GetPulseTime(const PulseArgs& args) {
  return std::min(AbstractReflectSession::GetPulseTime(args), reportTime_);
}

void DetectNetworkConfigChangesSession::Pulse(const PulseArgs& args) {
  if (args.GetCallbackTime() >= reportTime_) {
    reportTime_ = TIME_NEVER;
    if (enabled_) {
      const InterfaceNameSet names = allChanged_ ? InterfaceNameSet() : changedNames_;
      CallNetworkInterfacesChangedCallbacks(names);
    }
    changedNames_.Clear();
    allChanged_ = false;
  }
  AbstractReflectSession::Pulse(args);
}

void DetectNetworkConfigChangesSession::MessageReceivedFromGateway(const MessageRef& /*msg*/,
                                                                   void* /*userData*/) {}

void DetectNetworkConfigChangesSession::NetworkInterfacesChanged(
    const InterfaceNameSet& /*interfaceNames*/) {}

void DetectNetworkConfigChangesSession::ComputerIsAboutToSleep() {}

void DetectNetworkConfigChangesSession::ComputerJustWokeUp() {}

template <class Call>
void DetectNetworkConfigChangesSession::CallTargets(bool sessionsFirst, Call call) {
  if (!IsAttachedToServer()) return;
  // A target may end sessions or remove factories while it is called; the tables' iterators
  // stay valid through that, and the references keep the objects alive for the call.
  auto callSessions = [&] {
    for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
      const AbstractReflectSessionRef session = it.GetValue();
      if (auto* target = dynamic_cast<INetworkConfigChangesTarget*>(session.get())) call(*target);
    }
  };
  auto callFactories = [&] {
    for (auto it = GetFactories().GetIterator(); it.HasData(); ++it) {
      const ReflectSessionFactoryRef factory = it.GetValue();
      if (auto* target = dynamic_cast<INetworkConfigChangesTarget*>(factory.get())) call(*target);
    }
  };
  if (sessionsFirst) {
    callSessions();
    callFactories();
  } else {
    callFactories();
    callSessions();
  }
}

void DetectNetworkConfigChangesSession::CallComputerIsAboutToSleepCallbacks() {
  // The server first, so that it has dropped its remote connections before the targets hear.
  if (notifyReflectServer_ && GetOwner() != nullptr) GetOwner()->ComputerIsAboutToSleep();
  CallTargets(false, [](INetworkConfigChangesTarget& target) { target.ComputerIsAboutToSleep(); });
}

void DetectNetworkConfigChangesSession::CallComputerJustWokeUpCallbacks() {
  CallTargets(true, [](INetworkConfigChangesTarget& target) { target.ComputerJustWokeUp(); });
  if (notifyReflectServer_ && GetOwner() != nullptr) GetOwner()->ComputerJustWokeUp();
}

void DetectNetworkConfigChangesSession::CallNetworkInterfacesChangedCallbacks(
    const InterfaceNameSet& interfaceNames) {
  CallTargets(true, [&](INetworkConfigChangesTarget& target) {
    target.NetworkInterfacesChanged(interfaceNames);
  });
}

}  // namespace kit
