// Console control events on POSIX systems: the interrupt, quit, hang-up and terminate signals,
// blocked for normal delivery and taken synchronously (sigwait) by a dedicated thread, which
// then calls the handlers like any other thread would. Nothing runs in signal-handler context.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "kit/support/NewObject.h"
#include "kit/system/ConsoleSignalDispatcher.h"
#include "kit/system/detail/ThreadNameOps.h"

namespace kit {

namespace {

struct SignalMapping {
  int posixSignal;
  int consoleSignal;
};

constexpr SignalMapping kMappings[] = {
    {SIGINT, CONSOLE_SIGNAL_INTERRUPT},
    {SIGQUIT, CONSOLE_SIGNAL_BREAK},
    {SIGHUP, CONSOLE_SIGNAL_CLOSE},
    {SIGTERM, CONSOLE_SIGNAL_SHUTDOWN},
};

sigset_t ConsoleSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalMapping& mapping : kMappings) sigaddset(&set, mapping.posixSignal);
  return set;
}

}  // namespace

struct ConsoleSignalDispatcher::PlatformSource {
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::thread::id installingThread;
  sigset_t previousMask;
};

void ConsoleSignalDispatcher::BlockConsoleSignals() {
  const sigset_t set = ConsoleSignalSet();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status ConsoleSignalDispatcher::InstallPlatformSource() {
  std::unique_ptr<PlatformSource> owned = KIT_NEW_UNIQUE(PlatformSource)();
  if (!owned) return OutOfMemory;
  PlatformSource* source = owned.get();
  const sigset_t set = ConsoleSignalSet();
  // Blocked here before the thread starts, so that the thread inherits the mask and no signal
  // arriving in between takes its default action on this thread.
  if (pthread_sigmask(SIG_BLOCK, &set, &source->previousMask) != 0) {
    return Status("pthread_sigmask() failed");
  }
  source->installingThread = std::this_thread::get_id();
  try {
    source->thread = std::thread([this, source] {
      ::kit_private::ApplyNameToCurrentThread("ConsoleSignals");
      const sigset_t waitSet = ConsoleSignalSet();
      while (true) {
        int received = 0;
        if (sigwait(&waitSet, &received) != 0) continue;
        if (source->stopping.load()) break;
        for (const SignalMapping& mapping : kMappings) {
          if (mapping.posixSignal == received) DispatchSignal(mapping.consoleSignal);
        }
      }
    });
  } catch (const std::system_error&) {
    (void)pthread_sigmask(SIG_SETMASK, &source->previousMask, nullptr);
    return Status("Thread creation failed");
  }
  source_ = owned.release();  // deleted by RemovePlatformSource
  return StatusOK;
}

void ConsoleSignalDispatcher::RemovePlatformSource() {
  PlatformSource* source = source_;
  source_ = nullptr;
  source->stopping.store(true);
  // A signal aimed at the thread itself wakes its sigwait; the stop flag tells it apart.
  (void)pthread_kill(source->thread.native_handle(), SIGHUP);
  source->thread.join();
  if (source->installingThread == std::this_thread::get_id()) {
    (void)pthread_sigmask(SIG_SETMASK, &source->previousMask, nullptr);
  }
  delete source;
}

}  // namespace kit
