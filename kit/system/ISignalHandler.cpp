/*
 * Gives every handler the default list of console signals unless it overrides GetSignalAt.
 */
#include "kit/system/ISignalHandler.h"

namespace kit {

namespace {
constexpr int kDefaultSignals[] = {CONSOLE_SIGNAL_INTERRUPT, CONSOLE_SIGNAL_BREAK,
                                   CONSOLE_SIGNAL_CLOSE, CONSOLE_SIGNAL_LOGOFF,
                                   CONSOLE_SIGNAL_SHUTDOWN};
}  // namespace

Status ISignalHandler::GetSignalAt(uint32_t index, int& retSignalNumber) const {
  // There are five entries: index 3 yields CONSOLE_SIGNAL_LOGOFF, and index 5 or above yields
  // BadArgument.
  if (index >= sizeof(kDefaultSignals) / sizeof(kDefaultSignals[0])) return BadArgument;
  retSignalNumber = kDefaultSignals[index];
  return StatusOK;
}

}  // namespace kit
