// A server whose loop runs on the process's main thread, as a plain command-line program's
// would: the signal tests start it, wait for "ready", send it a signal and expect it to end
// by itself with exit code 0.
#include <cstdio>

#include "kit/reflector/ReflectServer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"
#include "kit/system/SignalHandlerSession.h"

namespace {

class ReadyServer : public kit::ReflectServer {
 public:
  // Runs after the signal session has been installed, so the signal cannot come too early.
  kit::Status ReadyToRun() override {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return kit::StatusOK;
  }
};

}  // namespace

int main() {
  kit::CompleteSetupSystem setup;
  kit::SetUpMainThreadSignalHandling();
  ReadyServer server;
  server.SetLoggingEnabled(false);
  const kit::Status status = server.ServerProcessLoop();
  server.Cleanup();
  std::printf("loop returned: %s\n", status.GetText());
  std::fflush(stdout);
  return status.IsOK() ? 0 : 1;
}
