#ifndef KIT_SYSTEM_SIGNALHANDLERSESSION_H
#define KIT_SYSTEM_SIGNALHANDLERSESSION_H

#include <atomic>

#include "kit/net/Socket.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/system/ISignalHandler.h"

namespace kit {

// Ends its server's event loop on a console control event (Ctrl+C, Ctrl+Break, the console
// closing, log-off, shut-down). The event arrives on the signal dispatcher's thread and travels
// as one byte over the session's socket pair to the server's thread, which logs it and ends
// the loop.
class SignalHandlerSession : public AbstractReflectSession, public ISignalHandler {
 public:
  SignalHandlerSession();
  ~SignalHandlerSession() override;

  Status AttachedToServer() override;
  void AboutToDetachFromServer() override;
  IoResult DoInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override;
  ConstSocketRef CreateDefaultSocket() override;
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;

  // Dispatcher's thread: passes a listed signal on to the server's thread.
  void HandleSignal(int signalNumber) override;

 protected:
  // Server's thread: logs the signal and ends the server.
  virtual void SignalReceived(int signalNumber);

 private:
  ConstSocketRef handlerSocket_;
  // Read by the dispatcher's thread.
  std::atomic<bool> attached_{false};
};

// Installs a SignalHandlerSession in server, as a server whose loop runs on the process's main
// thread does at its start: "Out of Memory" when the session cannot be made, or the error of
// adding it (logged at level 1).
Status InstallSignalHandlerSession(ReflectServer& server);

// Makes every server whose loop runs on the process's main thread install a SignalHandlerSession
// at its start (while the catch-signals setting is on). A program that wants console signals to
// end its main-thread server calls this once at start, after CompleteSetupSystem; until then no
// server installs one.
void SetUpMainThreadSignalHandling();

}  // namespace kit

#endif
