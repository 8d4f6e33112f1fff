#ifndef KIT_SYSTEM_CONSOLESIGNALDISPATCHER_H
#define KIT_SYSTEM_CONSOLESIGNALDISPATCHER_H

#include <mutex>

#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/system/ISignalHandler.h"

namespace kit {

// The process-wide receiver of console control events. While a registered handler lists at
// least one signal, the platform's source is installed: on POSIX systems a dedicated thread that
// waits (sigwait) for the interrupt, quit, hang-up and terminate signals, which are blocked for
// the thread that installs it and for every thread it starts afterwards; on Windows the console
// control handler (SetConsoleCtrlHandler). No signal is ever handled in an asynchronous signal
// handler. Each event calls HandleSignal of every registered handler, on the source's thread.
//
// Threads that exist before the first registration keep their signal mask; a process that
// wants every signal to reach the dispatcher registers (or calls BlockConsoleSignals) on its
// main thread before starting other threads.
class ConsoleSignalDispatcher {
 public:
  static ConsoleSignalDispatcher& GetInstance();

  // "Out of Memory" when the list cannot grow, or the error of installing the platform's
  // source; on failure the handler is not registered. Registering twice changes nothing.
  Status RegisterHandler(ISignalHandler* handler);
  // Once this returns, the handler is not called again. The source goes with the last handler
  // that lists a signal.
  void UnregisterHandler(ISignalHandler* handler);

  // Calls every registered handler with the signal number (the platform source calls this).
  void DispatchSignal(int signalNumber);

  // Blocks the console signals for the calling thread (and threads it starts later), so that
  // they wait for the dispatcher instead of ending the process. POSIX only; elsewhere nothing.
  static void BlockConsoleSignals();

  bool IsSourceInstalled() const;

 private:
  ConsoleSignalDispatcher() = default;
  bool AnyHandlerListsASignal() const;  // handlerLock_ held
  // Platform part (ConsoleSignalDispatcher_posix.cpp, ConsoleSignalDispatcher_windows.cpp).
  struct PlatformSource;
  Status InstallPlatformSource();
  void RemovePlatformSource();

  // Serialises installing and removing the source (held while the POSIX thread is joined);
  // taken before handlerLock_. The source's thread takes only handlerLock_.
  mutable std::mutex sourceLock_;
  mutable std::mutex handlerLock_;
  Queue<ISignalHandler*> handlers_;
  PlatformSource* source_ = nullptr;
};

}  // namespace kit

#endif
