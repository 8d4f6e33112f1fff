#include "kit/system/SignalHandlerSession.h"

#include "kit/net/TCPSockets.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/system/ConsoleSignalDispatcher.h"

namespace kit {

namespace {
constexpr uint32_t kSignalReadBytes = 64;
}  // namespace

SignalHandlerSession::SignalHandlerSession() = default;

SignalHandlerSession::~SignalHandlerSession() {
  // Normally done by detaching; a session that never got that far must not stay registered.
  ConsoleSignalDispatcher::GetInstance().UnregisterHandler(this);
}

ConstSocketRef SignalHandlerSession::CreateDefaultSocket() {
  ConstSocketRef ownSocket;
  ConstSocketRef handlerSocket;
  const Status status = CreateSocketPair(ownSocket, handlerSocket);
  if (status.IsError()) return ConstSocketRef(status);
  handlerSocket_ = handlerSocket;
  return ownSocket;
}

Status SignalHandlerSession::AttachedToServer() {
  const Status status = AbstractReflectSession::AttachedToServer();
  if (status.IsError()) return status;
  attached_.store(true);
  const Status registerStatus = ConsoleSignalDispatcher::GetInstance().RegisterHandler(this);
  if (registerStatus.IsError()) attached_.store(false);
  return registerStatus;
}

void SignalHandlerSession::AboutToDetachFromServer() {
  attached_.store(false);
  ConsoleSignalDispatcher::GetInstance().UnregisterHandler(this);
  AbstractReflectSession::AboutToDetachFromServer();
}

void SignalHandlerSession::HandleSignal(int signalNumber) {
  if (!attached_.load()) return;
  int listed = 0;
  for (uint32_t i = 0; GetSignalAt(i, listed).IsOK(); ++i) {
    if (listed != signalNumber) continue;
    // A lost byte loses this one signal; there is nobody to tell on this thread.
    const uint8_t byte = static_cast<uint8_t>(signalNumber);
    if (handlerSocket_) (void)SendStreamData(handlerSocket_, &byte, 1);
    return;
  }
}

IoResult SignalHandlerSession::DoInput(AbstractGatewayMessageReceiver& /*receiver*/,
                                       uint32_t /*maxBytes*/) {
  const ConstSocketRef socket = GetSessionReadSelectSocket();
  int32_t total = 0;
  while (true) {
    uint8_t bytes[kSignalReadBytes];
    const IoResult result = ReceiveStreamData(socket, bytes, sizeof(bytes));
    if (result.IsError()) return total > 0 ? IoResult(total) : result;
    const int32_t numRead = result.GetByteCount();
    if (numRead <= 0) return total;
    for (int32_t i = 0; i < numRead; ++i) SignalReceived(bytes[i]);
    total += numRead;
  }
}

void SignalHandlerSession::SignalReceived(int signalNumber) {
  KIT_LOG(LogLevel::CriticalError, "Signal %i received, ending event loop!\n", signalNumber);
  EndServer();
}

void SignalHandlerSession::MessageReceivedFromGateway(const MessageRef& /*msg*/,
                                                      void* /*userData*/) {}

Status InstallSignalHandlerSession(ReflectServer& server) {
  const AbstractReflectSessionRef session = KIT_NEW_REF(SignalHandlerSession)();
  if (!session) return session.GetStatus();
  const Status status = server.AddNewSession(session);
  if (status.IsError()) {
    KIT_LOG(LogLevel::CriticalError,
            "ReflectServer::ReadyToRun:  Could not install SignalHandlerSession!\n");
  }
  return status;
}

// Servers live a layer below the console-signal dispatcher, so this side hands them the
// installer; a program asks for it explicitly rather than through static initialisation, which
// a linker may drop with the unreferenced object file.
void SetUpMainThreadSignalHandling() {
  ReflectServer::SetSignalHandlerInstaller(&InstallSignalHandlerSession);
}

}  // namespace kit
