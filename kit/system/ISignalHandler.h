#ifndef KIT_SYSTEM_ISIGNALHANDLER_H
#define KIT_SYSTEM_ISIGNALHANDLER_H

#include <cstdint>

#include "kit/support/Status.h"

namespace kit {

// The console control events, by the numbers the kit gives them on every platform (Windows'
// console control codes). On POSIX systems: interrupt (SIGINT) is 0, quit (SIGQUIT) 1, hang-up
// (SIGHUP) 2 and terminate (SIGTERM) 6; nothing there stands for log-off.
inline constexpr int CONSOLE_SIGNAL_INTERRUPT = 0;  // Ctrl+C
inline constexpr int CONSOLE_SIGNAL_BREAK = 1;      // Ctrl+Break
inline constexpr int CONSOLE_SIGNAL_CLOSE = 2;      // the console window closes
inline constexpr int CONSOLE_SIGNAL_LOGOFF = 5;
inline constexpr int CONSOLE_SIGNAL_SHUTDOWN = 6;

// Something that wants to hear of console control events (see ConsoleSignalDispatcher).
class ISignalHandler {
 public:
  ISignalHandler() = default;
  virtual ~ISignalHandler() = default;
  ISignalHandler(const ISignalHandler&) = default;
  ISignalHandler& operator=(const ISignalHandler&) = default;

  // The signal numbers the handler wants, one per index from 0 on; "Bad Argument" past the
  // end. The default lists 0, 1, 2, 5 and 6.
  virtual Status GetSignalAt(uint32_t index, int& retSignalNumber) const;
  // Called on the dispatcher's thread (not the handler's own); keep it short and lock-free.
  virtual void HandleSignal(int signalNumber) = 0;
};

}  // namespace kit

#endif
